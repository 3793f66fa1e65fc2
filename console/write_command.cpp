#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "card/protocol.h"
#include "card/result.h"
#include "card/writes.h"
#include "console/card_files.h"
#include "console/card_messages.h"
#include "console/files_commands.h"
#include "console/image_file_messages.h"
#include "console/write_commands.h"
#include "console/write_progress.h"
#include "platform/os.h"
#include "session/card_session.h"
#include "session/checked_writes.h"
#include "session/reasons.h"
#include "store/write_store.h"

#ifndef MMCREAD_VERSION
#error "MMCREAD_VERSION, the program's version for the map's heading, comes from the build"
#endif

namespace {

using session::block_fault;
using session::failed_block;
using session::image_write_stop;
using session::run_note;
using store::area_status;
using store::write_open_status;

// Failed blocks named in the summary; beyond that, a count.
constexpr std::size_t SUMMARY_BLOCKS = 10;
// The answer the question takes, and the longest line read for it.
constexpr char YES[] = "yes";
constexpr int ANSWER_SIZE = 100;

struct write_run final : session::image_write_listener {
    std::FILE* out;
    store::write_store* store;
    progress_line* line;
    std::uint64_t settled_at_start = 0;

    std::uint64_t settled() const {
        const store::rescue_map& m = store->areas();
        return m.blocks_with(area_status::copied) + m.blocks_with(area_status::bad);
    }

    void progress(std::uint64_t done) override {
        line->show(done, done - settled_at_start);
        watch_output(out);
    }
    void block_failed(const failed_block& b) override {
        char why[200];
        describe_card_result(b.last, why, sizeof why);
        line->end_line();
        std::fprintf(out, "Block %llu not written after %d tries: %s (%s).\n",
                     static_cast<unsigned long long>(b.block), b.tries,
                     session::fault_words(b.fault), why);
    }
    void noted(const run_note& n) override {
        line->end_line();
        if (n.count == 1) {
            std::fprintf(out, "%s of block %llu:", n.erase ? "Erase" : "Write",
                         static_cast<unsigned long long>(n.first));
        } else {
            std::fprintf(out, "%s of blocks %llu to %llu:", n.erase ? "Erase" : "Write",
                         static_cast<unsigned long long>(n.first),
                         static_cast<unsigned long long>(n.first + n.count - 1));
        }
        if (!card_ok(n.fault)) {
            char why[200];
            describe_card_result(n.fault, why, sizeof why);
            std::fprintf(out, " %s;", why);
        } else if (n.erase && !n.status_known) {
            std::fputs(" block read back not as erased;", out);
        }
        if (n.status_known) {
            std::fprintf(out, " card status %s", session::status_words(n.r2).c_str());
        } else {
            std::fputs(" card status not read", out);
        }
        if (n.landed_known) {
            std::fprintf(out, "; %u blocks of the run landed", n.landed);
        }
        std::fputs(".\n", out);
    }
};

// Reads one line from in for the question; true when it is yes.
bool answered_yes(std::FILE* in) {
    char answer[ANSWER_SIZE];
    if (std::fgets(answer, sizeof answer, in) == nullptr) {
        return false;
    }
    std::size_t length = std::strlen(answer);
    const bool whole = length > 0 && answer[length - 1] == '\n';
    if (!whole) {
        // The rest of a long line is part of the answer, never a command.
        int c;
        while ((c = std::getc(in)) != EOF && c != '\n') {
        }
        return false;
    }
    answer[--length] = '\0';
    if (length > 0 && answer[length - 1] == '\r') {
        answer[--length] = '\0';
    }
    return std::strcmp(answer, YES) == 0;
}

void print_refusal(std::FILE* out, const store::write_opened& o, const char* name,
                   const card_info& card) {
    switch (o.status) {
    case write_open_status::created:
    case write_open_status::resumed:
        return;
    case write_open_status::image_unreadable:
        std::fprintf(out, "Cannot read image file \"%s\": %s. Nothing written.\n", name,
                     std::strerror(o.error));
        return;
    case write_open_status::map_unreadable:
        std::fprintf(out, "Cannot read \"%s.write.map\": %s. Nothing written.\n", name,
                     std::strerror(o.error));
        return;
    case write_open_status::map_damaged:
        std::fprintf(out,
                     "\"%s.write.map\" is not a write map of this program (%s). Nothing written; "
                     "to start the write afresh, remove it.\n",
                     name, o.detail.c_str());
        return;
    case write_open_status::other_card:
        std::fprintf(out,
                     "\"%s.write.map\" is of another card (%s, CID %s, %llu blocks); this one is "
                     "%s, CID %s, %llu blocks. Nothing written: put that card in, or remove the "
                     "map to write this card from the start.\n",
                     name, o.map_card->type.c_str(), store::cid_text(o.map_card->cid).c_str(),
                     static_cast<unsigned long long>(o.map_card->capacity_blocks),
                     card_type_name(card.type), store::cid_text(card.cid).c_str(),
                     static_cast<unsigned long long>(card.capacity_blocks));
        return;
    case write_open_status::other_image:
        std::fprintf(out,
                     "\"%s\" changed since \"%s.write.map\" was made: it was %llu bytes, modified "
                     "%lld; it is %llu bytes, modified %lld. Nothing written: remove the map to "
                     "write the image from the start.\n",
                     name, name, static_cast<unsigned long long>(o.map_image->bytes),
                     static_cast<long long>(o.map_image->modified),
                     static_cast<unsigned long long>(o.image.bytes),
                     static_cast<long long>(o.image.modified));
        return;
    case write_open_status::in_use:
        if (o.holder.pid != 0) {
            std::fprintf(out, "\"%s\" is in use by %s (process %lu; %s). Nothing written.\n", name,
                         o.holder.program.c_str(), o.holder.pid, o.lock_path.c_str());
        } else {
            std::fprintf(out, "\"%s\" is in use by another process (%s). Nothing written.\n", name,
                         o.lock_path.c_str());
        }
        return;
    case write_open_status::lock_failed:
        std::fprintf(out, "Cannot lock \"%s\": %s. Nothing written.\n", o.lock_path.c_str(),
                     std::strerror(o.error));
        return;
    }
}

void print_failed(std::FILE* out, const store::rescue_map& areas) {
    const std::uint64_t count = areas.blocks_with(area_status::bad);
    if (count == 0) {
        std::fputs("Failed blocks: none.\n", out);
        return;
    }
    std::fprintf(out, "Failed blocks (%llu): ", static_cast<unsigned long long>(count));
    std::uint64_t named = 0;
    std::uint64_t from = 0;
    while (named < count && named < SUMMARY_BLOCKS) {
        const auto bad = areas.find(area_status::bad, from);
        if (!bad) {
            break;
        }
        for (std::uint64_t b = bad->first; b < bad->first + bad->count && named < SUMMARY_BLOCKS;
             ++b) {
            std::fprintf(out, "%s%llu", named > 0 ? ", " : "", static_cast<unsigned long long>(b));
            ++named;
        }
        from = bad->first + bad->count;
    }
    if (count > named) {
        std::fprintf(out, " and %llu more (all in the map)",
                     static_cast<unsigned long long>(count - named));
    }
    std::fputs(".\n", out);
}

void print_save_failure(std::FILE* out, const store::write_store& s,
                        const store::save_result& failed) {
    const std::string& path =
        failed.status == store::save_status::tmp_not_created ? s.tmp_path() : s.map_path();
    std::fprintf(out, "Cannot write map file \"%s\": %s\n", path.c_str(),
                 std::strerror(failed.error));
}

}  // namespace

