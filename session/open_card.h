// The one way in to the card: opened for a purpose, it is identified, held to the rule that its
// blocks can be read by number here, put into CRC checking, and for the purposes that write, held
// to its CSD's write protection and prepared for writing (on SD, the SCR read for what erased
// blocks read as). What comes back is an open card or the one fault that refused it. The open
// card hands CRC checking back when it is closed or destroyed, whatever path its user takes, as
// the console's own read and file send frames without checksums.
#pragma once

#include <cstdint>
#include <optional>

#include "card/card_info.h"
#include "session/card_fault.h"
#include "session/card_session.h"
#include "session/checked_writes.h"

namespace session {

enum class card_purpose : std::uint8_t {
    identify,        // the card's registers only: nothing more is sent
    block_dump,      // one block over the port lines' exchange, its CRC16 checked
    file_reads,      // partitions, folders and files read
    image,           // every block read into an image
    verify,          // every block read and compared with an image
    write,           // an image written: refused when protected
    probe,           // marks written and put back: refused when protected
    serve,           // blocks read on request
    serve_writable,  // blocks read and written on request: a protected card is served, its
                     // writes refused (protection())
};

// What the door is told besides the purpose.
struct door_options {
    // A card identified before and taken as still there (the console's, between commands):
    // identification is not repeated. Ignored for the purposes that write or identify.
    const card_info* known = nullptr;
    // The card must be this one (the same CID, capacity and addressing), else other_card: a card
    // opened again after it stopped answering.
    const card_info* same_as = nullptr;
};

class open_card {
  public:
    open_card(open_card&& other) noexcept;
    open_card& operator=(open_card&&) = delete;
    open_card(const open_card&) = delete;
    open_card& operator=(const open_card&) = delete;
    ~open_card();

    const card_info& card() const { return card_; }
    card_purpose purpose() const { return purpose_; }
    // For the purposes that write: what the write engine needs of the card.
    const write_target& target() const { return target_; }
    write_target& target() { return target_; }
    // serve_writable: what the CSD says against writing (none on a card that takes writes).
    write_refusal protection() const { return protection_; }

    // CRC checking off again, once; none, or crc_not_off with the card's answer.
    card_fault close();
    // The card stopped answering: nothing more is sent to it, the closing included, as another
    // card may be in the socket by now.
    void card_gone();

  private:
    friend struct opening open_card_for(card_purpose purpose, const door_options& options);
    open_card(card_purpose purpose, const card_info& card, exchange over);

    card_purpose purpose_;
    card_info card_;
    exchange over_;
    bool crc_on_ = false;
    write_target target_{};
    write_refusal protection_ = write_refusal::none;
};

// An open card, or the fault that refused it (its found and found_known say which card, when
// identification got that far).
struct opening {
    std::optional<open_card> card;
    card_fault refused;
    explicit operator bool() const { return card.has_value(); }
};

opening open_card_for(card_purpose purpose, const door_options& options = {});

}  // namespace session
