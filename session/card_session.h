// What every user of a card knows of it once it is identified: whether two identifications found
// the same card, whether its blocks can be read by number here, and the card's CRC checking held
// on for the length of a command or of a service.
#pragma once

#include <cstdint>

#include "card/card_info.h"
#include "card/result.h"
#include "store/rescue_map.h"

namespace session {

// The card as a map names it.
store::card_identity identity_of(const card_info& card);

// Whether two identifications found one card: the same CID, capacity and addressing.
bool same_card(const card_info& a, const card_info& b);

// Why the blocks of a card identified cannot be read by number; none when they can.
enum class blocks_refused : std::uint8_t {
    none,
    no_capacity,            // the card does not say its capacity
    beyond_byte_addresses,  // byte addressed, yet larger than 32-bit byte addresses reach (4 GiB)
};
blocks_refused block_reads_refused(const card_info& card);

// The exchange a command's frames go over: the port lines' (58 accesses a byte) or the fast one.
enum class exchange : std::uint8_t { lines, fast };

// The card's CRC checking on from construction: while it is on, the card rejects frames with a
// wrong CRC7 and sends real CRC16s with its data, which the checked reads rely on. Turned off
// again by turn_off, or at the latest by the destructor, because the console's own read and file
// send frames without checksums.
class crc_checking {
  public:
    explicit crc_checking(exchange over);
    ~crc_checking();
    crc_checking(const crc_checking&) = delete;
    crc_checking& operator=(const crc_checking&) = delete;

    // The card's answer to CRC_ON_OFF: checking is on only when it is ok.
    const card_result& turned_on() const { return on_; }
    bool on() const { return card_ok(on_) && !off_sent_; }
    // CRC_ON_OFF with checking off, once: the card's answer (ok, with nothing sent, when checking
    // never went on or is off already).
    card_result turn_off();
    // The card stopped answering: checking is taken as off, and nothing is sent to a card that may
    // be another one by now.
    void card_gone() { off_sent_ = true; }

  private:
    exchange over_;
    card_result on_;
    bool off_sent_ = false;
};

}  // namespace session
