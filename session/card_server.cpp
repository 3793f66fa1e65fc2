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

// Whole blocks, kept a few at a time: a request need not start or end at a block's edge.
constexpr std::uint64_t CHUNK_BLOCKS = 64;

serve_result failed(serve_status status) {
    serve_result result;
    result.status = status;
    return result;
}

serve_result failed_with_error(serve_status status, int error) {
    serve_result result = failed(status);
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
    if (crc_) {
        crc_->card_gone();
    }
}

serve_result card_server::turn_crc_on() {
    crc_.emplace(exchange::fast);
    if (!crc_->on()) {
        serve_result result = failed(serve_status::crc_refused);
        result.card = crc_->turned_on();
        crc_.reset();
        return result;
    }
    answering_ = true;
    return serve_result{};
}

serve_result card_server::start() {
    const identify_result identified = card_identify(&card_);
    if (!card_ok(identified.result)) {
        serve_result result = failed(serve_status::no_card);
        result.identified = identified;
        return result;
    }
    switch (block_reads_refused(card_)) {
    case blocks_refused::none:
        break;
    case blocks_refused::no_capacity:
        return failed(serve_status::no_capacity);
    case blocks_refused::beyond_byte_addresses:
        return failed(serve_status::beyond_byte_addresses);
    }
    if (!store_name_.empty()) {
        store::opened opened = store::image_store::open(store_name_, identity_of(card_), version_);
        if (!opened.store) {
            serve_result result = failed(serve_status::store_refused);
            result.refusal = std::move(opened);
            return result;
        }
        store_ = std::move(opened.store);
        serve_result saved = save();
        if (!serve_ok(saved)) {
            store_->discard_if_never_saved();
            store_.reset();
            return saved;
        }
    }
    serve_result on = turn_crc_on();
    if (serve_ok(on) && writable_) {
        // The SCR is read with CRC checking on, as every block is.
        write_start_ = start_writes(card_, card_layer_writes(), card_layer_reads());
    }
    return on;
}

void card_server::card_stopped_answering() {
    answering_ = false;
    if (crc_) {
        crc_->card_gone();
    }
}

serve_result card_server::check_again() {
    card_info now{};
    const identify_result identified = card_identify(&now);
    if (!card_ok(identified.result)) {
        serve_result result = failed(serve_status::card_gone);
        result.identified = identified;
        return result;
    }
    if (!same_card(now, card_)) {
        serve_result result = failed(serve_status::other_card);
        result.now = now;
        return result;
    }
    return turn_crc_on();
}

serve_result card_server::save() {
    last_save_ = std::chrono::steady_clock::now();
    const store::save_result saved = store_->save();
    if (saved.status != store::save_status::saved) {
        serve_result result =
            failed_with_error(serve_status::store_not_saved, saved.error != 0 ? saved.error : EIO);
        result.saved = saved;
        return result;
    }
    return serve_result{};
}

