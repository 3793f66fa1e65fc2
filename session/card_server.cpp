#include "session/card_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "card/protocol.h"

namespace session {

namespace {

// The store's map is saved at least this often, as image saves it.
constexpr auto STORE_SAVE_INTERVAL = std::chrono::seconds(2);

// Whole blocks read a few at a time: a request need not start or end at a block's edge.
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

// buffer's bytes, or zeros without one, at byte offset, through the write engine; a block the
// request covers in part keeps the rest of its bytes, read (checked, through the store) first.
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
    const std::uint64_t end = offset + count;
    const std::uint64_t first = offset / BLOCK_BYTES;
    const std::uint64_t last = (end - 1) / BLOCK_BYTES;
    std::uint8_t head[BLOCK_BYTES];
    std::uint8_t tail[BLOCK_BYTES];
    const bool partial_head =
        offset % BLOCK_BYTES != 0 || (first == last && end % BLOCK_BYTES != 0);
    const bool partial_tail = end % BLOCK_BYTES != 0 && (last != first || !partial_head);
    if (partial_head) {
        serve_result got = read_blocks(first, 1, head);
        if (!serve_ok(got)) {
            return got;
        }
    }
    if (partial_tail) {
        serve_result got = read_blocks(last, 1, tail);
        if (!serve_ok(got)) {
            return got;
        }
    }
    request_book book(offset, count, buffer, partial_head ? head : nullptr,
                      partial_tail ? tail : (partial_head && first == last ? head : nullptr),
                      store_.get(), &written_since_flush_);
    const pieces_written done = write_pieces(write_start_.target, book);
    if (book.store_saved) {
        last_save_ = std::chrono::steady_clock::now();
    }
    if (book.save_failure.status != store::save_status::saved) {
        serve_result result =
            failed_with_error(serve_status::store_not_saved,
                              book.save_failure.error != 0 ? book.save_failure.error : EIO);
        result.saved = book.save_failure;
        return result;
    }
    if (book.store_error != 0) {
        return failed_with_error(serve_status::store_unwritable, book.store_error);
    }
    if (done.stop) {
        card_stopped_answering();
        serve_result result = failed(serve_status::write_stopped);
        result.block = book.stopped_at;
        return result;
    }
    serve_result outcome;
    if (book.failed) {
        outcome = failed(serve_status::write_failed);
        outcome.failed = *book.failed;
        outcome.failures = book.failures;
        outcome.noted = book.failed_note.has_value();
        if (book.failed_note) {
            outcome.note = *book.failed_note;
        }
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
    const ready_check ready = check_ready(card_layer_writes());
    if (ready.still_busy) {
        return failed(serve_status::still_busy);
    }
    if (!ready_ok(ready)) {
        if (ready.status.status == card_status::no_response) {
            card_stopped_answering();
        }
        serve_result result = failed(serve_status::status_error);
        result.card = ready.status;
        result.r2 = ready.r2;
        return result;
    }
    if (!written_since_flush_.empty()) {
        serve_result checked = check_written();
        if (!serve_ok(checked)) {
            return checked;
        }
    }
    return store_ ? save() : serve_result{};
}

// What was written since the last flush, sampled and read again: a card that stores less than it
// states passes every read-back made at once.
serve_result card_server::check_written() {
    sample_check checked = check_sample(write_start_.target, written_since_flush_);
    if (checked.stop) {
        card_stopped_answering();
    } else {
        written_since_flush_.clear();
    }
    if (sample_passed(checked)) {
        return serve_result{};
    }
    if (store_) {
        // The card does not hold them as they were written: read from the card again.
        for (const mmcvol::block_run& r : checked.not_written) {
            store_->mark_blocks(r.first, r.count, store::area_status::untried);
        }
        save();
    }
    serve_result result = failed(serve_status::sample_failed);
    result.sample = std::move(checked);
    return result;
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
