#include "console/image_copy.h"

#include <cerrno>

#include "console/session.h"
#include "platform/os.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr auto MAP_SAVE_INTERVAL = std::chrono::seconds(2);

// Tries a block has had when it is read on its own: in the copy, the multiple-block read that
// stopped at it; in the retry phase none in this run, the earlier runs' tries not counting.
constexpr int TRIED_IN_THE_RUN = 1;
constexpr int NOT_TRIED_YET = 0;

bool save(image_copy& c) {
    c.last_save = steady::now();
    c.save_failure = map_save(*c.map, c.image, c.tmp_path, c.map_path);
    return c.save_failure.status == map_save_status::saved;
}

// Writes one block at its offset. The stream is unbuffered, so a block either reached the system
// or the error is known here.
bool write_block(image_copy& c, std::uint64_t block, const std::uint8_t* data) {
    int error = seek_to(c.image, block * BLOCK_BYTES);
    if (error == 0 && std::fwrite(data, 1, BLOCK_BYTES, c.image) != BLOCK_BYTES) {
        // A failed write sets errno on POSIX and in Windows' C library; EIO should it not.
        error = errno != 0 ? errno : EIO;
    }
    c.write_error = error;
    return error == 0;
}

std::optional<stop_reason> after_block(image_copy& c) {
    c.listener->block_done(c);
    if (steady::now() - c.last_save >= MAP_SAVE_INTERVAL && !save(c)) {
        return stop_reason::map_failed;
    }
    return std::nullopt;
}

// Block next as copied: written, listed when unreadable, next moved on. Listed only once its zeros
// are in the image: in the copy phase a map lists no block from next on, or a resumed copy would
// refuse it.
std::optional<stop_reason> store_block(image_copy& c, const std::uint8_t* data, bool good) {
    image_map& m = *c.map;
    const std::uint64_t block = m.next;
    if (!good && m.unreadable_count == MAP_MAX_UNREADABLE) {
        return stop_reason::list_full;
    }
    if (!write_block(c, block, data)) {
        return stop_reason::write_failed;
    }
    if (!good) {
        map_add_unreadable(&m, block);  // room made sure of above
    }
    ++c.blocks_read;
    c.in_a_row = good ? 0 : c.in_a_row + 1;
    m.next = block + 1;
    if (c.in_a_row >= GONE_AFTER_UNREADABLE) {
        return stop_reason::card_gone;
    }
    return after_block(c);
}

// Reads from next on in one READ_MULTIPLE_BLOCK for as long as every block comes good. Leaves
// *failed set when a block did not: that block is then next, one try of it spent.
std::optional<stop_reason> copy_run_of_blocks(image_copy& c, std::uint8_t* buffer, bool* failed) {
    image_map& m = *c.map;
    card_bus bus = fast_bus();
    c.stop_block = m.next;
    if (!card_ok(c.card.run_begin(bus, c.block_addressing, m.next))) {
        *failed = true;
        return std::nullopt;
    }
    std::optional<stop_reason> s;
    while (m.next < m.capacity_blocks) {
        if (interrupt_requested()) {
            s = stop_reason::interrupted;
            break;
        }
        c.stop_block = m.next;
        if (!card_ok(c.card.run_next(bus, buffer))) {
            *failed = true;
            break;
        }
        s = store_block(c, buffer, true);
        if (s) {
            break;
        }
    }
    // A card whose last block was just read may answer STOP_TRANSMISSION with an out-of-range
    // error: the blocks have come with their checksums all the same.
    c.card.run_end(bus);
    return s;
}

// Blocks next to capacity - 1, in runs. A block a run cannot give is read on its own with the
// tries it has left; one that fails them all is written as zeros and listed.
std::optional<stop_reason> copy_blocks(image_copy& c) {
    image_map& m = *c.map;
    std::uint8_t buffer[BLOCK_BYTES];
    while (m.next < m.capacity_blocks) {
        if (interrupt_requested()) {
            return stop_reason::interrupted;
        }
        bool failed = false;
        std::optional<stop_reason> s = copy_run_of_blocks(c, buffer, &failed);
        if (s) {
            return s;
        }
        if (!failed) {
            continue;
        }
        const tried_block got = read_with_retries(c.card.read_block, buffer, m.next,
                                                  c.block_addressing, TRIED_IN_THE_RUN);
        if (!got.good) {
            c.listener->block_unreadable(m.next, got);
        }
        s = store_block(c, buffer, got.good);
        if (s) {
            return s;
        }
    }
    return std::nullopt;
}

// One more try of every listed block from next on. Listed blocks are often neighbours, so here only
// a card that gives no answer at all is taken as gone.
std::optional<stop_reason> retry_blocks(image_copy& c) {
    image_map& m = *c.map;
    std::uint8_t buffer[BLOCK_BYTES];
    for (;;) {
        std::uint32_t i = 0;
        while (i < m.unreadable_count && m.unreadable[i] < m.next) {
            ++i;
        }
        if (i == m.unreadable_count) {
            return std::nullopt;
        }
        if (interrupt_requested()) {
            return stop_reason::interrupted;
        }
        const std::uint64_t block = m.unreadable[i];
        c.stop_block = block;
        const tried_block got =
            read_with_retries(c.card.read_block, buffer, block, c.block_addressing, NOT_TRIED_YET);
        ++c.blocks_read;
        if (got.good) {
            if (!write_block(c, block, buffer)) {
                return stop_reason::write_failed;
            }
            map_remove_unreadable(&m, block);
        } else {
            c.listener->block_unreadable(block, got);
        }
        const bool silent = !got.good && got.last.status == card_status::no_response;
        c.in_a_row = silent ? c.in_a_row + 1 : 0;
        m.next = block + 1;
        if (c.in_a_row >= GONE_AFTER_UNREADABLE) {
            return stop_reason::card_gone;
        }
        const std::optional<stop_reason> s = after_block(c);
        if (s) {
            return s;
        }
    }
}

}  // namespace

std::optional<stop_reason> copy_image(image_copy& c, bool retry_listed) {
    image_map& m = *c.map;
    c.blocks_read = 0;
    c.in_a_row = 0;
    if (!save(c)) {
        return stop_reason::map_failed;
    }
    if (m.phase == map_phase::copy) {
        if (const std::optional<stop_reason> s = copy_blocks(c)) {
            return s;
        }
        m.phase = retry_listed && m.unreadable_count > 0 ? map_phase::retry : map_phase::done;
        m.next = 0;
    }
    if (m.phase == map_phase::retry) {
        if (const std::optional<stop_reason> s = retry_blocks(c)) {
            return s;
        }
        m.phase = map_phase::done;
    }
    m.next = m.capacity_blocks;
    return std::nullopt;
}
