#include "session/card_server.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "card/protocol.h"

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

card_server::card_server(std::string store_name, std::string version)
    : store_name_(std::move(store_name)), version_(std::move(version)) {}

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
    return turn_crc_on();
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
        answering_ = false;
        if (crc_) {
            crc_->card_gone();
        }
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
