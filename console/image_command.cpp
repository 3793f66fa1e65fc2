#include "console/image_command.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "card/protocol.h"
#include "card/reads.h"
#include "console/card_messages.h"
#include "console/image_copy.h"
#include "console/image_map.h"
#include "console/image_retry.h"
#include "platform/os.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr std::size_t PATH_SIZE = COMMAND_LINE_SIZE + 8;  // the name and ".map.tmp"
// The progress line on a terminal is rewritten at most this often.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(250);
// Unreadable blocks named in a summary; beyond that, a count.
constexpr std::uint32_t SUMMARY_BLOCKS = 10;

// The card layer's reads an image is made of.
const card_reads CARD_READS = {read_block_fast, run_begin, run_next, run_end};

// The command's side of a copy: the words for what the copy tells.
struct copy_run final : copy_listener {
    std::FILE* out;
    const char* name;
    char map_path[PATH_SIZE];
    char tmp_path[PATH_SIZE];
    image_copy copy;
    bool terminal;
    steady::time_point start;
    steady::time_point last_progress;
    int last_percent;
    bool progress_shown;  // a progress line on the terminal waits for its line end

    void block_done(const image_copy&) override;
    void block_unreadable(std::uint64_t block, const tried_block& got) override;
};

void print_size(std::FILE* out, std::uint64_t blocks) {
    const double bytes = static_cast<double>(blocks) * BLOCK_BYTES;
    if (bytes >= 1024.0 * 1024 * 1024) {
        std::fprintf(out, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
    } else {
        std::fprintf(out, "%.1f MiB", bytes / (1024.0 * 1024));
    }
}

void print_duration(std::FILE* out, double seconds) {
    if (seconds < 60) {
        std::fprintf(out, "%.1f s", seconds);
        return;
    }
    const auto s = static_cast<unsigned long>(seconds + 0.5);
    std::fprintf(out, "%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
}

double seconds_since(steady::time_point t) {
    return std::chrono::duration<double>(steady::now() - t).count();
}

void print_unreadable(std::FILE* out, const image_map& map) {
    if (map.unreadable_count == 0) {
        std::fputs("Unreadable blocks: none.\n", out);
        return;
    }
    std::fprintf(out, "Unreadable blocks (%lu, written as zeros): ",
                 static_cast<unsigned long>(map.unreadable_count));
    for (std::uint32_t i = 0; i < map.unreadable_count && i < SUMMARY_BLOCKS; ++i) {
        std::fprintf(out, "%s%llu", i > 0 ? ", " : "",
                     static_cast<unsigned long long>(map.unreadable[i]));
    }
    if (map.unreadable_count > SUMMARY_BLOCKS) {
        std::fprintf(out, " and %lu more (all in %s)",
                     static_cast<unsigned long>(map.unreadable_count - SUMMARY_BLOCKS), "the map");
    }
    std::fputs(".\n", out);
}

void end_progress_line(copy_run& r) {
    if (r.progress_shown) {
        std::fputc('\n', r.out);
        r.progress_shown = false;
    }
}

// Blocks done of the whole card: everything below next in the copy, all of it while retrying.
void show_progress(copy_run& r, bool force) {
    const image_map& m = *r.copy.map;
    const std::uint64_t done = m.phase == map_phase::copy ? m.next : m.capacity_blocks;
    const int percent = static_cast<int>(done * 100 / m.capacity_blocks);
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
    const double elapsed = seconds_since(r.start);
    const double rate = elapsed > 0 ? static_cast<double>(r.copy.blocks_read) / elapsed : 0;
    std::fprintf(r.out, "%s%3d%% %llu/%llu blocks, %.1f kB/s, ", r.terminal ? "\r" : "", percent,
                 static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(m.capacity_blocks), rate * BLOCK_BYTES / 1000);
    if (m.phase == map_phase::retry) {
        std::fputs("retrying unreadable blocks", r.out);
    } else if (rate > 0) {
        print_duration(r.out, static_cast<double>(m.capacity_blocks - done) / rate);
        std::fputs(" left", r.out);
    } else {
        std::fputs("time left unknown", r.out);
    }
    std::fprintf(r.out, ", %lu unreadable", static_cast<unsigned long>(m.unreadable_count));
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
    std::fprintf(r.out, "Cannot write image file \"%s\": %s\n", r.name, std::strerror(error));
}

void print_map_not_saved(copy_run& r, const map_save_result& failed) {
    end_progress_line(r);
    switch (failed.status) {
    case map_save_status::saved:
        return;
    case map_save_status::image_removed:
        std::fprintf(r.out,
                     "Image file \"%s\" was removed during the copy: the map is not saved.\n",
                     r.name);
        return;
    case map_save_status::image_not_saved:
        print_image_not_written(r, failed.error);
        return;
    case map_save_status::tmp_not_created:
        std::fprintf(r.out, "Cannot create map file \"%s\": %s\n", r.tmp_path,
                     std::strerror(failed.error));
        return;
    case map_save_status::map_not_saved:
        std::fprintf(r.out, "Cannot write map file \"%s\": %s\n", r.map_path,
                     std::strerror(failed.error));
        return;
    }
}

bool save_map(copy_run& r) {
    const map_save_result saved = map_save(*r.copy.map, r.copy.image, r.tmp_path, r.map_path);
    if (saved.status != map_save_status::saved) {
        print_map_not_saved(r, saved);
        return false;
    }
    return true;
}

void copy_run::block_done(const image_copy&) {
    show_progress(*this, false);
}

void copy_run::block_unreadable(std::uint64_t block, const tried_block& got) {
    char why[200];
    describe_card_result(got.last, why, sizeof why);
    end_progress_line(*this);
    std::fprintf(out, "Block %llu unreadable after %d tries (%s).\n",
                 static_cast<unsigned long long>(block), got.tries, why);
}

void print_card_mismatch(std::FILE* out, const char* map_path, const image_map& map,
                         const card_info& info) {
    char map_cid[33];
    char card_cid[33];
    cid_text(map.cid, map_cid);
    cid_text(info.cid, card_cid);
    std::fprintf(out,
                 "\"%s\" is the map of another card: CID %s, %llu blocks. This card: CID %s, %llu "
                 "blocks. Nothing touched.\n",
                 map_path, map_cid, static_cast<unsigned long long>(map.capacity_blocks), card_cid,
                 static_cast<unsigned long long>(info.capacity_blocks));
}

// Opens what a map vouches for, after checking that it is of this card and that the image is long
// enough. Null when the copy must not go on.
std::FILE* open_for_resume(copy_run& r, const card_info& info) {
    const image_map& m = *r.copy.map;
    if (std::memcmp(m.cid, info.cid, 16) != 0 || m.capacity_blocks != info.capacity_blocks) {
        print_card_mismatch(r.out, r.map_path, m, info);
        return nullptr;
    }
    if (m.phase == map_phase::done) {
        std::fprintf(r.out,
                     "\"%s\" is a finished image of this card, %llu blocks; \"%s\" says so.\n",
                     r.name, static_cast<unsigned long long>(m.capacity_blocks), r.map_path);
        print_unreadable(r.out, m);
        return nullptr;
    }
    std::FILE* image = std::fopen(r.name, "r+b");
    if (image == nullptr) {
        std::fprintf(r.out, "Cannot open image file \"%s\" that \"%s\" describes: %s\n", r.name,
                     r.map_path, std::strerror(errno));
        return nullptr;
    }
    const std::uint64_t needed =
        (m.phase == map_phase::copy ? m.next : m.capacity_blocks) * BLOCK_BYTES;
    std::uint64_t size = 0;
    const int error = stream_size(image, &size);
    if (error != 0 || size < needed) {
        std::fprintf(r.out,
                     "Image file \"%s\" holds %llu bytes, less than the %llu that \"%s\" vouches "
                     "for. Nothing touched.\n",
                     r.name, static_cast<unsigned long long>(size),
                     static_cast<unsigned long long>(needed), r.map_path);
        std::fclose(image);
        return nullptr;
    }
    return image;
}

// The map of an earlier run, or a fresh one. False (with the reason printed) when nothing is to be
// touched.
bool load_map(copy_run& r, const card_info& info, bool* resuming) {
    std::FILE* f = std::fopen(r.map_path, "rb");
    if (f == nullptr && errno != ENOENT) {
        std::fprintf(r.out, "Cannot read map file \"%s\": %s\n", r.map_path, std::strerror(errno));
        return false;
    }
    if (f == nullptr) {
        *resuming = false;
        map_start(r.copy.map, info.cid, info.capacity_blocks);
        return true;
    }
    char why[96];
    const bool ok = map_parse(f, r.copy.map, why, sizeof why);
    std::fclose(f);
    if (!ok) {
        std::fprintf(r.out, "Map file \"%s\" cannot be used (%s). Nothing touched.\n", r.map_path,
                     why);
        return false;
    }
    *resuming = true;
    return true;
}

void print_stop(copy_run& r, std::optional<stop_reason> why) {
    end_progress_line(r);
    if (!why) {
        std::fprintf(r.out, "Image \"%s\" complete.\n", r.name);
        return;
    }
    const auto block = static_cast<unsigned long long>(r.copy.stop_block);
    switch (*why) {
    case stop_reason::interrupted:
        std::fprintf(r.out, "Interrupted before block %llu.", block);
        break;
    case stop_reason::card_gone:
        std::fprintf(
            r.out,
            "%d blocks in a row unreadable, the last block %llu: the card is taken as gone "
            "and the copy stopped.",
            GONE_AFTER_UNREADABLE, block);
        break;
    case stop_reason::write_failed:
        std::fprintf(r.out, "Stopped at block %llu: the image could not be written.", block);
        break;
    case stop_reason::map_failed:
        std::fprintf(r.out, "Stopped at block %llu: the map could not be saved.", block);
        break;
    case stop_reason::list_full:
        std::fprintf(r.out, "Stopped at block %llu: the map holds at most %lu unreadable blocks.",
                     block, static_cast<unsigned long>(MAP_MAX_UNREADABLE));
        break;
    }
    std::fprintf(r.out, " To go on where it stopped: image %s\n", r.name);
}

}  // namespace

void command_image(session& s, const char* name) {
    copy_run r{};
    r.out = s.out;
    r.name = name;
    if (*r.name == '\0') {
        std::fputs("image needs a file name: image NAME\n", s.out);
        return;
    }
    std::snprintf(r.map_path, sizeof r.map_path, "%s.map", r.name);
    std::snprintf(r.tmp_path, sizeof r.tmp_path, "%s.map.tmp", r.name);

    card_info info{};
    if (!identify_card(&info, s.out)) {
        return;
    }
    std::fprintf(s.out, "Card: %s, %llu blocks of %u bytes, %llu bytes (",
                 card_type_name(info.type), static_cast<unsigned long long>(info.capacity_blocks),
                 static_cast<unsigned>(BLOCK_BYTES),
                 static_cast<unsigned long long>(info.capacity_blocks * BLOCK_BYTES));
    print_size(s.out, info.capacity_blocks);
    std::fputs(")\n", s.out);
    if (info.capacity_blocks == 0) {
        std::fputs("The card does not say its capacity: it cannot be imaged.\n", s.out);
        return;
    }
    // Byte addresses are 32 bits: no byte-addressed card of the standards is larger.
    if (!info.block_addressing && info.capacity_blocks > BYTE_ADDRESSED_BLOCKS) {
        std::fputs("The card says it is larger than byte addresses reach (4 GiB): it cannot be "
                   "imaged.\n",
                   s.out);
        return;
    }

    // Lives here for the one command: the list of unreadable blocks is the largest storage of the
    // console.
    image_map map;
    r.copy.map = &map;
    bool resuming = false;
    if (!load_map(r, info, &resuming)) {
        return;
    }
    if (resuming) {
        r.copy.image = open_for_resume(r, info);
        if (r.copy.image == nullptr) {
            return;
        }
    } else {
        const int error = create_new_file(r.name, &r.copy.image);
        if (error == EEXIST) {
            std::fprintf(s.out,
                         "\"%s\" is there and has no map \"%s\": it is not overwritten. Give "
                         "another name, or move the file away.\n",
                         r.name, r.map_path);
            return;
        }
        if (error != 0) {
            std::fprintf(s.out, "Cannot create image file \"%s\": %s\n", r.name,
                         std::strerror(error));
            return;
        }
    }
    std::setvbuf(r.copy.image, nullptr, _IONBF, 0);
    r.copy.card = CARD_READS;
    r.copy.listener = &r;
    r.copy.map_path = r.map_path;
    r.copy.tmp_path = r.tmp_path;
    r.copy.block_addressing = info.block_addressing;
    r.terminal = stream_is_terminal(s.out);
    r.last_percent = -1;

    card_bus bus = fast_bus();
    const card_result on = set_crc_checking(bus, true);
    if (!card_ok(on)) {
        std::fprintf(s.out, "The card refused CRC checking (%s answered 0x%02X).\n",
                     command_name(CMD_CRC_ON_OFF), on.r1);
        std::fclose(r.copy.image);
        if (!resuming) {
            std::remove(r.name);
        }
        return;
    }
    if (resuming) {
        std::fprintf(s.out, "Going on from \"%s\": block %llu, %lu unreadable so far.\n",
                     r.map_path, static_cast<unsigned long long>(map.next),
                     static_cast<unsigned long>(map.unreadable_count));
    }

    interrupt_catch_begin();
    r.start = steady::now();
    r.last_progress = r.start - PROGRESS_INTERVAL;
    // A resumed copy tries the blocks the earlier runs could not read once more.
    std::optional<stop_reason> why = copy_image(r.copy, resuming);
    if (why == stop_reason::write_failed) {
        print_image_not_written(r, r.copy.write_error);
    } else if (why == stop_reason::map_failed) {
        print_map_not_saved(r, r.copy.save_failure);
    }
    // On a terminal the line shows where the copy ended; to a file, its last whole percent is out.
    show_progress(r, r.terminal);
    // After a failed write the map is saved only when the blocks before it reach the disk; after a
    // failed save the map on the disk stays as it was. Either way it covers what reached the disk.
    const bool map_saved = why != stop_reason::map_failed && save_map(r);
    if (!map_saved && !why) {
        why = stop_reason::map_failed;
    }
    interrupt_catch_end();

    // Whatever the outcome: the card is left as the other commands expect it.
    bus = fast_bus();
    const card_result off = set_crc_checking(bus, false);

    const double seconds = seconds_since(r.start);
    print_stop(r, why);
    if (!map_saved) {
        std::fprintf(s.out,
                     "\"%s\" keeps what it said at its last save; a copy goes on from there.\n",
                     r.map_path);
    }
    std::fprintf(s.out, "Blocks read in this run: %llu in ",
                 static_cast<unsigned long long>(r.copy.blocks_read));
    print_duration(s.out, seconds);
    std::fprintf(
        s.out, ", %.1f kB/s on average.\n",
        seconds > 0 ? static_cast<double>(r.copy.blocks_read) * BLOCK_BYTES / 1000 / seconds : 0.0);
    print_unreadable(s.out, map);
    if (!card_ok(off)) {
        std::fprintf(s.out, "The card did not answer %s at the end (0x%02X).\n",
                     command_name(CMD_CRC_ON_OFF), off.r1);
    }
    if (std::fclose(r.copy.image) != 0 && !why) {
        std::fprintf(s.out, "Cannot close image file \"%s\": %s\n", r.name, std::strerror(errno));
    }
}
