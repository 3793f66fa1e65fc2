#include <cerrno>
#include <cstring>
#include <vector>

#include "card/protocol.h"
#include "console/card_files.h"
#include "console/image_file_messages.h"
#include "console/write_commands.h"
#include "console/write_progress.h"
#include "platform/os.h"
#include "session/checked_writes.h"

namespace {

// Ranges named in the summary; beyond that, a count.
constexpr std::size_t SUMMARY_RANGES = 10;

void print_ranges(std::FILE* out, const char* what,
                  const std::vector<session::compared_range>& ranges) {
    if (ranges.empty()) {
        std::fprintf(out, "%s: none.\n", what);
        return;
    }
    std::uint64_t blocks = 0;
    for (const session::compared_range& r : ranges) {
        blocks += r.count;
    }
    std::fprintf(out, "%s (%llu block%s): ", what, static_cast<unsigned long long>(blocks),
                 blocks == 1 ? "" : "s");
    for (std::size_t i = 0; i < ranges.size() && i < SUMMARY_RANGES; ++i) {
        const session::compared_range& r = ranges[i];
        std::fprintf(out, "%s%llu", i > 0 ? ", " : "", static_cast<unsigned long long>(r.first));
        if (r.count > 1) {
            std::fprintf(out, "-%llu", static_cast<unsigned long long>(r.first + r.count - 1));
        }
    }
    if (ranges.size() > SUMMARY_RANGES) {
        std::fprintf(out, " and %llu more ranges",
                     static_cast<unsigned long long>(ranges.size() - SUMMARY_RANGES));
    }
    std::fputs(".\n", out);
}

}  // namespace

void command_verify(console_state& s, const char* name) {
    if (*name == '\0') {
        std::fputs("verify needs a file name: verify NAME\n", s.out);
        return;
    }
    const opened_file opened = open_named_file(name, "rb");
    std::FILE* const image = opened.stream;
    if (image == nullptr) {
        std::fprintf(s.out, "Cannot read image file \"%s\": %s\n", name,
                     not_opened_words(opened).c_str());
        return;
    }
    std::uint64_t image_bytes = 0;
    const int size_error = stream_size(image, &image_bytes);
    if (size_error != 0 || image_bytes == 0) {
        std::fprintf(s.out, "Cannot read image file \"%s\": %s\n", name,
                     size_error != 0 ? std::strerror(size_error) : "it is empty");
        std::fclose(image);
        return;
    }
    s.card_known = false;
    {
        files_command command(s, session::card_purpose::verify, "nothing compared",
                              print_card_named);
        if (!command.ok()) {
            std::fclose(image);
            return;
        }
        const std::uint64_t blocks = store::image_blocks(image_bytes);
        if (blocks > s.card.capacity_blocks) {
            std::fprintf(s.out,
                         "Image file \"%s\" is larger than the card: %llu bytes, the card %llu.\n",
                         name, static_cast<unsigned long long>(image_bytes),
                         static_cast<unsigned long long>(s.card.capacity_blocks * BLOCK_BYTES));
            std::fclose(image);
            return;
        }
        session::write_target target = command.card().target();
        target.stop_asked = interrupt_requested;
        progress_line line(s.out, "comparing", blocks);
        const auto read_image = [&](std::uint64_t first, std::uint64_t count, std::uint8_t* data) {
            const std::size_t bytes = static_cast<std::size_t>(count * BLOCK_BYTES);
            std::memset(data, 0, bytes);
            const std::uint64_t begin = first * BLOCK_BYTES;
            const std::uint64_t there = image_bytes - begin;
            const std::size_t want = there < bytes ? static_cast<std::size_t>(there) : bytes;
            const int error = seek_to(image, begin);
            if (error != 0) {
                return error;
            }
            return std::fread(data, 1, want, image) == want ? 0 : (errno != 0 ? errno : EIO);
        };
        interrupt_catch_begin();
        const session::verify_result out =
            session::verify_card(target, image_bytes, read_image, [&](std::uint64_t done) {
                line.show(done, done);
                watch_output(s.out);
            });
        interrupt_catch_end();
        line.show(out.done, out.done, true);
        line.end_line();
        if (out.image_error != 0) {
            std::fprintf(s.out, "Cannot read image file \"%s\": %s. Stopped at block %llu.\n", name,
                         std::strerror(out.image_error), static_cast<unsigned long long>(out.done));
        } else if (out.stop == session::write_stop::interrupted) {
            std::fprintf(s.out, "Interrupted at block %llu.\n",
                         static_cast<unsigned long long>(out.done));
        } else if (out.stop == session::write_stop::card_gone) {
            std::fprintf(s.out,
                         "%d reads in a row got no answer from the card: the card is taken as "
                         "gone and the compare stopped at block %llu.\n",
                         session::GONE_AFTER_SILENT_READS,
                         static_cast<unsigned long long>(out.done));
        }
        std::fprintf(s.out, "Blocks compared: %llu of %llu; equal: %llu.\n",
                     static_cast<unsigned long long>(out.done),
                     static_cast<unsigned long long>(blocks),
                     static_cast<unsigned long long>(out.equal));
        print_ranges(s.out, "Blocks that differ", out.differ);
        print_ranges(s.out, "Blocks unreadable", out.unreadable);
        if (out.done == blocks && out.equal == blocks) {
            std::fprintf(s.out, "The card holds \"%s\": every block of it is equal.\n", name);
        }
    }
    std::fclose(image);
}
