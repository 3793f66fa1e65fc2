// What every user of a card knows of it once it is identified: whether two identifications found
// the same card, and whether its blocks can be read by number here.
#pragma once

#include <cstdint>

#include "card/card_info.h"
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

}  // namespace session
