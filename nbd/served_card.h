// The card behind the block device: identified once, read in READ_MULTIPLE_BLOCK runs with every
// block's CRC16 checked and four tries a block, and checked again by its CID after it stopped
// answering, so that another card put in its place is never served as the first.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "card/card_info.h"
#include "store/image_store.h"

struct served_card {
    card_info card{};
    bool answering = false;  // false once a read got no answer: identify again before the next
    // store=NAME: every block read kept in NAME with NAME.map, as image keeps them, and blocks
    // already there served from it. Empty: none.
    std::string store_name;
    std::unique_ptr<store::image_store> store;
    std::chrono::steady_clock::time_point last_save{};
};

// Identifies the card, opens the store when store_name is set (refused for another card, as image
// refuses it) and turns the card's CRC checking on. False, with the console's words in error, when
// there is no card or it cannot be served.
bool serve_card(served_card& served, std::string* error);

// count bytes from byte offset into buffer, the request wholly within the card. 0, or an errno
// (EIO) with the reason in error: a block unreadable after every try, a card that does not answer,
// another card. Nothing read is passed on unless every block of it came whole and checked.
int read_served(served_card& served, std::uint8_t* buffer, std::uint32_t count,
                std::uint64_t offset, std::string* error);

// The store's map saved, then CRC checking off again, as the console's own commands expect the
// card.
void stop_serving(served_card& served);
