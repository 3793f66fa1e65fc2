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
#include "console/question.h"
#include "console/units.h"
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
        line->end_line();
        std::fprintf(out, "%s.\n", session::sentence(session::failed_block_text(b)).c_str());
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

// Why the write map of another image is not gone on from: the write starts again from block 0.
void print_image_changed(std::FILE* out, const store::write_opened& o, const char* name) {
    if (!o.map_image->content) {
        std::fprintf(out,
                     "\"%s.write.map\" does not say what \"%s\" held when it was made (an "
                     "earlier version made it, without the image's SHA-256), so the write cannot "
                     "go on from it: it starts again from block 0.\n",
                     name, name);
        return;
    }
    std::fprintf(out,
                 "\"%s\" is not the image \"%s.write.map\" was made of: that was %llu bytes, "
                 "SHA-256 %s; this is %llu bytes, SHA-256 %s. The write starts again from block "
                 "0.\n",
                 name, name, static_cast<unsigned long long>(o.map_image->bytes),
                 store::sha256_text(*o.map_image->content).c_str(),
                 static_cast<unsigned long long>(o.image.bytes),
                 o.image.content ? store::sha256_text(*o.image.content).c_str() : "unknown");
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
        // Said before the write starts afresh, never as a refusal.
        print_image_changed(out, o, name);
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

// The image's length in bytes, or nothing with the reason printed: a name that is no regular
// file or block device, one that cannot be read, an empty one.
std::optional<std::uint64_t> image_length(std::FILE* out, const char* name) {
    const opened_file image = open_named_file(name, "rb");
    if (image.stream == nullptr) {
        std::fprintf(out, "Cannot read image file \"%s\": %s. Nothing written.\n", name,
                     not_opened_words(image).c_str());
        return std::nullopt;
    }
    std::uint64_t bytes = 0;
    const int size_error = stream_size(image.stream, &bytes);
    std::fclose(image.stream);
    if (size_error != 0) {
        std::fprintf(out, "Cannot read image file \"%s\": %s. Nothing written.\n", name,
                     std::strerror(size_error));
        return std::nullopt;
    }
    if (bytes == 0) {
        std::fprintf(out, "Image file \"%s\" is empty. Nothing written.\n", name);
        return std::nullopt;
    }
    return bytes;
}

// The write map of name onto card, started afresh when it is of other bytes; nothing, with the
// reason printed, when it is refused or says the write is finished.
std::unique_ptr<store::write_store> open_write_map(std::FILE* out, const char* name,
                                                   const card_info& card) {
    store::write_opened opened =
        store::write_store::open(name, session::identity_of(card), MMCREAD_VERSION);
    if (opened.status == write_open_status::other_image) {
        // What the map says written is of other bytes: nothing of it holds for this image.
        print_image_changed(out, opened, name);
        opened = store::write_store::open(name, session::identity_of(card), MMCREAD_VERSION,
                                          store::write_start::afresh);
    }
    if (!opened.store) {
        print_refusal(out, opened, name, card);
        return nullptr;
    }
    const store::rescue_map& areas = opened.store->areas();
    // A block that failed in an earlier run is tried again.
    if (opened.store->finished() && areas.blocks_with(area_status::bad) == 0) {
        std::fprintf(out,
                     "\"%s\" is written on this card already: \"%s\" says the write is finished. "
                     "Nothing written.\n",
                     name, opened.store->map_path().c_str());
        print_failed(out, areas);
        return nullptr;
    }
    return std::move(opened.store);
}

// What the write would put over, and on a resume whether the card is still the one the map
// knows; then the question. True when it is answered yes.
bool asked_to_write(console_state& s, card_command& command, store::write_store& store,
                    const session::write_target& target, std::uint64_t blocks) {
    const card_info& card = target.card;
    const store::rescue_map& areas = store.areas();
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
        interrupt_catch_begin();
        const session::resume_check same = session::check_resume(target, store);
        interrupt_catch_end();
        if (!session::resume_passed(same)) {
            std::fprintf(s.out, "%s\n", session::resume_check_text(same).c_str());
        }
        if (same.stop || same.image_error != 0) {
            std::fputs("Nothing written.\n", s.out);
            return false;
        }
        std::fprintf(s.out, "Going on from \"%s\": %llu of %llu blocks written, %llu failed.\n",
                     store.map_path().c_str(),
                     static_cast<unsigned long long>(areas.blocks_with(area_status::copied)),
                     static_cast<unsigned long long>(blocks),
                     static_cast<unsigned long long>(areas.blocks_with(area_status::bad)));
    }
    std::fputs("Type yes to write over it: ", s.out);
    if (read_answer(s.in, s.out) != answer::yes) {
        std::fputs("Nothing written.\n", s.out);
        return false;
    }
    return true;
}

// The outcome of one run of the write, for its summary.
struct write_outcome {
    std::optional<image_write_stop> why;  // none: every block of the image settled
    session::image_write job;
    store::write_store* store = nullptr;
    double seconds = 0;
};

