// The card behind the block device: identified once, read in READ_MULTIPLE_BLOCK runs with every
// block's CRC16 checked and four tries a block, and checked again by its CID after it stopped
// answering, so that another card put in its place is never served as the first.
#pragma once

#include <cstdint>
#include <string>

#include "card/card_info.h"

struct served_card {
    card_info card{};
    bool answering = false;  // false once a read got no answer: identify again before the next
};

// Identifies the card and turns its CRC checking on. False, with the console's words in error,
// when there is no card or it cannot be served.
bool serve_card(served_card& served, std::string* error);

// count bytes from byte offset into buffer, the request wholly within the card. 0, or an errno
// (EIO) with the reason in error: a block unreadable after every try, a card that does not answer,
// another card. Nothing read is passed on unless every block of it came whole and checked.
int read_served(served_card& served, std::uint8_t* buffer, std::uint32_t count,
                std::uint64_t offset, std::string* error);

// CRC checking off again, as the console's own commands expect the card.
void stop_serving(served_card& served);