void command_write(console_state& s, const char* name) {
    if (*name == '\0') {
        std::fputs("write needs a file name: write NAME\n", s.out);
        return;
    }
    // The served image is never written to the card it is, nor opened beside it.
    if (refused_as_served_image(s, name)) {
        return;
    }
    std::FILE* probe = std::fopen(name, "rb");
    if (probe == nullptr) {
        std::fprintf(s.out, "Cannot read image file \"%s\": %s. Nothing written.\n", name,
                     std::strerror(errno));
        return;
    }
    std::uint64_t image_bytes = 0;
    const int size_error = stream_size(probe, &image_bytes);
    std::fclose(probe);
    if (size_error != 0) {
        std::fprintf(s.out, "Cannot read image file \"%s\": %s. Nothing written.\n", name,
                     std::strerror(size_error));
        return;
    }
    if (image_bytes == 0) {
        std::fprintf(s.out, "Image file \"%s\" is empty. Nothing written.\n", name);
        return;
    }

    // Another card may be in the socket now: identified afresh.
    s.card_known = false;
    files_command command(s);
    if (!command.ok()) {
        return;
    }
    const card_info card = s.card;
    print_card_named(s.out, card);
    const std::uint64_t blocks = store::image_blocks(image_bytes);
    if (blocks > card.capacity_blocks) {
        std::fprintf(s.out,
                     "Image file \"%s\" is larger than the card: %llu bytes, the card %llu. "
                     "Nothing written.\n",
                     name, static_cast<unsigned long long>(image_bytes),
                     static_cast<unsigned long long>(card.capacity_blocks * BLOCK_BYTES));
        return;
    }
    const session::write_start start =
        session::start_writes(card, session::card_layer_writes(), session::card_layer_reads());
    if (start.refused != session::write_refusal::none) {
        std::fprintf(s.out, "The card is write-protected (its CSD sets %s). Nothing written.\n",
                     start.refused == session::write_refusal::permanent_protection
                         ? "PERM_WRITE_PROTECT: for good"
                         : "TMP_WRITE_PROTECT");
        return;
    }
    session::write_target target = start.target;
    target.stop_asked = interrupt_requested;

    store::write_opened opened =
        store::write_store::open(name, session::identity_of(card), MMCREAD_VERSION);
    if (!opened.store) {
        print_refusal(s.out, opened, name, card);
        return;
    }
    store::write_store& store = *opened.store;
    const store::rescue_map& areas = store.areas();
    if (store.finished()) {
        std::fprintf(s.out,
                     "\"%s\" is written on this card already: \"%s\" says the write is finished. "
                     "Nothing written.\n",
                     name, store.map_path().c_str());
        print_failed(s.out, areas);
        return;
    }

    std::fputs("It would write over what the card holds now. ", s.out);
    print_partitions(s.out, command.table());
    if (blocks < card.capacity_blocks) {
        std::fprintf(s.out,
                     "The image is %llu blocks, the card %llu: blocks %llu to %llu are left as "
                     "they are.\n",
                     static_cast<unsigned long long>(blocks),
                     static_cast<unsigned long long>(card.capacity_blocks),
                     static_cast<unsigned long long>(blocks),
                     static_cast<unsigned long long>(card.capacity_blocks - 1));
    }
    if (!store.created()) {
        std::fprintf(s.out, "Going on from \"%s\": %llu of %llu blocks written, %llu failed.\n",
                     store.map_path().c_str(),
                     static_cast<unsigned long long>(areas.blocks_with(area_status::copied)),
                     static_cast<unsigned long long>(blocks),
                     static_cast<unsigned long long>(areas.blocks_with(area_status::bad)));
    }
    std::fprintf(s.out, "Type %s to write over it: ", YES);
    std::fflush(s.out);
    if (!answered_yes(s.in)) {
        std::fputs("Nothing written.\n", s.out);
        return;
    }
    // What was read of the card no longer holds once a block of it is written.
    s.files.forget();
    const store::save_result first_save = store.save();
    if (first_save.status != store::save_status::saved) {
        print_save_failure(s.out, store, first_save);
        std::fputs("Nothing written.\n", s.out);
        return;
    }

    progress_line line(s.out, "writing", blocks);
    write_run r;
    r.out = s.out;
    r.store = &store;
    r.line = &line;
    r.settled_at_start = r.settled();
    session::image_write job;
    job.target = &target;
    job.store = &store;
    job.listener = &r;

    interrupt_catch_begin();
    const std::optional<image_write_stop> why = session::write_image(job);
    interrupt_catch_end();
    line.show(r.settled(), r.settled() - r.settled_at_start, true);
    line.end_line();

    const std::uint64_t next = areas.current_block;
    if (!why) {
        std::fprintf(s.out, "\"%s\" is on the card: %llu blocks%s.\n", name,
                     static_cast<unsigned long long>(blocks),
                     areas.blocks_with(area_status::bad) > 0 ? ", but for the failed blocks" : "");
    } else {
        switch (*why) {
        case image_write_stop::interrupted:
            std::fprintf(s.out, "Interrupted before block %llu.",
                         static_cast<unsigned long long>(next));
            break;
        case image_write_stop::card_gone:
            std::fprintf(s.out,
                         "%d commands in a row got no answer from the card: the card is taken as "
                         "gone and the write stopped before block %llu.",
                         session::GONE_AFTER_SILENT_READS, static_cast<unsigned long long>(next));
            break;
        case image_write_stop::card_stuck:
            std::fprintf(s.out,
                         "The card stayed busy past the time it is allowed: it is taken as stuck "
                         "and the write stopped before block %llu.",
                         static_cast<unsigned long long>(next));
            break;
        case image_write_stop::image_unreadable:
            std::fprintf(s.out, "Cannot read image file \"%s\": %s. Stopped before block %llu.",
                         name, std::strerror(job.image_error),
                         static_cast<unsigned long long>(next));
            break;
        case image_write_stop::map_failed:
            print_save_failure(s.out, store, job.save_failure);
            std::fprintf(s.out, "Stopped: \"%s\" keeps what it said at its last save.",
                         store.map_path().c_str());
            break;
        }
        std::fprintf(s.out, " To go on where it stopped: write %s\n", name);
    }
    std::fprintf(s.out,
                 "Blocks written and read back equal in this run: %llu; erased: %llu (%llu of "
                 "them read back as zeros); failed: %llu. In ",
                 static_cast<unsigned long long>(job.written),
                 static_cast<unsigned long long>(job.erased),
                 static_cast<unsigned long long>(job.erase_checked),
                 static_cast<unsigned long long>(job.failed.size()));
    print_seconds(s.out, line.seconds());
    std::fputs(".\n", s.out);
    std::fprintf(s.out, "Blocks of the image written: %llu of %llu; failed: %llu; not yet: %llu.\n",
                 static_cast<unsigned long long>(areas.blocks_with(area_status::copied)),
                 static_cast<unsigned long long>(blocks),
                 static_cast<unsigned long long>(areas.blocks_with(area_status::bad)),
                 static_cast<unsigned long long>(areas.blocks_with(area_status::untried)));
    print_failed(s.out, areas);
}
