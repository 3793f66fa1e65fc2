#include "console/format_command.h"

#include <cinttypes>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "card/result.h"
#include "console/card_files.h"
#include "console/card_messages.h"
#include "console/console.h"
#include "console/files_commands.h"
#include "console/question.h"
#include "console/units.h"
#include "console/write_progress.h"
#include "platform/os.h"
#include "session/format_card.h"
#include "session/reasons.h"
#include "volume/format_layout.h"

namespace {

using mmcvol::volume_kind;

struct format_words {
    std::optional<volume_kind> kind;
    std::string label;
};

std::optional<volume_kind> kind_named(const std::string& word) {
    static const struct {
        const char* word;
        volume_kind kind;
    } KINDS[] = {{"fat12", volume_kind::fat12},
                 {"fat16", volume_kind::fat16},
                 {"fat32", volume_kind::fat32},
                 {"exfat", volume_kind::exfat}};
    // Any case: "format FAT32" names the kind, not a label.
    std::string lower = word;
    for (char& c : lower) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (const auto& k : KINDS) {
        if (lower == k.word) {
            return k.kind;
        }
    }
    return std::nullopt;
}

// The kind and the label, or nothing with the reason printed.
std::optional<format_words> parse_format(std::FILE* out, const char* argument) {
    std::vector<std::string> words;
    if (!split_words(argument, words)) {
        std::fputs("format: a quote is not closed. Nothing written.\n", out);
        return std::nullopt;
    }
    format_words f;
    std::size_t next = 0;
    if (next < words.size()) {
        f.kind = kind_named(words[next]);
        if (f.kind) {
            ++next;
        }
    }
    if (next < words.size()) {
        f.label = words[next++];
    }
    if (next < words.size()) {
        std::fputs("format takes a kind and a label at most: format [fat12|fat16|fat32|exfat] "
                   "[LABEL], a label with blanks in double quotes. Nothing written.\n",
                   out);
        return std::nullopt;
    }
    return f;
}

mmcvol::format_time local_now() {
    const std::time_t now = std::time(nullptr);
    const std::tm* t = std::localtime(&now);
    mmcvol::format_time f;
    if (t != nullptr && t->tm_year + 1900 >= 1980) {
        f = {t->tm_year + 1900, t->tm_mon + 1, t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec};
    }
    return f;
}

// A serial as DOS made one: date and time folded into two 16-bit halves.
std::uint32_t serial_of(const mmcvol::format_time& t) {
    const auto high = static_cast<std::uint32_t>((t.month << 8 | t.day) + (t.second << 8)) & 0xFFFF;
    const auto low = static_cast<std::uint32_t>((t.hour << 8 | t.minute) + t.year) & 0xFFFF;
    return high << 16 | low;
}

// A cluster or a boundary: "16 KiB", "4 MiB".
std::string unit_words(std::uint64_t blocks) {
    const std::uint64_t kib = blocks * BLOCK_BYTES / 1024;
    if (kib == 0) {
        return std::to_string(blocks * BLOCK_BYTES) + " bytes";
    }
    return kib % 1024 == 0 ? std::to_string(kib / 1024) + " MiB" : std::to_string(kib) + " KiB";
}

std::string boundary_words(const session::erase_boundary& card, const mmcvol::format_layout& l) {
    std::string w = unit_words(l.boundary_blocks);
    if (card.blocks == l.boundary_blocks && card.blocks > 0) {
        w += card.from_sd_status ? ", the allocation unit the card's SD_STATUS states"
                                 : ", the card's erase group";
    } else if (card.blocks > 0) {
        w += std::string(", for the capacity; the card's ") +
             (card.from_sd_status ? "allocation unit" : "erase group") + " is " +
             unit_words(card.blocks);
    } else {
        w += ", for the capacity";
    }
    return w;
}

void print_plan(std::FILE* out, const mmcvol::format_layout& l,
                const session::erase_boundary& card) {
    const std::string& label = l.label;
    if (!card_ok(card.read) && card.read.command != 0) {
        char why[200];
        describe_card_result(card.read, why, sizeof why);
        std::fprintf(out,
                     "The card's SD_STATUS did not come (%s): its allocation unit is not known.\n",
                     why);
    }
    std::fprintf(out,
                 "It would make one %s partition from block %" PRIu64 ", %" PRIu64
                 " blocks (%s), type 0x%02X, ",
                 mmcvol::volume_kind_name(l.kind), l.partition_first, l.partition_blocks,
                 size_text(l.partition_blocks).c_str(), l.partition_type);
    if (label.empty()) {
        std::fputs("no label", out);
    } else {
        std::fprintf(out, "label \"%s\"", shown(label).c_str());
    }
    std::fprintf(out,
                 ": %" PRIu32 " clusters of %s, cluster 2 at block %" PRIu64
                 ", both on a boundary of %s. Blocks 0 to %" PRIu64
                 " are written or erased, the rest of the card is left as it is.\n",
                 l.cluster_count, unit_words(l.cluster_blocks).c_str(), l.cluster_block,
                 boundary_words(card, l).c_str(), l.end_block() - 1);
}

void print_format_summary(std::FILE* out, const session::write_target& target,
                          const mmcvol::format_layout& l, const session::format_written& w,
                          double seconds) {
    const session::pieces_written& p = w.pieces;
    if (session::format_done(w)) {
        std::fprintf(out, "The card is formatted: %s, %" PRIu32 " clusters of %s.\n",
                     mmcvol::volume_kind_name(l.kind), l.cluster_count,
                     unit_words(l.cluster_blocks).c_str());
    } else if (p.stop) {
        switch (*p.stop) {
        case session::pieces_stop::interrupted:
            std::fputs("Interrupted: the card is not formatted.", out);
            break;
        case session::pieces_stop::card_gone:
            std::fprintf(out,
                         "%d commands in a row got no answer from the card: the card is taken as "
                         "gone and is not formatted.",
                         session::GONE_AFTER_SILENT_READS);
            break;
        case session::pieces_stop::book:
            std::fputs("Stopped: the card is not formatted.", out);
            break;
        case session::pieces_stop::card_stuck:
            std::fputs("The card stayed busy past the time it is allowed: it is taken as stuck "
                       "and is not formatted.",
                       out);
            break;
        }
        std::fputs(" Run format again.\n", out);
    } else if (p.failed > 0) {
        std::fprintf(out, "%s.\n",
                     session::sentence(session::failed_block_text(*w.first_failed)).c_str());
        std::fprintf(out,
                     "%" PRIu64 " block%s failed, the first of them block %" PRIu64
                     ": the card is not formatted.\n",
                     p.failed, p.failed == 1 ? "" : "s", w.first_failed->block);
    } else {
        std::fprintf(out, "%s\n",
                     session::sample_check_text(w.sample, target.card.capacity_blocks).c_str());
    }
    std::fprintf(out,
                 "Blocks written and read back equal: %" PRIu64 "; erased: %" PRIu64 " (%" PRIu64
                 " of them read back as zeros); failed: %" PRIu64 ". In ",
                 p.written, p.erased, p.erase_checked, p.failed);
    std::fputs(duration_text(seconds).c_str(), out);
    std::fputs(".\n", out);
}

}  // namespace

