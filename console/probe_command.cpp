#include "console/probe_command.h"

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "card/registers.h"
#include "card/writes.h"
#include "console/card_files.h"
#include "console/card_messages.h"
#include "console/question.h"
#include "console/units.h"
#include "platform/os.h"
#include "session/card_session.h"
#include "session/probe.h"
#include "session/rescue.h"
#include "store/probe_undo.h"

namespace {

using session::probe_end;
using session::undo_outcome;

// Blocks named in a list; beyond that, a count.
constexpr std::size_t LISTED_BLOCKS = 10;

void print_bytes(std::FILE* out, std::uint64_t blocks) {
    std::fprintf(out, "%llu bytes, %s", static_cast<unsigned long long>(blocks * BLOCK_BYTES),
                 size_text(blocks).c_str());
}

// For 12 blocks the first ten are named, followed by " and 2 more".
void print_blocks(std::FILE* out, const std::vector<std::uint64_t>& blocks) {
    for (std::size_t i = 0; i < blocks.size() && i < LISTED_BLOCKS; ++i) {
        std::fprintf(out, "%s%llu", i > 0 ? ", " : "", static_cast<unsigned long long>(blocks[i]));
    }
    if (blocks.size() > LISTED_BLOCKS) {
        std::fprintf(out, " and %zu more", blocks.size() - LISTED_BLOCKS);
    }
}

std::uint64_t random_key() {
    std::random_device device;
    const auto now =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The shift binds tighter than the xor: one device value fills the upper 32 bits, the other
    // the lower, and the clock is mixed in last. The clock still varies the key where
    // random_device repeats its sequence, which the C++ standard allows.
    return (static_cast<std::uint64_t>(device()) << 32 ^ device()) ^ now;
}

bool asked_yes(console_state& s, const char* question) {
    std::fputs(question, s.out);
    if (read_answer(s.in, s.out) != answer::yes) {
        std::fputs("Nothing written.\n", s.out);
        return false;
    }
    return true;
}

void print_listed(std::FILE* out, const char* heading, const std::vector<std::uint64_t>& blocks) {
    if (!blocks.empty()) {
        std::fputs(heading, out);
        print_blocks(out, blocks);
        std::fputs(".\n", out);
    }
}

// An undo file that cannot be taken: the blocks a probe of this card writes are searched for
// marks of any probe, so that what is still marked is named.
void name_marks_left(std::FILE* out, const session::probe_card& card) {
    std::fprintf(out, "Looking for probe marks in the %zu blocks a probe of this card writes...\n",
                 session::probe_plan(card.capacity_blocks).size());
    interrupt_catch_begin();
    const std::vector<std::uint64_t> marked =
        session::find_probe_marks(card, [] { return interrupt_requested(); });
    const bool interrupted = interrupt_requested();
    interrupt_catch_end();
    if (interrupted) {
        std::fputs("Interrupted: not every block was searched.\n", out);
    }
    if (marked.empty()) {
        std::fputs(interrupted ? "None of those searched holds a probe's mark.\n"
                               : "None of them holds a probe's mark.\n",
                   out);
        return;
    }
    std::fprintf(out, "%zu blocks still hold a probe's mark, not the data they held before it: ",
                 marked.size());
    print_blocks(out, marked);
    std::fputs(".\n", out);
}

// What an undo file left by an earlier probe of this card came to; false when probing must not
// go on. Only the blocks that still hold that probe's marks are put back, after a question.
bool restored_first(console_state& s, const session::probe_card& card, const std::string& path) {
    std::FILE* out = s.out;
    const session::undo_check check = session::check_probe_undo(card, path);
    switch (check.outcome) {
    case undo_outcome::none:
        return true;
    case undo_outcome::unreadable:
        std::fprintf(out, "Cannot read \"%s\", left by an earlier probe of this card: %s.\n",
                     path.c_str(), std::strerror(check.error));
        name_marks_left(out, card);
        std::fputs("Nothing probed.\n", out);
        return false;
    case undo_outcome::damaged:
        std::fprintf(out, "\"%s\" is no whole undo file of a probe: left as it is.\n",
                     path.c_str());
        name_marks_left(out, card);
        std::fputs("Nothing probed.\n", out);
        return false;
    case undo_outcome::other_card:
        std::fprintf(out, "\"%s\" names another card or capacity: left as it is.\n", path.c_str());
        name_marks_left(out, card);
        std::fputs("Nothing probed.\n", out);
        return false;
    case undo_outcome::pending:
    case undo_outcome::restored:
    case undo_outcome::not_restored:
        break;
    }
    std::fprintf(out, "An earlier probe of this card did not end; \"%s\" keeps %zu blocks.\n",
                 path.c_str(), check.blocks);
    print_listed(out, "Written since, left as they are: ", check.changed);
    print_listed(out, "Cannot be read now: ", check.unreadable);
    if (!check.marked.empty()) {
        std::fprintf(out, "%zu blocks still hold that probe's marks: ", check.marked.size());
        print_blocks(out, check.marked);
        std::fputs(".\n", out);
        if (!asked_yes(s, "Type yes to put them back as they were: ")) {
            return false;
        }
    }
    const session::undo_restore got = session::restore_probe_undo(card, path);
    if (!got.put_back.empty()) {
        std::fprintf(out, "Put back: %zu blocks, each read back equal.\n", got.put_back.size());
    }
    if (got.outcome == undo_outcome::not_restored) {
        std::fputs("Not put back: ", out);
        print_blocks(out, got.not_restored);
        std::fputs(": the file is kept. Nothing probed.\n", out);
        return false;
    }
    if (got.outcome != undo_outcome::restored) {
        std::fputs("The undo file changed meanwhile: nothing probed.\n", out);
        return false;
    }
    if (got.error != 0) {
        std::fprintf(out, "Cannot remove \"%s\": %s\n", path.c_str(), std::strerror(got.error));
        return false;
    }
    std::fputs("The undo file is removed.\n", out);
    return true;
}

void print_found(std::FILE* out, const card_info& info, const session::probe_result& r) {
    if (r.holds_stated) {
        std::fprintf(out,
                     "The card holds what it states: every block probed, up to the last (%llu), "
                     "kept its own data.\n",
                     static_cast<unsigned long long>(info.capacity_blocks - 1));
        return;
    }
    // Equal bounds mean that the size is exact. Otherwise it lies between the two, and the bytes
    // in brackets are those of the lower bound.
    if (r.good_blocks == r.real_blocks) {
        std::fprintf(out, "The card holds %llu blocks (",
                     static_cast<unsigned long long>(r.real_blocks));
        print_bytes(out, r.real_blocks);
    } else {
        std::fprintf(out, "The card holds between %llu and %llu blocks (",
                     static_cast<unsigned long long>(r.good_blocks),
                     static_cast<unsigned long long>(r.real_blocks));
        print_bytes(out, r.good_blocks);
    }
    // Blocks count from 0, so real_blocks is also the number of a block that fails: a card that
    // holds 1000 blocks has 0 to 999, and block 1000 does not keep its data.
    std::fprintf(out,
                 "), not the %llu it states: block %llu does not keep its own data, its writes "
                 "land on a block below it or are lost.\n",
                 static_cast<unsigned long long>(info.capacity_blocks),
                 static_cast<unsigned long long>(r.real_blocks));
}

void print_end(std::FILE* out, const session::probe_result& r, const std::string& path) {
    switch (r.end) {
    case probe_end::finished:
        return;
    case probe_end::interrupted:
        std::fputs("Interrupted: the probe stopped before it found the card's size.\n", out);
        return;
    case probe_end::card_gone:
        std::fprintf(out,
                     "%d operations in a row got no answer from the card: it is taken as gone and "
                     "the probe stopped.\n",
                     session::GONE_AFTER_SILENT_READS);
        return;
    case probe_end::undo_not_saved:
        std::fprintf(out, "Cannot save \"%s\": %s. %s\n", path.c_str(), std::strerror(r.undo_error),
                     r.touched.empty() ? "Nothing written."
                                       : "The probe stopped before it found the card's size.");
        return;
    case probe_end::write_refused: {
        char why[200];
        describe_card_result(r.refused, why, sizeof why);
        std::fprintf(out,
                     "The card refused the write of block %llu (%s): the probe stopped, nothing "
                     "found.\n",
                     static_cast<unsigned long long>(r.refused_block), why);
        return;
    }
    case probe_end::undo_pending:
        std::fprintf(out, "\"%s\" is still there: nothing written.\n", path.c_str());
        return;
    }
}

void print_probe_card(std::FILE* out, const card_info& info) {
    const card_identity id =
        decode_cid(info.type, info.csd, info.cid, info.has_ext_csd ? info.ext_csd : nullptr);
    std::fprintf(out, "Card: %s, %llu blocks (", card_type_name(info.type),
                 static_cast<unsigned long long>(info.capacity_blocks));
    print_bytes(out, info.capacity_blocks);
    std::fprintf(out, "), product %s, serial number 0x%08X\n", id.product, id.serial);
}

// The probe's side of the card: the card layer's single-block reads and writes on it.
session::probe_card probe_card_of(const card_info& info) {
    session::probe_card card{};
    card.read = session::read_block_fast;
    card.write = session::write_block_fast;
    card.block_addressing = info.block_addressing;
    card.capacity_blocks = info.capacity_blocks;
    std::memcpy(card.cid, info.cid, sizeof card.cid);
    return card;
}

// Where the undo file of this card lives: the user's state folder, made when missing. Empty, with
// the reason printed, when it cannot be made.
std::string undo_path_of(std::FILE* out, const card_info& info) {
    std::string folder;
    const int no_folder = state_folder(&folder);
    if (no_folder != 0) {
        std::fprintf(out,
                     "Cannot make the folder for the probe's undo file: %s. Nothing written.\n",
                     std::strerror(no_folder));
        return std::string();
    }
    return folder + "/" + store::probe_undo_path(info.cid);
}

// What the probe writes and keeps, then the question; true when it is answered yes.
bool asked_to_probe(console_state& s, const card_info& info, const std::string& path) {
    const std::size_t planned = session::probe_plan(info.capacity_blocks).size();
    std::fprintf(s.out,
                 "probe writes %zu blocks (a low stretch and one every %llu blocks from the top, "
                 "up to %zu with those that narrow the end), then writes each back as it was and "
                 "reads it back equal; what they hold is kept in \"%s\" until then.\n",
                 planned,
                 static_cast<unsigned long long>(session::probe_stride(info.capacity_blocks)),
                 session::probe_max_blocks(info.capacity_blocks), path.c_str());
    return asked_yes(s, "Type yes to probe it: ");
}

// How the probe ended, what it found, and what it wrote and put back.
void print_probe_summary(std::FILE* out, const card_info& info, const session::probe_result& r,
                         const std::string& path, double seconds) {
    print_end(out, r, path);
    if (r.end == probe_end::finished) {
        print_found(out, info, r);
    }
    if (!r.earlier_marks.empty()) {
        std::fprintf(out,
                     "%zu blocks held an earlier probe's marks before this one, not the data they "
                     "held before it; left as they were: ",
                     r.earlier_marks.size());
        print_blocks(out, r.earlier_marks);
        std::fputs(".\n", out);
    }
    if (!r.passed_over.empty()) {
        std::fputs("Blocks passed over, unreadable: ", out);
        print_blocks(out, r.passed_over);
        std::fputs(".\n", out);
    }
    if (!r.touched.empty()) {
        std::fprintf(out, "Blocks written: %zu", r.touched.size());
        if (r.not_restored.empty()) {
            std::fputs(", every one put back and read back equal.\n", out);
        } else {
            std::fputs("; not put back: ", out);
            print_blocks(out, r.not_restored);
            std::fprintf(out,
                         ". \"%s\" keeps their data: the next probe of this card puts them back "
                         "first.\n",
                         path.c_str());
        }
    }
    if (r.undo_error != 0 && r.end != probe_end::undo_not_saved) {
        std::fprintf(out, "Cannot remove \"%s\": %s\n", path.c_str(), std::strerror(r.undo_error));
    }
    std::fprintf(out, "Took %.1f s.\n", seconds);
}

}  // namespace

void command_probe(console_state& s) {
    card_command command(s, session::card_purpose::probe, "nothing written", print_probe_card);
    if (!command.ok()) {
        return;
    }
    const card_info info = command.card().card();
    const session::probe_card card = probe_card_of(info);
    const std::string path = undo_path_of(s.out, info);
    if (path.empty() || !restored_first(s, card, path) || !asked_to_probe(s, info, path)) {
        return;
    }
    // What was read of the card's files holds only while no block of it is changed.
    s.files.forget();

    const auto start = std::chrono::steady_clock::now();
    interrupt_catch_begin();
    const session::probe_result r = session::probe_capacity(
        session::probe_run{card, path, random_key(), [] { return interrupt_requested(); }});
    interrupt_catch_end();
    print_probe_summary(
        s.out, info, r, path,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