// The write itself, from where the map says on, its progress shown; Ctrl-C taken as a stop.
write_outcome run_write(std::FILE* out, store::write_store& store,
                        const session::write_target& target, std::uint64_t blocks) {
    progress_line line(out, "writing", blocks);
    write_run r;
    r.out = out;
    r.store = &store;
    r.line = &line;
    r.settled_at_start = r.settled();
    write_outcome o;
    o.store = &store;
    o.job.target = &target;
    o.job.store = &store;
    o.job.listener = &r;
    interrupt_catch_begin();
    o.why = session::write_image(o.job);
    interrupt_catch_end();
    line.show(r.settled(), r.settled() - r.settled_at_start, true);
    line.end_line();
    o.seconds = line.seconds();
    return o;
}

// How the write ended, what this run did, and what the map says of the whole image.
void print_write_summary(std::FILE* out, const char* name, const card_info& card,
                         std::uint64_t blocks, const write_outcome& run) {
    const store::rescue_map& areas = run.store->areas();
    const std::optional<image_write_stop>& why = run.why;
    const std::uint64_t next = areas.current_block;
    if (!why) {
        std::fprintf(out, "\"%s\" is on the card: %llu blocks%s.\n", name,
                     static_cast<unsigned long long>(blocks),
                     areas.blocks_with(area_status::bad) > 0 ? ", but for the failed blocks" : "");
    } else {
        switch (*why) {
        case image_write_stop::interrupted:
            std::fprintf(out, "Interrupted before block %llu.",
                         static_cast<unsigned long long>(next));
            break;
        case image_write_stop::card_gone:
            std::fprintf(out,
                         "%d commands in a row got no answer from the card: the card is taken as "
                         "gone and the write stopped before block %llu.",
                         session::GONE_AFTER_SILENT_READS, static_cast<unsigned long long>(next));
            break;
        case image_write_stop::card_stuck:
            std::fprintf(out,
                         "The card stayed busy past the time it is allowed: it is taken as stuck "
                         "and the write stopped before block %llu.",
                         static_cast<unsigned long long>(next));
            break;
        case image_write_stop::image_unreadable:
            std::fprintf(out, "Cannot read image file \"%s\": %s. Stopped before block %llu.", name,
                         std::strerror(run.job.image_error), static_cast<unsigned long long>(next));
            break;
        case image_write_stop::stores_less:
            std::fprintf(out, "%s",
                         session::sample_check_text(run.job.sample, card.capacity_blocks).c_str());
            break;
        case image_write_stop::map_failed:
            print_save_failure(out, *run.store, run.job.save_failure);
            std::fprintf(out, "Stopped: \"%s\" keeps what it said at its last save.",
                         run.store->map_path().c_str());
            break;
        }
        if (*why == image_write_stop::stores_less) {
            std::fputc('\n', out);
        } else {
            std::fprintf(out, " To go on where it stopped: write %s\n", name);
        }
    }
    std::fprintf(out,
                 "Blocks written and read back equal in this run: %llu; erased: %llu (%llu of "
                 "them read back as zeros); failed: %llu. In ",
                 static_cast<unsigned long long>(run.job.written),
                 static_cast<unsigned long long>(run.job.erased),
                 static_cast<unsigned long long>(run.job.erase_checked),
                 static_cast<unsigned long long>(run.job.failed.size()));
    std::fputs(duration_text(run.seconds).c_str(), out);
    std::fputs(".\n", out);
    std::fprintf(out, "Blocks of the image written: %llu of %llu; failed: %llu; not yet: %llu.\n",
                 static_cast<unsigned long long>(areas.blocks_with(area_status::copied)),
                 static_cast<unsigned long long>(blocks),
                 static_cast<unsigned long long>(areas.blocks_with(area_status::bad)),
                 static_cast<unsigned long long>(areas.blocks_with(area_status::untried)));
    print_failed(out, areas);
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
    const std::optional<std::uint64_t> image_bytes = image_length(s.out, name);
    if (!image_bytes) {
        return;
    }
    // Another card may be in the socket now: identified afresh.
    s.card_known = false;
    card_command command(s, session::card_purpose::write, "nothing written", print_card_named);
    if (!command.ok()) {
        return;
    }
    const card_info card = s.card;
    const std::uint64_t blocks = store::image_blocks(*image_bytes);
    if (blocks > card.capacity_blocks) {
        std::fprintf(s.out,
                     "Image file \"%s\" is larger than the card: %llu bytes, the card %llu. "
                     "Nothing written.\n",
                     name, static_cast<unsigned long long>(*image_bytes),
                     static_cast<unsigned long long>(card.capacity_blocks * BLOCK_BYTES));
        return;
    }
    session::write_target target = command.card().target();
    target.stop_asked = interrupt_requested;
    const std::unique_ptr<store::write_store> store = open_write_map(s.out, name, card);
    if (!store || !asked_to_write(s, command, *store, target, blocks)) {
        return;
    }
    // What was read of the card no longer holds once a block of it is written.
    s.files.forget();
    const store::save_result first_save = store->save();
    if (first_save.status != store::save_status::saved) {
        print_save_failure(s.out, *store, first_save);
        std::fputs("Nothing written.\n", s.out);
        return;
    }
    print_write_summary(s.out, name, card, blocks, run_write(s.out, *store, target, blocks));
}
