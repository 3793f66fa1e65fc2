#include "session/card_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "card/frames.h"
#include "card/protocol.h"
#include "card/wait.h"
#include "card/writes.h"

namespace session {

namespace {

// The store's map is saved at least this often, as image saves it.
constexpr auto STORE_SAVE_INTERVAL = std::chrono::seconds(2);

// Whole blocks, kept a few at a time: a request need not start or end at a block's edge.
constexpr std::uint64_t CHUNK_BLOCKS = 64;

card_fault failed_with_error(fault_kind kind, int error) {
    card_fault result = fault_of(kind);
    result.error = error;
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
    if (saved.status != store::save_status::saved) {
        card_fault result =
            failed_with_error(fault_kind::store_not_saved, saved.error != 0 ? saved.error : EIO);
        result.saved = saved;
        return result;
    }
    return card_fault{};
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
    if (!answering_) {
        card_fault again = check_again();
        if (!fault_none(again)) {
            return again;
        }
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

// The blocks first to first + count - 1 onto the card through the write engine, and into the
// store as they are then on the card.
card_fault card_server::write_blocks(std::uint64_t first, std::uint64_t count,
                                     const std::uint8_t* blocks) {
    const range_written done = write_range(open_->target(), first, count, blocks);
    std::vector<bool> failed_here(count, false);
    for (const failed_block& f : done.failed) {
        failed_here[f.block - first] = true;
    }
    if (store_) {
        // A block not known to be on the card is read from the card again, never from the image.
        std::uint64_t i = 0;
        while (i < done.done) {
            if (failed_here[i]) {
                store_->mark_blocks(first + i, 1, store::area_status::untried);
                ++i;
                continue;
            }
            std::uint64_t j = i;
            while (j < done.done && !failed_here[j]) {
                ++j;
            }
            const int error = store_->write_blocks(first + i, j - i, blocks + i * BLOCK_BYTES,
                                                   store::area_status::copied);
            if (error != 0) {
                store_->mark_blocks(first + i, count - i, store::area_status::untried);
                return failed_with_error(fault_kind::store_unwritable, error);
            }
            i = j;
        }
        if (done.done < count) {
            store_->mark_blocks(first + done.done, count - done.done, store::area_status::untried);
        }
    }
    if (done.stop) {
        card_stopped_answering();
        card_fault result = fault_of(fault_kind::write_stopped);
        result.block = first + done.done;
        return result;
    }
    if (done.failed.empty()) {
        return card_fault{};
    }
    card_fault result = fault_of(fault_kind::write_failed);
    result.failed = done.failed.front();
    result.failures = done.failed.size();
    // The last write of the block that went wrong or left status bits: the card's own reason.
    for (const run_note& note : done.notes) {
        const bool covers =
            note.first <= result.failed.block && result.failed.block < note.first + note.count;
        if (covers && (!card_ok(note.fault) || (note.status_known && note.r2 != 0))) {
            result.noted = true;
            result.note = note;
        }
    }
    return result;
}

// buffer's bytes, or zeros without one, at byte offset, in pieces of whole erase units.
card_fault card_server::put(const std::uint8_t* buffer, std::uint32_t count, std::uint64_t offset) {
    if (!writable_ || write_refused() != write_refusal::none) {
        card_fault result = fault_of(fault_kind::write_protected);
        result.protection = write_refused();
        return result;
    }
    if (count == 0) {
        return card_fault{};
    }
    if (!answering_) {
        card_fault again = check_again();
        if (!fault_none(again)) {
            return again;
        }
    }
    const std::uint64_t unit = std::max<std::uint64_t>(open_->target().erase_unit, 1);
    // Pieces start at multiples of their size, so that the erase units within them are aligned.
    const std::uint64_t piece = std::max<std::uint64_t>(WRITE_PIECE_BLOCKS / unit, 2) * unit;
    const std::uint64_t end = offset + count;
    const std::uint64_t last = (end - 1) / BLOCK_BYTES;
    std::vector<std::uint8_t> blocks;
    card_fault outcome;
    std::uint64_t first = offset / BLOCK_BYTES;
    while (first <= last) {
        const std::uint64_t n = std::min((first / piece + 1) * piece, last + 1) - first;
        blocks.assign(static_cast<std::size_t>(n * BLOCK_BYTES), 0);
        const std::uint64_t piece_start = first * BLOCK_BYTES;
        const std::uint64_t piece_end = (first + n) * BLOCK_BYTES;
        const std::uint64_t from = std::max(offset, piece_start);
        const std::uint64_t to = std::min(end, piece_end);
        // A block the request covers in part keeps the rest of its bytes: read, checked, first.
        if (from > piece_start) {
            card_fault got = read_blocks(first, 1, blocks.data());
            if (!fault_none(got)) {
                return got;
            }
        }
        if (to < piece_end && (n > 1 || from == piece_start)) {
            card_fault got = read_blocks(first + n - 1, 1, blocks.data() + (n - 1) * BLOCK_BYTES);
            if (!fault_none(got)) {
                return got;
            }
        }
        if (buffer != nullptr) {
            std::memcpy(blocks.data() + (from - piece_start), buffer + (from - offset), to - from);
        } else {
            std::memset(blocks.data() + (from - piece_start), 0, to - from);
        }
        card_fault wrote = write_blocks(first, n, blocks.data());
        if (wrote.kind == fault_kind::write_failed) {
            // The blocks after a failed one are written all the same; the first failure is named.
            if (fault_none(outcome)) {
                outcome = std::move(wrote);
            } else {
                outcome.failures += wrote.failures;
            }
        } else if (!fault_none(wrote)) {
            return wrote;
        }
        first += n;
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
    if (!answering_) {
        card_fault again = check_again();
        if (!fault_none(again)) {
            return again;
        }
    }
    // Every write waited out its busy time already; this is what a flush promises all the same.
    card_bus bus = fast_bus();
    bus_select(bus, 0);
    wait_clock clock = start_wait();
    bool busy = bus_exchange(bus, FILLER) != FILLER;
    while (busy && !wait_over(clock, WRITE_BUSY_WAIT)) {
        busy = bus_exchange(bus, FILLER) != FILLER;
    }
    deselect(bus);
    if (busy) {
        return fault_of(fault_kind::still_busy);
    }
    std::uint16_t r2 = 0;
    card_bus ask = fast_bus();
    const card_result status = card_layer_writes().send_status(ask, &r2);
    if (!card_ok(status) || r2 != 0) {
        if (status.status == card_status::no_response) {
            card_stopped_answering();
        }
        card_fault result = fault_of(fault_kind::status_error);
        result.card = status;
        result.r2 = r2;
        return result;
    }
    return store_ ? save() : card_fault{};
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