// Blocks first to first + count - 1, each into its place in blocks, in runs; a block a run cannot
// give is read on its own with the tries it has left. The first block given up ends the request,
// after the good blocks before it are in the store.
serve_result card_server::read_from_card(std::uint64_t first, std::uint64_t count,
                                         std::uint8_t* blocks) {
    serve_result result;
    const std::uint64_t done = read_card_blocks(card_.block_addressing, first, count, blocks,
                                                [&](std::uint64_t block, const tried_block& got) {
                                                    result.status = serve_status::unreadable;
                                                    result.block = block;
                                                    result.tried = got;
                                                    return false;
                                                });
    if (store_ && done > 0) {
        const int written = store_->write_blocks(first, done, blocks, store::area_status::copied);
        if (written != 0) {
            return failed_with_error(serve_status::store_unwritable, written);
        }
    }
    if (serve_ok(result)) {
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
serve_result card_server::read_blocks(std::uint64_t first, std::uint64_t count,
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
                return failed_with_error(serve_status::store_unreadable, status);
            }
        } else {
            serve_result got = read_from_card(block, n, into);
            if (!serve_ok(got)) {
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
    return serve_result{};
}

serve_result card_server::read(std::uint8_t* buffer, std::uint32_t count, std::uint64_t offset) {
    if (count == 0) {
        return serve_result{};
    }
    if (!answering_) {
        serve_result again = check_again();
        if (!serve_ok(again)) {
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
        serve_result got = read_blocks(first, n, blocks);
        if (!serve_ok(got)) {
            return got;
        }
        const std::uint64_t from = at - first * BLOCK_BYTES;
        const std::uint64_t chunk_end =
            (first + n) * BLOCK_BYTES < end ? (first + n) * BLOCK_BYTES : end;
        std::memcpy(buffer + (at - offset), blocks + from, chunk_end - at);
        at = chunk_end;
    }
    return serve_result{};
}

// The blocks first to first + count - 1 onto the card through the write engine, and into the
// store as they are then on the card.
serve_result card_server::write_blocks(std::uint64_t first, std::uint64_t count,
                                       const std::uint8_t* blocks) {
    const range_written done = write_range(write_start_.target, first, count, blocks);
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
                return failed_with_error(serve_status::store_unwritable, error);
            }
            i = j;
        }
        if (done.done < count) {
            store_->mark_blocks(first + done.done, count - done.done, store::area_status::untried);
        }
    }
    if (done.stop) {
        card_stopped_answering();
        serve_result result = failed(serve_status::write_stopped);
        result.block = first + done.done;
        return result;
    }
    if (done.failed.empty()) {
        return serve_result{};
    }
    serve_result result = failed(serve_status::write_failed);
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
serve_result card_server::put(const std::uint8_t* buffer, std::uint32_t count,
                              std::uint64_t offset) {
    if (!writable_ || write_start_.refused != write_refusal::none) {
        serve_result result = failed(serve_status::write_protected);
        result.protection = write_start_.refused;
        return result;
    }
    if (count == 0) {
        return serve_result{};
    }
    if (!answering_) {
        serve_result again = check_again();
        if (!serve_ok(again)) {
            return again;
        }
    }
    const std::uint64_t unit = std::max<std::uint64_t>(write_start_.target.erase_unit, 1);
    // Pieces start at multiples of their size, so that the erase units within them are aligned.
    const std::uint64_t piece = std::max<std::uint64_t>(WRITE_PIECE_BLOCKS / unit, 2) * unit;
    const std::uint64_t end = offset + count;
    const std::uint64_t last = (end - 1) / BLOCK_BYTES;
    std::vector<std::uint8_t> blocks;
    serve_result outcome;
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
            serve_result got = read_blocks(first, 1, blocks.data());
            if (!serve_ok(got)) {
                return got;
            }
        }
        if (to < piece_end && (n > 1 || from == piece_start)) {
            serve_result got = read_blocks(first + n - 1, 1, blocks.data() + (n - 1) * BLOCK_BYTES);
            if (!serve_ok(got)) {
                return got;
            }
        }
        if (buffer != nullptr) {
            std::memcpy(blocks.data() + (from - piece_start), buffer + (from - offset), to - from);
        } else {
            std::memset(blocks.data() + (from - piece_start), 0, to - from);
        }
        serve_result wrote = write_blocks(first, n, blocks.data());
        if (wrote.status == serve_status::write_failed) {
            // The blocks after a failed one are written all the same; the first failure is named.
            if (serve_ok(outcome)) {
                outcome = std::move(wrote);
            } else {
                outcome.failures += wrote.failures;
            }
        } else if (!serve_ok(wrote)) {
            return wrote;
        }
        first += n;
    }
    if (store_ && std::chrono::steady_clock::now() - last_save_ >= STORE_SAVE_INTERVAL) {
        serve_result saved = save();
        if (serve_ok(outcome)) {
            return saved;
        }
    }
    return outcome;
}

serve_result card_server::write(const std::uint8_t* buffer, std::uint32_t count,
                                std::uint64_t offset) {
    return put(buffer, count, offset);
}

serve_result card_server::zero(std::uint32_t count, std::uint64_t offset) {
    return put(nullptr, count, offset);
}

serve_result card_server::flush() {
    if (!answering_) {
        serve_result again = check_again();
        if (!serve_ok(again)) {
            return again;
        }
    }
    // Every write waited out its busy time already; this is what a flush promises all the same.
    card_bus bus = fast_bus();
    std::uint16_t r2 = 0;
    const card_result status = wait_ready_and_status(bus, WRITE_BUSY_WAIT, &r2);
    if (status.status == card_status::busy_timeout) {
        return failed(serve_status::still_busy);
    }
    if (!card_ok(status) || r2 != 0) {
        if (status.status == card_status::no_response) {
            card_stopped_answering();
        }
        serve_result result = failed(serve_status::status_error);
        result.card = status;
        result.r2 = r2;
        return result;
    }
    return store_ ? save() : serve_result{};
}

void card_server::stop() {
    if (store_) {
        save();
        store_->close();
        store_.reset();
    }
    crc_.reset();
    answering_ = false;
}

}  // namespace session
