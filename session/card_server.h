// The card behind a block device: identified once, read in READ_MULTIPLE_BLOCK runs with every
// block's CRC16 checked and four tries a block, and checked again by its identity after it stopped
// answering, so that another card put in its place is never served as the first. With a store, the
// reads go through it: a block the map has copied comes from the image, any other from the card,
// and every good block read is kept there, as image keeps it. A writable server writes through
// the write engine, each block read back equal before it counts, and keeps the store equal to the
// card.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "card/card_info.h"
#include "card/identify.h"
#include "session/card_session.h"
#include "session/checked_reads.h"
#include "session/checked_writes.h"
#include "store/image_store.h"

namespace session {

enum class serve_status : std::uint8_t {
    ok,
    no_card,                // identification failed: identified says how
    no_capacity,            // the card does not say its capacity
    beyond_byte_addresses,  // byte addressed, yet larger than byte addresses reach
    crc_refused,            // CRC_ON_OFF was not answered 0x00: card
    store_refused,          // the image and its map were not opened: refusal
    store_not_saved,        // the map could not be saved: saved, error
    unreadable,             // block failed every try: tried (no answer at all: the card is silent)
    card_gone,              // the card that stopped answering does not answer: identified
    other_card,             // another card is in the socket: now
    store_unreadable,       // the image could not be read: error
    store_unwritable,       // the image could not be written: error
    write_protected,        // the CSD protects the card from writing: protection
    write_failed,           // a block failed every try: failed (the first), failures, note
    write_stopped,          // the card stopped answering in a write: block on unsure
    status_error,           // SEND_STATUS has bits set (r2), or was not answered (card)
    still_busy,             // the card held DO low past WRITE_BUSY_WAIT
    sample_failed,          // flush: what was written did not all read back again: sample
};

struct serve_result {
    serve_status status = serve_status::ok;
    identify_result identified{};
    card_result card{};
    store::opened refusal{};
    store::save_result saved{};
    int error = 0;
    std::uint64_t block = 0;
    tried_block tried{};
    card_info now{};
    write_refusal protection = write_refusal::none;
    failed_block failed{};
    std::size_t failures = 0;  // blocks of the request that failed every try
    bool noted = false;        // note: the run or write of failed, with the card's status
    run_note note{};
    std::uint16_t r2 = 0;
    sample_check sample{};
};

inline bool serve_ok(const serve_result& result) {
    return result.status == serve_status::ok;
}

class card_server {
  public:
    // store_name: the image NAME (with NAME.map) the reads go through; empty: none. version goes
    // into the heading of the maps saved. writable: write, zero and flush are taken.
    card_server(std::string store_name, std::string version, bool writable = false);
    ~card_server();
    card_server(const card_server&) = delete;
    card_server& operator=(const card_server&) = delete;

    // Identifies the card, opens the store (refused for another card, as image refuses it, and
    // saved at once, so that a store that cannot be saved is found now) and turns the card's CRC
    // checking on. Writable, it then reads what the card says of writing (the CSD's protection, on
    // SD the SCR): a protected card is served all the same, every write refused (write_refused).
    serve_result start();

    // What the CSD says against writing; none on a card that takes writes or a read-only server.
    write_refusal write_refused() const { return write_start_.refused; }

    // count bytes from byte offset into buffer, the request wholly within the card. Nothing is
    // passed on unless every block of it came whole and checked; every good block read is kept in
    // the store, also when a later block of the request fails.
    serve_result read(std::uint8_t* buffer, std::uint32_t count, std::uint64_t offset);

    // count bytes of buffer written at byte offset, the request wholly within the card, through the
    // write engine: runs with CRC checking on, each block read back equal before it counts, four
    // tries a block. A request's partial first and last blocks are read first (checked, through
    // the store) and written whole. ok only when every block of it was read back equal. With a
    // store, the map on disk never vouches for a block while it is written: a block the map has
    // copied is untried there (saved) before the card is written, and copied again once it was
    // read back equal and its bytes are in the image; a block not known to be on the card stays
    // untried, so that it is read from the card again.
    serve_result write(const std::uint8_t* buffer, std::uint32_t count, std::uint64_t offset);
    // count bytes of zeros at byte offset, as write writes them; stretches of whole erase units
    // erased instead where the card's erased blocks read as zeros.
    serve_result zero(std::uint32_t count, std::uint64_t offset);
    // Waits, at most WRITE_BUSY_WAIT, until the card is not busy, asks SEND_STATUS, reads again a
    // sample of what was written since the last flush and saves the store's map: status_error
    // when the status has bits set, sample_failed when the sample did not read back as written
    // (its blocks are then untried in the store).
    serve_result flush();

    // The store's map saved and the store closed, then CRC checking off again, as the console's
    // own commands expect the card. The destructor does none of it: it touches neither the card
    // nor the map.
    void stop();

    // The store's lock names this process from now on: the one that serves after the server forked.
    // 0 (also without a store) or errno.
    int hold_store_here() { return store_ ? store_->held_by_this_process() : 0; }

    const card_info& card() const { return card_; }
    const std::string& store_name() const { return store_name_; }
    const store::image_store* store() const { return store_.get(); }

  private:
    serve_result check_again();
    serve_result turn_crc_on();
    serve_result save();
    serve_result read_blocks(std::uint64_t first, std::uint64_t count, std::uint8_t* blocks);
    serve_result read_from_card(std::uint64_t first, std::uint64_t count, std::uint8_t* blocks);
    serve_result put(const std::uint8_t* buffer, std::uint32_t count, std::uint64_t offset);
    serve_result check_written();
    void card_stopped_answering();

    std::string store_name_;
    std::string version_;
    bool writable_;
    write_start write_start_{};
    card_info card_{};
    bool answering_ = false;  // false once a read got no answer: identify again before the next
    std::unique_ptr<store::image_store> store_;
    std::optional<crc_checking> crc_;
    std::chrono::steady_clock::time_point last_save_{};
    written_sample written_since_flush_;
};

}  // namespace session
