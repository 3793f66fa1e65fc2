#include "session/rescue.h"

#include <algorithm>
#include <cstring>

#include "card/protocol.h"
#include "platform/os.h"

namespace session {

namespace {

using steady = std::chrono::steady_clock;
using store::area_status;
using store::rescue_phase;

constexpr auto MAP_SAVE_INTERVAL = std::chrono::seconds(2);

bool save(image_copy& c) {
    c.last_save = steady::now();
    c.save_failure = c.store->save();
    return c.save_failure.status == store::save_status::saved;
}

std::optional<stop_reason> after_block(image_copy& c) {
    c.listener->block_done(c);
    if (steady::now() - c.last_save >= MAP_SAVE_INTERVAL && !save(c)) {
        return stop_reason::map_failed;
    }
    return std::nullopt;
}

// A read that got no answer at all counts toward the card being gone; any answer starts afresh.
std::optional<stop_reason> count_silence(image_copy& c, const card_result& result) {
    c.silent_in_a_row = result.status == card_status::no_response ? c.silent_in_a_row + 1 : 0;
    if (c.silent_in_a_row >= GONE_AFTER_SILENT_READS) {
        return stop_reason::card_gone;
    }
    return std::nullopt;
}

std::optional<stop_reason> write(image_copy& c, std::uint64_t block, const std::uint8_t* data,
                                 area_status status) {
    c.write_error = c.store->write_blocks(block, 1, data, status);
    if (c.write_error != 0) {
        c.stop_block = block;
        return stop_reason::write_failed;
    }
    return std::nullopt;
}

std::optional<stop_reason> interrupted(image_copy& c, rescue_phase phase, std::uint64_t block) {
    c.store->set_position(phase, block);
    c.stop_block = block;
    return stop_reason::interrupted;
}

// The first block at or after from with status, or from the start when none is after from.
std::optional<mmcvol::block_run> next_with(const store::rescue_map& map, area_status status,
                                           std::uint64_t from) {
    std::optional<mmcvol::block_run> run = map.find(status, from);
    return run || from == 0 ? run : map.find(status, 0);
}

// The untried blocks first to first + count - 1 in one READ_MULTIPLE_BLOCK for as long as they
// come good. Sets *failed (and *failure) at the block that did not; *next is where the copy goes on.
std::optional<stop_reason> copy_run(image_copy& c, std::uint64_t first, std::uint64_t count,
                                    std::uint8_t* buffer, card_result* failure, bool* failed,
                                    std::uint64_t* next) {
    card_bus bus = fast_bus();
    c.stop_block = first;
    *next = first;
    *failure = c.card.run_begin(bus, c.block_addressing, first);
    if (!card_ok(*failure)) {
        *failed = true;
        return std::nullopt;
    }
    std::optional<stop_reason> s;
    for (std::uint64_t b = first; b < first + count; ++b) {
        if (interrupt_requested()) {
            s = interrupted(c, rescue_phase::copying, b);
            break;
        }
        c.stop_block = b;
        *failure = c.card.run_next(bus, buffer);
        if (!card_ok(*failure)) {
            *failed = true;
            break;
        }
        ++c.blocks_read;
        s = write(c, b, buffer, area_status::copied);
        if (s) {
            c.store->set_position(rescue_phase::copying, b);
            break;
        }
        c.silent_in_a_row = 0;
        c.skip = SKIP_BLOCKS;
        *next = b + 1;
        c.store->set_position(rescue_phase::copying, b + 1);
        s = after_block(c);
        if (s) {
            break;
        }
    }
    // A card whose last block was just read may answer STOP_TRANSMISSION with an out-of-range
    // error: the blocks have come with their checksums all the same.
    c.card.run_end(bus);
    return s;
}

// The first phase: the untried blocks in runs, skipping ahead past every failure.
std::optional<stop_reason> copy_untried(image_copy& c) {
    const store::rescue_map& m = c.store->map();
    const std::uint64_t largest_skip = std::max(SKIP_BLOCKS, m.card().capacity_blocks / 100);
    std::uint8_t buffer[BLOCK_BYTES];
    std::uint64_t from = m.current_block;
    for (;;) {
        if (interrupt_requested()) {
            return interrupted(c, rescue_phase::copying, from);
        }
        const auto untried = next_with(m, area_status::untried, from);
        if (!untried) {
            return std::nullopt;
        }
        card_result failure{};
        bool failed = false;
        std::uint64_t next = untried->first;
        if (const auto s =
                copy_run(c, untried->first, untried->count, buffer, &failure, &failed, &next)) {
            return s;
        }
        from = next;
        if (!failed) {
            continue;
        }
        // The failed block has had its first try; it and the stretch after it wait for trimming.
        const std::uint64_t area_end = untried->first + untried->count;
        const std::uint64_t skipped = std::min(c.skip + 1, area_end - next);
        c.store->mark_blocks(next, skipped, area_status::untrimmed);
        c.tries[next] = 1;
        c.skip = std::min(c.skip * 2, largest_skip);
        from = next + skipped;
        c.store->set_position(rescue_phase::copying, from);
        ++c.blocks_read;
        if (const auto s = count_silence(c, failure)) {
            c.stop_block = next;
            return s;
        }
        if (const auto s = after_block(c)) {
            return s;
        }
    }
}

// Before the copying phase: the untried blocks of the first runs. A block that fails there stays
// untried, for the copying phase to skip and trim as anywhere else on the card.
std::optional<stop_reason> copy_first_runs(image_copy& c) {
    const store::rescue_map& m = c.store->map();
    std::uint8_t buffer[BLOCK_BYTES];
    for (const mmcvol::block_run& span : c.first_runs) {
        const std::uint64_t end = span.first + span.count;
        std::uint64_t from = std::max(span.first, m.current_block);
        while (from < end) {
            if (interrupt_requested()) {
                return interrupted(c, rescue_phase::copying, from);
            }
            const auto untried = m.find(area_status::untried, from);
            if (!untried || untried->first >= end) {
                break;
            }
            const std::uint64_t count = std::min(untried->count, end - untried->first);
            card_result failure{};
            bool failed = false;
            std::uint64_t next = untried->first;
            if (const auto s =
                    copy_run(c, untried->first, count, buffer, &failure, &failed, &next)) {
                return s;
            }
            from = next;
            if (failed) {
                ++c.blocks_read;
                if (const auto s = count_silence(c, failure)) {
                    c.stop_block = next;
                    c.store->set_position(rescue_phase::copying, next);
                    return s;
                }
                ++from;
                c.store->set_position(rescue_phase::copying, from);
                if (const auto s = after_block(c)) {
                    return s;
                }
            }
        }
    }
    return std::nullopt;
}

// The second phase: every skipped block once on its own, from the map's position on.
std::optional<stop_reason> trim_skipped(image_copy& c) {
    const store::rescue_map& m = c.store->map();
    std::uint8_t buffer[BLOCK_BYTES];
    std::uint64_t from = m.current_block;
    for (;;) {
        if (interrupt_requested()) {
            return interrupted(c, rescue_phase::trimming, from);
        }
        // Unscraped areas, which only other tools write, are gone over in the same way.
        auto skipped = next_with(m, area_status::untrimmed, from);
        const auto unscraped = next_with(m, area_status::unscraped, from);
        if (!skipped || (unscraped && unscraped->first < skipped->first)) {
            skipped = unscraped;
        }
        if (!skipped) {
            return std::nullopt;
        }
        const std::uint64_t block = skipped->first;
        c.stop_block = block;
        c.store->set_position(rescue_phase::trimming, block);
        const card_result got = c.card.read_block(buffer, block, c.block_addressing);
        ++c.blocks_read;
        const bool good = card_ok(got);
        if (good) {
            c.tries.erase(block);
        } else {
            // A block is never taken from a read that failed.
            std::memset(buffer, 0, BLOCK_BYTES);
            ++c.tries[block];
        }
        if (const auto s = write(c, block, buffer, good ? area_status::copied : area_status::bad)) {
            return s;
        }
        from = block + 1;
        c.store->set_position(rescue_phase::trimming, from);
        if (const auto s = count_silence(c, got)) {
            return s;
        }
        if (const auto s = after_block(c)) {
            return s;
        }
    }
}

// The last phase: every unreadable block from the map's position on, with the tries it has left
// in this run.
std::optional<stop_reason> retry_unreadable(image_copy& c) {
    const store::rescue_map& m = c.store->map();
    std::uint8_t buffer[BLOCK_BYTES];
    std::uint64_t from = m.current_block;
    for (;;) {
        if (interrupt_requested()) {
            return interrupted(c, rescue_phase::retrying, from);
        }
        const auto bad = m.find(area_status::bad, from);
        if (!bad) {
            return std::nullopt;
        }
        const std::uint64_t block = bad->first;
        c.stop_block = block;
        c.store->set_position(rescue_phase::retrying, block);
        const auto earlier = c.tries.find(block);
        const bool of_an_earlier_run = earlier == c.tries.end();
        const int made = of_an_earlier_run ? 0 : earlier->second;
        const tried_block got =
            read_with_retries(c.card.read_block, buffer, block, c.block_addressing, made);
        c.blocks_read += static_cast<std::uint64_t>(got.tries - made);
        if (got.good) {
            if (const auto s = write(c, block, buffer, area_status::copied)) {
                return s;
            }
            if (of_an_earlier_run) {
                c.recovered.push_back(block);
            }
        } else {
            c.listener->block_unreadable(block, got);
        }
        c.tries.erase(block);
        from = block + 1;
        c.store->set_position(rescue_phase::retrying, from);
        if (const auto s = count_silence(c, got.last)) {
            return s;
        }
        if (const auto s = after_block(c)) {
            return s;
        }
    }
}

}  // namespace

void go_by_the_areas(store::image_store& store) {
    const store::rescue_map& m = store.map();
    if (m.blocks_with(area_status::untried) > 0) {
        if (m.phase != rescue_phase::copying) {
            store.set_position(rescue_phase::copying, 0);
        }
        return;
    }
    const std::uint64_t skipped =
        m.blocks_with(area_status::untrimmed) + m.blocks_with(area_status::unscraped);
    if (skipped > 0 && (m.phase == rescue_phase::retrying || m.phase == rescue_phase::finished)) {
        store.set_position(rescue_phase::trimming, 0);
    }
}

bool rescue_finished(const store::rescue_map& map) {
    return map.phase == rescue_phase::finished && map.blocks_with(area_status::untried) == 0 &&
           map.blocks_with(area_status::untrimmed) == 0 &&
           map.blocks_with(area_status::unscraped) == 0;
}

std::optional<stop_reason> copy_image(image_copy& c) {
    const store::rescue_map& m = c.store->map();
    go_by_the_areas(*c.store);
    c.blocks_read = 0;
    c.recovered.clear();
    c.silent_in_a_row = 0;
    c.skip = SKIP_BLOCKS;
    c.tries.clear();
    if (m.phase == rescue_phase::finished) {
        // One more round of tries for what earlier runs could not read.
        c.store->set_position(rescue_phase::retrying, 0);
    }
    if (!save(c)) {
        return stop_reason::map_failed;
    }
    if (m.phase == rescue_phase::copying && m.pass == 1 && !c.first_runs.empty()) {
        if (const auto s = copy_first_runs(c)) {
            return s;
        }
        c.listener->first_pass_done(c);
        c.store->map_pass(2);
        c.store->set_position(rescue_phase::copying, 0);
        if (!save(c)) {
            return stop_reason::map_failed;
        }
    }
    if (m.phase == rescue_phase::copying) {
        if (const auto s = copy_untried(c)) {
            return s;
        }
        c.store->set_position(rescue_phase::trimming, 0);
    }
    if (m.phase == rescue_phase::trimming) {
        if (const auto s = trim_skipped(c)) {
            return s;
        }
        c.store->set_position(rescue_phase::retrying, 0);
    }
    if (const auto s = retry_unreadable(c)) {
        return s;
    }
    c.store->set_position(rescue_phase::finished, m.card().capacity_blocks);
    return std::nullopt;
}

}  // namespace session
