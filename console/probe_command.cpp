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
    return (static_cast<std::uint64_t>(device()) << 32 ^ device()) ^ now;
}

// What an undo file left by an earlier probe of this card came to; false when probing must not
// go on.
bool restored_first(std::FILE* out, const session::probe_card& card, const std::string& path) {
    const session::undo_restore got = session::restore_probe_undo(card, path);
    switch (got.outcome) {
    case undo_outcome::none:
        return true;
    case undo_outcome::restored:
        std::fprintf(out,
                     "An earlier probe of this card did not end: its %zu blocks are put back from "
                     "\"%s\", each read back equal, and the file is removed.\n",
                     got.blocks, path.c_str());
        if (got.error != 0) {
            std::fprintf(out, "Cannot remove \"%s\": %s\n", path.c_str(), std::strerror(got.error));
            return false;
        }
        return true;
    case undo_outcome::not_restored:
        std::fprintf(out,
                     "An earlier probe of this card did not end, and of its %zu blocks in \"%s\" ",
                     got.blocks, path.c_str());
        print_blocks(out, got.not_restored);
        std::fputs(" could not be put back: the file is kept. Nothing probed.\n", out);
        return false;
    case undo_outcome::unreadable:
        std::fprintf(out,
                     "Cannot read \"%s\", left by an earlier probe of this card: %s. Nothing "
                     "probed.\n",
                     path.c_str(), std::strerror(got.error));
        return false;
    case undo_outcome::damaged:
        std::fprintf(out,
                     "\"%s\" is no whole undo file of a probe: left as it is. Nothing "
                     "probed.\n",
                     path.c_str());
        return false;
    case undo_outcome::other_card:
        std::fprintf(out, "\"%s\" names another card or capacity: left as it is. Nothing probed.\n",
                     path.c_str());
        return false;
    }
    return false;
}

void print_found(std::FILE* out, const card_info& info, const session::probe_result& r) {
    if (r.holds_stated) {
        std::fprintf(out,
                     "The card holds what it states: every block probed, up to the last (%llu), "
                     "kept its own data.\n",
                     static_cast<unsigned long long>(info.capacity_blocks - 1));
        return;
    }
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
        std::fprintf(out, "Cannot save \"%s\": %s. Nothing written.\n", path.c_str(),
                     std::strerror(r.undo_error));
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

}  // namespace

void command_probe(console_state& s) {
    files_command command(s, session::card_purpose::probe, "nothing written", print_probe_card);
    if (!command.ok()) {
        return;
    }
    const card_info info = command.card().card();
    session::probe_card card{};
    card.read = session::read_block_fast;
    card.write = session::write_block_fast;
    card.block_addressing = info.block_addressing;
    card.capacity_blocks = info.capacity_blocks;
    std::memcpy(card.cid, info.cid, sizeof card.cid);
    const std::string path = store::probe_undo_path(info.cid);

    if (!restored_first(s.out, card, path)) {
        return;
    }
    const std::size_t planned = session::probe_plan(info.capacity_blocks).size();
    std::fprintf(s.out,
                 "probe writes %zu blocks spread over the card (up to %zu with those that narrow "
                 "the boundary), then writes each back as it was and reads it back equal; what "
                 "they hold is kept in \"%s\" until then.\nType yes to probe it: ",
                 planned, session::PROBE_MAX_BLOCKS, path.c_str());
    if (read_answer(s.in, s.out) != answer::yes) {
        std::fputs("Nothing written.\n", s.out);
        return;
    }
    // What was read of the card's files holds only while no block of it is changed.
    s.files.forget();

    const auto start = std::chrono::steady_clock::now();
    interrupt_catch_begin();
    const session::probe_result r = session::probe_capacity(
        session::probe_run{card, path, random_key(), [] { return interrupt_requested(); }});
    interrupt_catch_end();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    print_end(s.out, r, path);
    if (r.end == probe_end::finished) {
        print_found(s.out, info, r);
    }
    if (!r.passed_over.empty()) {
        std::fputs("Blocks passed over, unreadable: ", s.out);
        print_blocks(s.out, r.passed_over);
        std::fputs(".\n", s.out);
    }
    if (!r.touched.empty()) {
        std::fprintf(s.out, "Blocks written: %zu", r.touched.size());
        if (r.not_restored.empty()) {
            std::fputs(", every one put back and read back equal.\n", s.out);
        } else {
            std::fputs("; not put back: ", s.out);
            print_blocks(s.out, r.not_restored);
            std::fprintf(s.out,
                         ". \"%s\" keeps their data: the next probe of this card puts them back "
                         "first.\n",
                         path.c_str());
        }
    }
    if (r.undo_error != 0 && r.end != probe_end::undo_not_saved) {
        std::fprintf(s.out, "Cannot remove \"%s\": %s\n", path.c_str(),
                     std::strerror(r.undo_error));
    }
    std::fprintf(s.out, "Took %.1f s.\n", seconds);
}