void command_format(console_state& s, const char* argument) {
    const std::optional<format_words> words = parse_format(s.out, argument);
    if (!words) {
        return;
    }
    // Another card may be in the socket now: identified afresh.
    s.card_known = false;
    card_command command(s, session::card_purpose::write, "nothing written", print_card_named);
    if (!command.ok()) {
        return;
    }
    session::write_target target = command.card().target();
    target.stop_asked = interrupt_requested;
    const session::erase_boundary boundary = session::card_erase_boundary(target);
    mmcvol::format_request request;
    request.capacity_blocks = target.card.capacity_blocks;
    request.erase_boundary_blocks = boundary.blocks;
    request.high_capacity = target.card.type == card_type::sdhc;
    request.kind = words->kind;
    request.label = words->label;
    request.time = local_now();
    request.serial = serial_of(request.time);
    const mmcvol::result<mmcvol::format_layout> layout = mmcvol::lay_out_format(request);
    if (!layout) {
        std::fprintf(s.out, "Cannot format: %s. Nothing written.\n", shown(layout.error()).c_str());
        return;
    }
    std::fputs("It would erase everything the card holds now. ", s.out);
    print_partitions(s.out, command.table());
    print_plan(s.out, layout.value(), boundary);
    std::fputs("Type yes to format the card: ", s.out);
    if (read_answer(s.in, s.out) != answer::yes) {
        std::fputs("Nothing written.\n", s.out);
        return;
    }
    // What was read of the card no longer holds once a block of it is written.
    s.files.forget();
    progress_line line(s.out, "formatting", layout->end_block());
    interrupt_catch_begin();
    const session::format_written written =
        session::write_layout(target, layout.value(), [&](std::uint64_t settled) {
            line.show(settled, settled);
            watch_output(s.out);
        });
    interrupt_catch_end();
    line.end_line();
    print_format_summary(s.out, target, layout.value(), written, line.seconds());
}
