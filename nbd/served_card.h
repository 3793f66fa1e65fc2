// The card behind the block device, as the plugin serves it: the shared card server, its results
// turned into the plugin's words (one line, as nbdkit's log wants them) and an errno.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "session/card_server.h"

struct served_card {
    // store=NAME: every block read kept in NAME with NAME.map, as image keeps them, and blocks
    // already there served from it. Empty: none.
    std::string store_name;
    // writable=1: write, zero and flush are taken, every block read back equal before it counts.
    bool writable = false;
    std::unique_ptr<session::card_server> server;  // from serve_card on
};

// Identifies the card, opens the store when store_name is set (refused for another card, as image
// refuses it) and turns the card's CRC checking on. False, with the reason in error, when there is
// no card or it cannot be served.
bool serve_card(served_card& served, std::string* error);

// The errno a request that met fault is answered with: EROFS when nothing was written because the
// card or the server takes no writes, EIO for every other fault; 0 for none.
int fault_errno(const session::card_fault& fault);

// The card's size in bytes; 0 before serve_card.
std::uint64_t served_bytes(const served_card& served);

// count bytes from byte offset into buffer, the request wholly within the card. 0, or an errno
// (EIO) with the reason in error: a block unreadable after every try, a card that does not answer,
// another card. Nothing read is passed on unless every block of it came whole and checked.
int read_served(served_card& served, std::uint8_t* buffer, std::uint32_t count,
                std::uint64_t offset, std::string* error);

// Empty, or, for a writable card its CSD protects, the line the plugin says at load: the card is
// served, and every write refused with EROFS.
std::string write_protection_notice(const served_card& served);

// count bytes of buffer written at byte offset, the request wholly within the card; ok only once
// every block of it was read back equal. 0, or an errno with the reason in error: EROFS for a card
// its CSD protects (or a server that is not writable), EIO for a block that failed every try
// (named with the card's reason), a card that stopped answering, another card, a store that
// could not be written.
int write_served(served_card& served, const std::uint8_t* buffer, std::uint32_t count,
                 std::uint64_t offset, std::string* error);

// count bytes of zeros at byte offset, as write_served writes them, whole erase units erased where
// the card's erased blocks read as zeros. Trim comes here too: trimmed blocks read as zeros.
int zero_served(served_card& served, std::uint32_t count, std::uint64_t offset, std::string* error);

// The card not busy and its status without error bits, the store's map saved. 0, or EIO with the
// reason in error.
int flush_served(served_card& served, std::string* error);

// After nbdkit forked, in the process that serves: the store's lock file names it. False, with the
// reason in error, when it could not.
bool serve_from_this_process(served_card& served, std::string* error);

// The store's map saved, then CRC checking off again, as the console's own commands expect the
// card.
void stop_serving(served_card& served);
