#include "session/card_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "card/busy.h"
#include "card/protocol.h"
#include "card/writes.h"

namespace session {

namespace {

// The store's map is saved at least this often, as image saves it.
constexpr auto STORE_SAVE_INTERVAL = std::chrono::seconds(2);

// Whole blocks read a few at a time: a request need not start or end at a block's edge.
constexpr std::uint64_t CHUNK_BLOCKS = 64;

card_fault failed_with_error(fault_kind kind, int error) {
    card_fault result = fault_of(kind);
    result.error = error;
    return result;
}

// A save of the store's map that failed: EIO stands in for a save that gave no errno.
card_fault not_saved(const store::save_result& saved) {
    card_fault result =
        failed_with_error(fault_kind::store_not_saved, saved.error != 0 ? saved.error : EIO);
    result.saved = saved;
    return result;
}

}  // namespace

card_server::card_server(std::string store_name, std::string version, bool writable)
    : store_name_(std::move(store_name)), version_(std::move(version)), writable_(writable) {}

// Nothing reaches the card or the map from here: a server torn down without stop (the parent
// of a process that forked to serve, a program ending by exit) may outlive the port it used, and
// the map is the serving process's to save.
card_server::~card_server() {
    if (open_) {
        open_->card_gone();
    }
}

card_fault card_server::open(const card_info* same_as) {
    opening door = open_card_for(writable_ ? card_purpose::serve_writable : card_purpose::serve,
                                 door_options{nullptr, same_as});
    if (!door) {
        return std::move(door.refused);
    }
    open_.emplace(std::move(*door.card));
    answering_ = true;
    return card_fault{};
}

card_fault card_server::start() {
    card_fault opened = open(nullptr);
    if (!fault_none(opened)) {
        return opened;
    }
    card_ = open_->card();
    if (!store_name_.empty()) {
        store::opened got = store::image_store::open(store_name_, identity_of(card_), version_);
        if (!got.store) {
            card_fault result = fault_of(fault_kind::store_refused);
            result.refusal = std::move(got);
            stop();
            return result;
        }
        store_ = std::move(got.store);
        card_fault saved = save();
        if (!fault_none(saved)) {
            store_->discard_if_never_saved();
            store_.reset();
            stop();
            return saved;
        }
    }
    return card_fault{};
}

write_refusal card_server::write_refused() const {
    return open_ ? open_->protection() : write_refusal::none;
}

void card_server::card_stopped_answering() {
    answering_ = false;
    if (open_) {
        open_->card_gone();
    }
}

card_fault card_server::check_again() {
    open_.reset();
    return open(&card_);
}

card_fault card_server::save() {
    last_save_ = std::chrono::steady_clock::now();
    const store::save_result saved = store_->save();
    return saved.status == store::save_status::saved ? card_fault{} : not_saved(saved);
}

// Blocks first to first + count - 1, each into its place in blocks, in runs; a block a run cannot
// give is read on its own with the tries it has left. The first block given up ends the request,
// after the good blocks before it are in the store.
card_fault card_server::read_from_card(std::uint64_t first, std::uint64_t count,
                                       std::uint8_t* blocks) {
    card_fault result;
    const std::uint64_t done = read_card_blocks(card_.block_addressing, first, count, blocks,
                                                [&](std::uint64_t block, const tried_block& got) {
                                                    result.kind = fault_kind::unreadable;
                                                    result.block = block;
                                                    result.tried = got;
                                                    return false;
                                                });
    if (store_ && done > 0) {
        const int written = store_->write_blocks(first, done, blocks, store::area_status::copied);
        if (written != 0) {
            return failed_with_error(fault_kind::store_unwritable, written);
        }
    }
    if (fault_none(result)) {
        return result;
    }
    if (result.tried.last.status == card_status::no_response) {
        card_stopped_answering();
    } else if (store_) {
        // Unreadable after every try, as image says it: zeros in the image, '-' in the map.
        store_->write_blocks(result.block, 1, blocks + done * BLOCK_BYTES, store::area_status::bad);
    }
    return result;
}

// Blocks first to first + count - 1: those the store holds from its image, the rest from the card.
card_fault card_server::read_blocks(std::uint64_t first, std::uint64_t count,
                                    std::uint8_t* blocks) {
    if (!store_) {
        return read_from_card(first, count, blocks);
    }
    std::uint64_t done = 0;
    while (done < count) {
        const std::uint64_t block = first + done;
        const bool stored = store_->block_status(block) == store::area_status::copied;
        std::uint64_t n = 1;
        while (done + n < count &&
               (store_->block_status(block + n) == store::area_status::copied) == stored) {
            ++n;
        }
        std::uint8_t* into = blocks + done * BLOCK_BYTES;
        if (stored) {
            const int status = store_->read_blocks(block, n, into);
            if (status != 0) {
                return failed_with_error(fault_kind::store_unreadable, status);
            }
        } else {
            card_fault got = read_from_card(block, n, into);
            if (!fault_none(got)) {
                // What did read is kept all the same: saved on time, whatever the request's end.
                if (std::chrono::steady_clock::now() - last_save_ >= STORE_SAVE_INTERVAL) {
                    save();
                }
                return got;
            }
        }
        done += n;
    }
    if (std::chrono::steady_clock::now() - last_save_ >= STORE_SAVE_INTERVAL) {
        return save();
    }
    return card_fault{};
}

card_fault card_server::read(std::uint8_t* buffer, std::uint32_t count, std::uint64_t offset) {
    if (count == 0) {
        return card_fault{};
    }
    card_fault again = answering_ ? card_fault{} : check_again();
    if (!fault_none(again)) {
        return again;
    }
    std::uint8_t blocks[CHUNK_BLOCKS * BLOCK_BYTES];
    std::uint64_t at = offset;
    const std::uint64_t end = offset + count;
    while (at < end) {
        const std::uint64_t first = at / BLOCK_BYTES;
        const std::uint64_t last = (end - 1) / BLOCK_BYTES;
        const std::uint64_t n = last - first + 1 < CHUNK_BLOCKS ? last - first + 1 : CHUNK_BLOCKS;
        card_fault got = read_blocks(first, n, blocks);
        if (!fault_none(got)) {
            return got;
        }
        const std::uint64_t from = at - first * BLOCK_BYTES;
        const std::uint64_t chunk_end =
            (first + n) * BLOCK_BYTES < end ? (first + n) * BLOCK_BYTES : end;
        std::memcpy(buffer + (at - offset), blocks + from, chunk_end - at);
        at = chunk_end;
    }
    return card_fault{};
}

// buffer's bytes, or zeros without one, at byte offset, through the write engine; a block the
// request covers in part keeps the rest of its bytes, read (checked, through the store) first.
card_fault card_server::put(const std::uint8_t* buffer, std::uint32_t count, std::uint64_t offset) {
    if (!writable_ || write_refused() != write_refusal::none) {
        card_fault result = fault_of(fault_kind::write_protected);
        result.protection = write_refused();
        return result;
    }
    if (count == 0) {
        return card_fault{};
    }
    card_fault again = answering_ ? card_fault{} : check_again();
    if (!fault_none(again)) {
        return again;
    }
    const std::uint64_t end = offset + count;
    const std::uint64_t first = offset / BLOCK_BYTES;
    const std::uint64_t last = (end - 1) / BLOCK_BYTES;
    std::uint8_t head[BLOCK_BYTES];
    std::uint8_t tail[BLOCK_BYTES];
    const bool partial_head =
        offset % BLOCK_BYTES != 0 || (first == last && end % BLOCK_BYTES != 0);
    const bool partial_tail = end % BLOCK_BYTES != 0 && (last != first || !partial_head);
    if (partial_head) {
        card_fault got = read_blocks(first, 1, head);
        if (!fault_none(got)) {
            return got;
        }
    }
    if (partial_tail) {
        card_fault got = read_blocks(last, 1, tail);
        if (!fault_none(got)) {
            return got;
        }
    }
    request_book book(offset, count, buffer, partial_head ? head : nullptr,
                      partial_tail ? tail : (partial_head && first == last ? head : nullptr),
                      store_.get(), &written_since_flush_);
    const pieces_written done = write_pieces(open_->target(), book);
    if (book.store_saved) {
        last_save_ = std::chrono::steady_clock::now();
    }
    if (book.save_failure.status != store::save_status::saved) {
        return not_saved(book.save_failure);
    }
    if (book.store_error != 0) {
        return failed_with_error(fault_kind::store_unwritable, book.store_error);
    }
    if (done.stop) {
        card_stopped_answering();
        card_fault result = fault_of(fault_kind::write_stopped);
        result.block = book.stopped_at;
        return result;
    }
    card_fault outcome;
    if (book.failed) {
        outcome = fault_of(fault_kind::write_failed);
        outcome.failed = *book.failed;
        outcome.failures = book.failures;
        outcome.noted = book.failed_note.has_value();
        if (book.failed_note) {
            outcome.note = *book.failed_note;
        }
    }
    if (store_ && std::chrono::steady_clock::now() - last_save_ >= STORE_SAVE_INTERVAL) {
        card_fault saved = save();
        if (fault_none(outcome)) {
            return saved;
        }
    }
    return outcome;
}

card_fault card_server::write(const std::uint8_t* buffer, std::uint32_t count,
                              std::uint64_t offset) {
    return put(buffer, count, offset);
}

card_fault card_server::zero(std::uint32_t count, std::uint64_t offset) {
    return put(nullptr, count, offset);
}

card_fault card_server::flush() {
    card_fault again = answering_ ? card_fault{} : check_again();
    if (!fault_none(again)) {
        return again;
    }
    // Every write waited out its busy time already; this is what a flush promises all the same.
    card_bus bus = fast_bus();
    std::uint16_t r2 = 0;
    const card_result status = wait_ready_and_status(bus, WRITE_BUSY_WAIT, &r2);
    if (status.status == card_status::busy_timeout) {
        return fault_of(fault_kind::still_busy);
    }
    if (!card_ok(status) || r2 != 0) {
        if (status.status == card_status::no_response) {
            card_stopped_answering();
        }
        card_fault result = fault_of(fault_kind::status_error);
        result.card = status;
        result.r2 = r2;
        return result;
    }
    if (!written_since_flush_.empty()) {
        card_fault checked = check_written();
        if (!fault_none(checked)) {
            return checked;
        }
    }
    return store_ ? save() : card_fault{};
}

// What was written since the last flush, sampled and read again: a card that stores less than it
// states passes every read-back made at once.
card_fault card_server::check_written() {
    sample_check checked = check_sample(open_->target(), written_since_flush_);
    if (checked.stop) {
        card_stopped_answering();
    } else {
        written_since_flush_.clear();
    }
    if (sample_passed(checked)) {
        return card_fault{};
    }
    if (store_) {
        // The card does not hold them as they were written: read from the card again.
        for (const mmcvol::block_run& r : checked.not_written) {
            store_->mark_blocks(r.first, r.count, store::area_status::untried);
        }
        save();
    }
    card_fault result = fault_of(fault_kind::sample_failed);
    result.sample = std::move(checked);
    return result;
}

void card_server::stop() {
    if (store_) {
        save();
        store_->close();
        store_.reset();
    }
    open_.reset();
    answering_ = false;
}

}  // namespace session
