// What went wrong in opening or using a card, as one value for both front ends: the kind of fault,
// and with it what the card answered (the command, its R1, a data response or error token, the
// SEND_STATUS bits), the block, and what the store or identification said. The words for it are
// made once, in session/reasons; the plugin takes an errno for each kind from one table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/card_info.h"
#include "card/identify.h"
#include "card/result.h"
#include "session/checked_reads.h"
#include "session/checked_writes.h"
#include "store/image_store.h"

namespace session {

enum class fault_kind : std::uint8_t {
    none,
    no_card,                // identification failed: identified
    no_capacity,            // the card does not say its capacity
    beyond_byte_addresses,  // byte addressed, yet larger than byte addresses reach (4 GiB)
    crc_refused,            // CRC_ON_OFF was not answered 0x00: card
    crc_not_off,            // CRC checking was not turned off again: card
    write_protected,        // the CSD protects the card from writing: protection
    card_gone,              // the card that stopped answering does not answer: identified
    other_card,             // another card is in the socket: now
    unreadable,             // a block failed every try: block, tried
    write_failed,           // a block failed every try: failed (the first), failures, note
    write_stopped,          // the card stopped answering in a write: blocks from block unsure
    status_error,           // SEND_STATUS has bits set (r2), or was not answered (card)
    still_busy,             // the card held DO low past WRITE_BUSY_WAIT
    sample_failed,          // what was written did not all read back again: sample
    store_refused,          // the image and its map were not opened: refusal
    store_not_saved,        // the map could not be saved: saved, error
    store_unreadable,       // the image could not be read: error
    store_unwritable,       // the image could not be written: error
};

struct card_fault {
    fault_kind kind = fault_kind::none;
    card_result card{};            // the card's answer to the command that went wrong
    identify_result identified{};  // with no_card and card_gone
    std::uint16_t r2 = 0;          // with status_error: R1 in the high byte, then status bits
    std::uint64_t block = 0;       // with unreadable and write_stopped
    tried_block tried{};           // with unreadable
    failed_block failed{};         // with write_failed: the first block of the request
    std::size_t failures = 0;      // with write_failed: blocks of the request that failed
    bool noted = false;            // with write_failed: note holds the run of failed
    run_note note{};               //   and the card's status after it
    write_refusal protection = write_refusal::none;  // with write_protected
    card_info now{};                                 // with other_card
    card_info found{};  // the card identification found, when it got that far
    bool found_known = false;
    store::opened refusal{};     // with store_refused
    store::save_result saved{};  // with store_not_saved
    int error = 0;               // errno, with the store's faults
    sample_check sample{};       // with sample_failed
};

inline bool fault_none(const card_fault& fault) {
    return fault.kind == fault_kind::none;
}

inline card_fault fault_of(fault_kind kind) {
    card_fault fault;
    fault.kind = kind;
    return fault;
}

}  // namespace session
