#include "console/image_command.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "card/protocol.h"
#include "card/reads.h"
#include "console/card_files.h"
#include "console/card_messages.h"
#include "console/image_file_messages.h"
#include "console/units.h"
#include "platform/os.h"
#include "session/card_session.h"
#include "session/files_first.h"
#include "session/reasons.h"
#include "session/rescue.h"
#include "store/image_store.h"

#ifndef MMCREAD_VERSION
#error "MMCREAD_VERSION, the program's version for the map's heading, comes from the build"
#endif

namespace {

using steady = std::chrono::steady_clock;
using session::image_copy;
using session::stop_reason;
using session::tried_block;
using store::area_status;
using store::rescue_phase;

// The progress line on a terminal is rewritten at most this often.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(250);
// Blocks named in a summary's list; beyond that, a count.
constexpr std::uint32_t SUMMARY_BLOCKS = 10;

// The card layer's reads an image is made of.
const session::card_reads CARD_READS = {session::read_block_fast, run_begin, run_next, run_end};

// The command's side of a copy: the words for what the copy tells.
struct copy_run final : session::copy_listener {
    std::FILE* out;
    const char* name;
    std::unique_ptr<store::image_store> store;
    image_copy copy;
    bool terminal;
    steady::time_point start;
    steady::time_point last_progress;
    int last_percent;
    bool progress_shown;  // a progress line on the terminal waits for its line end
    std::uint64_t unreadable_at_start;
    // The blocks given up one after the other for one reason, told once the range ends.
    std::uint64_t range_first = 0;
    std::uint64_t range_count = 0;
    tried_block range_tried{};
    // What the last progress line to a file said: the last line must say what the summary says.
    std::uint64_t shown_done = 0;
    std::uint64_t shown_unreadable = 0;
    rescue_phase shown_phase = rescue_phase::copying;

