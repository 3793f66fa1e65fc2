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
#include "session/card_fault.h"
#include "session/card_session.h"
#include "session/checked_reads.h"
#include "session/checked_writes.h"
#include "session/open_card.h"
#include "store/image_store.h"

namespace session {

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
    card_fault start();

    // What the CSD says against writing; none on a card that takes writes or a read-only server.
    write_refusal write_refused() const;

    // count bytes from byte offset into buffer, the request wholly within the card. Nothing is
    // passed on unless every block of it came whole and checked; every good block read is kept in
    // the store, also when a later block of the request fails.
    card_fault read(std::uint8_t* buffer, std::uint32_t count, std::uint64_t offset);

    // count bytes of buffer written at byte offset, the request wholly within the card, through the
    // write engine: runs with CRC checking on, each block read back equal before it counts, four
    // tries a block. A request's partial first and last blocks are read first (checked, through
    // the store) and written whole. ok only when every block of it was read back equal. With a
    // store, the map on disk never vouches for a block while it is written: a block the map has
    // copied is untried there (saved) before the card is written, and copied again once it was
    // read back equal and its bytes are in the image; a block not known to be on the card stays
    // untried, so that it is read from the card again.
    card_fault write(const std::uint8_t* buffer, std::uint32_t count, std::uint64_t offset);
    // count bytes of zeros at byte offset, as write writes them; stretches of whole erase units
    // erased instead where the card's erased blocks read as zeros.
    card_fault zero(std::uint32_t count, std::uint64_t offset);
    // Waits, at most WRITE_BUSY_WAIT, until the card is not busy, asks SEND_STATUS, reads again a
    // sample of what was written since the last flush and saves the store's map: status_error
    // when the status has bits set, sample_failed when the sample did not read back as written
    // (its blocks are then untried in the store).
    card_fault flush();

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
    card_fault open(const card_info* same_as);
    card_fault check_again();
    card_fault save();
    card_fault read_blocks(std::uint64_t first, std::uint64_t count, std::uint8_t* blocks);
    card_fault read_from_card(std::uint64_t first, std::uint64_t count, std::uint8_t* blocks);
    card_fault put(const std::uint8_t* buffer, std::uint32_t count, std::uint64_t offset);
    card_fault check_written();
    void card_stopped_answering();

    std::string store_name_;
    std::string version_;
    bool writable_;
    card_info card_{};
    bool answering_ = false;  // false once a read got no answer: identify again before the next
    std::unique_ptr<store::image_store> store_;
    std::optional<open_card> open_;  // through the door, CRC checking on
    std::chrono::steady_clock::time_point last_save_{};
    written_sample written_since_flush_;
};

}  // namespace session
