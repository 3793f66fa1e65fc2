#include "nbd/served_card.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "card/identify.h"
#include "card/protocol.h"
#include "card/reads.h"
#include "console/card_messages.h"
#include "console/card_runs.h"
#include "console/image_command.h"
#include "console/image_retry.h"

namespace {

// The store's map is saved at least this often, as image saves it.
constexpr auto STORE_SAVE_INTERVAL = std::chrono::seconds(2);

bool crc_checking_on(std::string* error) {
    card_bus bus = fast_bus();
    const card_result on = set_crc_checking(bus, true);
    if (!card_ok(on)) {
        char text[96];
        std::snprintf(text, sizeof text, "the card refused CRC checking (%s answered 0x%02X)",
                      command_name(CMD_CRC_ON_OFF), on.r1);
        *error = text;
        return false;
    }
    return true;
}

// The console's report of a failed identification, on one line as nbdkit's log wants it.
bool identify(card_info* info, std::string* error) {
    if (identify_card(info, error)) {
        return true;
    }
    for (char& c : *error) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return false;
}

// The card that stopped answering, once it answers again: the same one, ready to serve.
bool check_again(served_card& served, std::string* error) {
    card_info now{};
    if (!identify(&now, error)) {
        *error = "the card does not answer: " + *error;
        return false;
    }
    if (std::memcmp(now.cid, served.card.cid, REGISTER_BYTES) != 0 ||
        now.capacity_blocks != served.card.capacity_blocks) {
        *error = "another card is in the socket (CID " + store::cid_text(now.cid) +
                 "); the card served is CID " + store::cid_text(served.card.cid) + ": not read";
        return false;
    }
    if (!crc_checking_on(error)) {
        return false;
    }
    served.answering = true;
    return true;
}

// Blocks first to first + count - 1, each into its place in blocks, in runs; a block a run cannot
// give is read on its own with the tries it has left. The first block given up ends the request.
int read_from_card(served_card& served, std::uint64_t first, std::uint64_t count,
                   std::uint8_t* blocks, std::string* error) {
    bool failed = false;
    read_card_blocks(
        served.card.block_addressing, first, count, blocks,
        [&](std::uint64_t block, const tried_block& got) {
            char reason[200];
            describe_card_result(got.last, reason, sizeof reason);
            char text[300];
            std::snprintf(text, sizeof text, "block %" PRIu64 " unreadable after %d tries (%s)",
                          block, got.tries, reason);
            *error = text;
            if (got.last.status == card_status::no_response) {
                served.answering = false;
            } else if (served.store) {
                // Unreadable after every try, as image says it: zeros in the image,
                // '-' in the map.
                served.store->write_blocks(block, 1, blocks + (block - first) * BLOCK_BYTES,
                                           store::area_status::bad);
            }
            failed = true;
            return false;
        });
    return failed ? EIO : 0;
}

bool save_store(served_card& served, std::string* error) {
    served.last_save = std::chrono::steady_clock::now();
    const store::save_result saved = served.store->save();
    if (saved.status != store::save_status::saved) {
        *error = "the map of \"" + served.store_name +
                 "\" could not be saved: " + std::strerror(saved.error != 0 ? saved.error : EIO);
        return false;
    }
    return true;
}

// Blocks first to first + count - 1: those the store holds from its image, the rest from the card,
// kept in the store as they come.
int read_blocks(served_card& served, std::uint64_t first, std::uint64_t count, std::uint8_t* blocks,
                std::string* error) {
    if (!served.store) {
        return read_from_card(served, first, count, blocks, error);
    }
    std::uint64_t done = 0;
    while (done < count) {
        const std::uint64_t block = first + done;
        const bool stored = served.store->block_status(block) == store::area_status::copied;
        std::uint64_t n = 1;
        while (done + n < count &&
               (served.store->block_status(block + n) == store::area_status::copied) == stored) {
            ++n;
        }
        std::uint8_t* into = blocks + done * BLOCK_BYTES;
        if (stored) {
            const int status = served.store->read_blocks(block, n, into);
            if (status != 0) {
                *error =
                    "\"" + served.store_name + "\" could not be read: " + std::strerror(status);
                return EIO;
            }
        } else {
            const int status = read_from_card(served, block, n, into, error);
            if (status != 0) {
                return status;
            }
            const int written =
                served.store->write_blocks(block, n, into, store::area_status::copied);
            if (written != 0) {
                *error =
                    "\"" + served.store_name + "\" could not be written: " + std::strerror(written);
                return EIO;
            }
        }
        done += n;
    }
    if (std::chrono::steady_clock::now() - served.last_save >= STORE_SAVE_INTERVAL &&
        !save_store(served, error)) {
        return EIO;
    }
    return 0;
}

}  // namespace

bool serve_card(served_card& served, std::string* error) {
    if (!identify(&served.card, error)) {
        return false;
    }
    if (served.card.capacity_blocks == 0) {
        *error = "the card does not say its capacity: it cannot be served";
        return false;
    }
    if (!served.store_name.empty()) {
        char* text = nullptr;
        std::size_t size = 0;
        std::FILE* words = open_memstream(&text, &size);
        served.store = open_image_store(words, served.store_name.c_str(), served.card);
        std::fclose(words);
        std::string said(text != nullptr ? text : "", size);
        std::free(text);
        if (!served.store) {
            while (!said.empty() && said.back() == '\n') {
                said.pop_back();
            }
            *error = said;
            return false;
        }
        if (!save_store(served, error)) {
            served.store->discard_if_never_saved();
            served.store.reset();
            return false;
        }
    }
    if (!crc_checking_on(error)) {
        return false;
    }
    served.answering = true;
    return true;
}

int read_served(served_card& served, std::uint8_t* buffer, std::uint32_t count,
                std::uint64_t offset, std::string* error) {
    if (count == 0) {
        return 0;
    }
    if (!served.answering && !check_again(served, error)) {
        return EIO;
    }
    // Whole blocks, kept a few at a time: a request need not start or end at a block's edge.
    constexpr std::uint64_t CHUNK_BLOCKS = 64;
    std::uint8_t blocks[CHUNK_BLOCKS * BLOCK_BYTES];
    std::uint64_t at = offset;
    const std::uint64_t end = offset + count;
    while (at < end) {
        const std::uint64_t first = at / BLOCK_BYTES;
        const std::uint64_t last = (end - 1) / BLOCK_BYTES;
        const std::uint64_t n = last - first + 1 < CHUNK_BLOCKS ? last - first + 1 : CHUNK_BLOCKS;
        const int status = read_blocks(served, first, n, blocks, error);
        if (status != 0) {
            return status;
        }
        const std::uint64_t from = at - first * BLOCK_BYTES;
        const std::uint64_t chunk_end =
            (first + n) * BLOCK_BYTES < end ? (first + n) * BLOCK_BYTES : end;
        std::memcpy(buffer + (at - offset), blocks + from, chunk_end - at);
        at = chunk_end;
    }
    return 0;
}

void stop_serving(served_card& served) {
    if (served.store) {
        std::string ignored;
        save_store(served, &ignored);
        served.store->close();
        served.store.reset();
    }
    if (served.answering) {
        card_bus bus = fast_bus();
        set_crc_checking(bus, false);
    }
}