    void block_done(const image_copy&) override;
    void block_unreadable(std::uint64_t block, const tried_block& got) override;
    void first_pass_done(const image_copy&) override;
};

void print_card(std::FILE* out, const card_info& info) {
    std::fprintf(out, "Card: %s, %llu blocks of %u bytes, %llu bytes (", card_type_name(info.type),
                 static_cast<unsigned long long>(info.capacity_blocks),
                 static_cast<unsigned>(BLOCK_BYTES),
                 static_cast<unsigned long long>(info.capacity_blocks * BLOCK_BYTES));
    std::fprintf(out, "%s)\n", size_text(info.capacity_blocks).c_str());
}

double seconds_since(steady::time_point t) {
    return std::chrono::duration<double>(steady::now() - t).count();
}

// ", 1, 2 and 3 more (all in the map)" style list of blocks: the first SUMMARY_BLOCKS, then a count.
template <typename Next> void print_blocks(std::FILE* out, std::uint64_t count, Next next) {
    for (std::uint64_t i = 0; i < count && i < SUMMARY_BLOCKS; ++i) {
        std::fprintf(out, "%s%llu", i > 0 ? ", " : "", static_cast<unsigned long long>(next()));
    }
    if (count > SUMMARY_BLOCKS) {
        std::fprintf(out, " and %llu more (all in %s)",
                     static_cast<unsigned long long>(count - SUMMARY_BLOCKS), "the map");
    }
}

// The unreadable blocks as the map's areas: "300 to 306, 500": the first SUMMARY_BLOCKS areas,
// then a count of the blocks left.
void print_unreadable(std::FILE* out, const store::rescue_map& map) {
    const std::uint64_t count = map.blocks_with(area_status::bad);
    if (count == 0) {
        std::fputs("Unreadable blocks: none.\n", out);
        return;
    }
    std::fprintf(out, "Unreadable blocks (%llu, written as zeros): ",
                 static_cast<unsigned long long>(count));
    std::uint64_t block = 0;
    std::uint64_t named = 0;
    for (std::uint32_t areas = 0; named < count; ++areas) {
        if (areas == SUMMARY_BLOCKS) {
            std::fprintf(out, " and %llu more (all in the map)",
                         static_cast<unsigned long long>(count - named));
            break;
        }
        const auto bad = map.find(area_status::bad, block);
        if (!bad) {
            break;
        }
        std::fprintf(out, "%s%llu", areas > 0 ? ", " : "",
                     static_cast<unsigned long long>(bad->first));
        if (bad->count > 1) {
            std::fprintf(out, " to %llu",
                         static_cast<unsigned long long>(bad->first + bad->count - 1));
        }
        named += bad->count;
        block = bad->first + bad->count;
    }
    std::fputs(".\n", out);
}

// How much of the card the map has settled, in the words ddrescuelog's sizes can be checked by.
void print_totals(std::FILE* out, const store::rescue_map& map) {
    const std::uint64_t to_try = map.blocks_with(area_status::untried) +
                                 map.blocks_with(area_status::untrimmed) +
                                 map.blocks_with(area_status::unscraped);
    std::fprintf(out, "Blocks copied: %llu of %llu; unreadable: %llu; not yet tried: %llu.\n",
                 static_cast<unsigned long long>(map.blocks_with(area_status::copied)),
                 static_cast<unsigned long long>(map.card().capacity_blocks),
                 static_cast<unsigned long long>(map.blocks_with(area_status::bad)),
                 static_cast<unsigned long long>(to_try));
}

void print_recovered(copy_run& r) {
    if (r.unreadable_at_start == 0) {
        return;
    }
    const std::vector<std::uint64_t>& recovered = r.copy.recovered;
    if (recovered.empty()) {
        std::fprintf(r.out, "Blocks recovered in this run: none of the %llu unreadable.\n",
                     static_cast<unsigned long long>(r.unreadable_at_start));
        return;
    }
    std::fprintf(r.out, "Blocks recovered in this run (%llu of the %llu unreadable): ",
                 static_cast<unsigned long long>(recovered.size()),
                 static_cast<unsigned long long>(r.unreadable_at_start));
    std::size_t i = 0;
    print_blocks(r.out, recovered.size(), [&] { return recovered[i++]; });
    std::fputs(".\n", r.out);
}

void end_progress_line(copy_run& r) {
    if (r.progress_shown) {
        std::fputc('\n', r.out);
        r.progress_shown = false;
    }
}

const char* phase_words(rescue_phase phase) {
    return phase == rescue_phase::copying    ? "copying"
           : phase == rescue_phase::trimming ? "going over skipped blocks"
           : phase == rescue_phase::retrying ? "retrying unreadable blocks"
                                             : "finished";
}

// Blocks done of the whole card: copied or given up as unreadable.
void show_progress(copy_run& r, bool force) {
    const store::rescue_map& m = r.store->map();
    const std::uint64_t capacity = m.card().capacity_blocks;
    const std::uint64_t done = m.blocks_with(area_status::copied) + m.blocks_with(area_status::bad);
    const int percent = static_cast<int>(done * 100 / capacity);
    const auto now = steady::now();
    if (r.terminal) {
        if (!force && now - r.last_progress < PROGRESS_INTERVAL) {
            return;
        }
    } else if (percent == r.last_percent && !force) {
        return;
    }
    r.last_progress = now;
    r.last_percent = percent;
    r.shown_done = done;
    r.shown_unreadable = m.blocks_with(area_status::bad);
    r.shown_phase = m.phase;
    const double elapsed = seconds_since(r.start);
    const double rate = elapsed > 0 ? static_cast<double>(r.copy.blocks_read) / elapsed : 0;
    std::fprintf(r.out, "%s%3d%% %llu/%llu blocks, %s, %.1f kB/s, ", r.terminal ? "\r" : "",
                 percent, static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(capacity),
                 m.phase == rescue_phase::copying && m.pass == 1 && !r.copy.first_runs.empty()
                     ? "files first"
                     : phase_words(m.phase),
                 rate * BLOCK_BYTES / 1000);
    if (m.phase != rescue_phase::retrying && m.phase != rescue_phase::finished) {
        if (rate > 0) {
            std::fputs(duration_text(static_cast<double>(capacity - done) / rate).c_str(), r.out);
            std::fputs(" left, ", r.out);
        } else {
            std::fputs("time left unknown, ", r.out);
        }
    }
    std::fprintf(r.out, "%llu unreadable",
                 static_cast<unsigned long long>(m.blocks_with(area_status::bad)));
    if (r.terminal) {
        // Clears what a longer line before left.
        std::fputs("    ", r.out);
        r.progress_shown = true;
    } else {
        std::fputc('\n', r.out);
    }
}

void print_image_not_written(copy_run& r, int error) {
    end_progress_line(r);
    print_image_file_fault(r.out, image_file_fault::not_written, r.name, error);
}

void print_map_not_saved(copy_run& r, const store::save_result& failed) {
    end_progress_line(r);
    switch (failed.status) {
    case store::save_status::saved:
        return;
    case store::save_status::image_removed:
        std::fprintf(r.out,
                     "Image file \"%s\" was removed during the copy: the map is not saved.\n",
                     r.name);
        return;
    case store::save_status::image_not_saved:
        print_image_not_written(r, failed.error);
        return;
    case store::save_status::tmp_not_created:
        std::fprintf(r.out, "Cannot create map file \"%s\": %s\n", r.store->tmp_path().c_str(),
                     std::strerror(failed.error));
        return;
    case store::save_status::map_not_saved:
        std::fprintf(r.out, "Cannot write map file \"%s\": %s\n", r.store->map_path().c_str(),
                     std::strerror(failed.error));
        return;
    }
}

void copy_run::block_done(const image_copy&) {
    show_progress(*this, false);
    watch_output(out);
}

// The range of blocks given up so far, told, and none waiting.
void tell_unreadable_range(copy_run& r) {
    if (r.range_count == 0) {
        return;
    }
    end_progress_line(r);
    std::fprintf(r.out, "%s.\n",
                 session::sentence(
                     session::unreadable_range_text(r.range_first, r.range_count, r.range_tried))
                     .c_str());
    r.range_count = 0;
}

void copy_run::block_unreadable(std::uint64_t block, const tried_block& got) {
    if (range_count > 0 && block == range_first + range_count &&
        session::same_unreadable_reason(range_tried, got)) {
        ++range_count;
        return;
    }
    tell_unreadable_range(*this);
    range_first = block;
    range_count = 1;
    range_tried = got;
}

void copy_run::first_pass_done(const image_copy& c) {
    std::uint64_t blocks = 0;
    for (const mmcvol::block_run& span : c.first_runs) {
        blocks += span.count;
    }
    tell_unreadable_range(*this);
    show_progress(*this, true);
    end_progress_line(*this);
    std::fprintf(out,
                 "Every file is in the image now: %llu blocks of tables, folders and files; the "
                 "rest of the card follows.\n",
                 static_cast<unsigned long long>(blocks));
}

// The stop and what to do next, or the end.
void print_stop(copy_run& r, std::optional<stop_reason> why, bool discarded) {
    end_progress_line(r);
    if (!why) {
        std::fprintf(r.out, "Image \"%s\" complete.\n", r.name);
        return;
    }
    const store::rescue_map& m = r.store->map();
    const auto block = static_cast<unsigned long long>(r.copy.stop_block);
    switch (*why) {
    case stop_reason::interrupted:
        std::fprintf(r.out, "Interrupted before block %llu.",
                     static_cast<unsigned long long>(m.current_block));
        break;
    case stop_reason::card_gone:
        std::fprintf(r.out,
                     "%d reads in a row got no answer from the card, the last of block %llu: the "
                     "card is taken as gone and the copy stopped.",
                     session::GONE_AFTER_SILENT_READS, block);
        break;
    case stop_reason::write_failed:
        std::fprintf(r.out, "Stopped at block %llu: the image could not be written.", block);
        break;
    case stop_reason::map_failed:
        if (r.copy.save_failure.status == store::save_status::image_removed) {
            std::fprintf(r.out,
                         "Stopped at block %llu: the image file is gone, and with it the blocks "
                         "copied. To start again: remove \"%s\", then image %s\n",
                         block, r.store->map_path().c_str(), r.name);
            return;
        }
        std::fprintf(r.out, "Stopped at block %llu: the map could not be saved.", block);
        if (discarded) {
            std::fprintf(r.out,
                         " No map ever vouched for \"%s\": it is removed again, and nothing of "
                         "this run is kept.\n",
                         r.name);
            return;
        }
        break;
    }
    std::fprintf(r.out, " To go on where it stopped: image %s\n", r.name);
}

// The image and its map opened for this card, and what they say already. False when there is
// nothing to copy: refused (the reason printed), or finished with no block left unreadable.
bool open_image(copy_run& r, const card_info& info) {
    store::opened opened =
        store::image_store::open(r.name, session::identity_of(info), MMCREAD_VERSION);
    if (!opened.store) {
        std::fprintf(r.out, "%s\n", session::store_refusal_text(opened, r.name, info).c_str());
        return false;
    }
    r.store = std::move(opened.store);
    session::go_by_the_areas(*r.store);
    const store::rescue_map& map = r.store->map();
    r.unreadable_at_start = map.blocks_with(area_status::bad);
    const bool finished = session::rescue_finished(map);
    if (finished) {
        std::fprintf(r.out,
                     "\"%s\" is a finished image of this card, %llu blocks; \"%s\" says so.\n",
                     r.name, static_cast<unsigned long long>(map.card().capacity_blocks),
                     r.store->map_path().c_str());
        if (r.unreadable_at_start == 0) {
            print_unreadable(r.out, map);
            return false;
        }
        std::fprintf(r.out, "Trying its %llu unreadable block%s once more.\n",
                     static_cast<unsigned long long>(r.unreadable_at_start),
                     r.unreadable_at_start == 1 ? "" : "s");
    } else if (!r.store->created()) {
        std::fprintf(r.out, "Going on from \"%s\": block %llu, %llu unreadable so far.\n",
                     r.store->map_path().c_str(),
                     static_cast<unsigned long long>(map.current_block),
                     static_cast<unsigned long long>(r.unreadable_at_start));
    }
    return true;
}

struct copy_outcome {
    std::optional<stop_reason> why;  // none: the image is complete
    bool map_saved = false;
    bool discarded = false;  // no map ever vouched for the image: it is gone again
    double seconds = 0;
};

// The copy itself, Ctrl-C taken as a stop, and the map saved at its end.
copy_outcome run_copy(copy_run& r) {
    copy_outcome o;
    interrupt_catch_begin();
    r.start = steady::now();
    r.last_progress = r.start - PROGRESS_INTERVAL;
    o.why = session::copy_image(r.copy);
    tell_unreadable_range(r);
    if (o.why == stop_reason::write_failed) {
        print_image_not_written(r, r.copy.write_error);
    } else if (o.why == stop_reason::map_failed) {
        print_map_not_saved(r, r.copy.save_failure);
    }
    // On a terminal the line shows where the copy ended; to a file, a last line when the last one
    // printed no longer says what the summary will (a later phase, blocks given up since).
    const store::rescue_map& m = r.store->map();
    show_progress(r, r.terminal || r.shown_phase != m.phase ||
                         r.shown_unreadable != m.blocks_with(area_status::bad) ||
                         r.shown_done !=
                             m.blocks_with(area_status::copied) + m.blocks_with(area_status::bad));
    // After a failed write the map is saved only when the blocks before it reach the disk; after a
    // failed save the map on the disk stays as it was. Either way it covers what reached the disk.
    if (o.why != stop_reason::map_failed) {
        const store::save_result saved = r.store->save();
        o.map_saved = saved.status == store::save_status::saved;
        if (!o.map_saved) {
            print_map_not_saved(r, saved);
            r.copy.save_failure = saved;
            o.why = o.why ? o.why : stop_reason::map_failed;
        }
    }
    interrupt_catch_end();
    o.discarded = r.store->discard_if_never_saved();
    o.seconds = seconds_since(r.start);
    return o;
}

// How the copy ended, what this run read, and what the map says of the whole card.
void print_summary(copy_run& r, const copy_outcome& o) {
    const store::rescue_map& map = r.store->map();
    print_stop(r, o.why, o.discarded);
    if (!o.map_saved && !o.discarded &&
        r.copy.save_failure.status != store::save_status::image_removed) {
        std::fprintf(r.out,
                     "\"%s\" keeps what it said at its last save; a copy goes on from there.\n",
                     r.store->map_path().c_str());
    }
    std::fprintf(
        r.out, "Blocks read in this run: %llu in %s, %.1f kB/s on average.\n",
        static_cast<unsigned long long>(r.copy.blocks_read), duration_text(o.seconds).c_str(),
        o.seconds > 0 ? static_cast<double>(r.copy.blocks_read) * BLOCK_BYTES / 1000 / o.seconds
                      : 0.0);
    print_totals(r.out, map);
    print_recovered(r);
    print_unreadable(r.out, map);
}

}  // namespace

void command_image(console_state& s, const char* name) {
    copy_run r{};
    r.out = s.out;
    r.name = name;
    if (*r.name == '\0') {
        std::fputs("image needs a file name: image NAME\n", s.out);
        return;
    }
    // Opening it for writing would change what the card serves: asked before anything is opened.
    if (refused_as_served_image(s, name)) {
        return;
    }
    card_command command(s, session::card_purpose::image, "it cannot be imaged", print_card);
    if (!command.ok()) {
        return;
    }
    const card_info info = command.card().card();
    if (!open_image(r, info)) {
        return;
    }
    r.copy.card = CARD_READS;
    r.copy.listener = &r;
    r.copy.store = r.store.get();
    r.copy.block_addressing = info.block_addressing;
    r.terminal = stream_is_terminal(s.out);
    r.last_percent = -1;
    const store::rescue_map& map = r.store->map();
    if (map.phase == rescue_phase::copying && map.pass == 1) {
        r.copy.first_runs = session::files_first_runs(info);
    }

    const copy_outcome outcome = run_copy(r);
    print_summary(r, outcome);
    const int closed = r.store->close();
    if (closed != 0 && !outcome.why) {
        print_image_file_fault(s.out, image_file_fault::not_closed, r.name, closed);
    }
}
