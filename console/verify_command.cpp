#include <cerrno>
#include <cstring>
#include <memory>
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

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using image_file = std::unique_ptr<std::FILE, file_closer>;

// The image opened for reading and its length in bytes; nothing, with the reason printed, for a
// name that is no regular file or block device, one that cannot be read, an empty one.
image_file open_image(std::FILE* out, const char* name, std::uint64_t* bytes) {
    const opened_file opened = open_named_file(name, "rb");
    image_file image(opened.stream);
    if (!image) {
        std::fprintf(out, "Cannot read image file \"%s\": %s\n", name,
                     not_opened_words(opened).c_str());
        return nullptr;
    }
    const int size_error = stream_size(image.get(), bytes);
    if (size_error != 0 || *bytes == 0) {
        std::fprintf(out, "Cannot read image file \"%s\": %s\n", name,
                     size_error != 0 ? std::strerror(size_error) : "it is empty");
        return nullptr;
    }
    return image;
}

// The card compared with the image from block 0, its progress shown; Ctrl-C taken as a stop.
session::verify_result compare(std::FILE* out, std::FILE* image, std::uint64_t image_bytes,
                               const session::write_target& target, std::uint64_t blocks) {
    progress_line line(out, "comparing", blocks);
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
    const session::verify_result result =
        session::verify_card(target, image_bytes, read_image, [&](std::uint64_t done) {
            line.show(done, done);
            watch_output(out);
        });
    interrupt_catch_end();
    line.show(result.done, result.done, true);
    line.end_line();
    return result;
}

// How the compare ended, and what it found.
void print_compare_summary(std::FILE* out, const char* name, std::uint64_t blocks,
                           const session::verify_result& result) {
    if (result.image_error != 0) {
        std::fprintf(out, "Cannot read image file \"%s\": %s. Stopped at block %llu.\n", name,
                     std::strerror(result.image_error),
                     static_cast<unsigned long long>(result.done));
    } else if (result.stop == session::write_stop::interrupted) {
        std::fprintf(out, "Interrupted at block %llu.\n",
                     static_cast<unsigned long long>(result.done));
    } else if (result.stop == session::write_stop::card_gone) {
        std::fprintf(out,
                     "%d reads in a row got no answer from the card: the card is taken as gone "
                     "and the compare stopped at block %llu.\n",
                     session::GONE_AFTER_SILENT_READS,
                     static_cast<unsigned long long>(result.done));
    }
    std::fprintf(out, "Blocks compared: %llu of %llu; equal: %llu.\n",
                 static_cast<unsigned long long>(result.done),
                 static_cast<unsigned long long>(blocks),
                 static_cast<unsigned long long>(result.equal));
    print_ranges(out, "Blocks that differ", result.differ);
    print_ranges(out, "Blocks unreadable", result.unreadable);
    if (result.done == blocks && result.equal == blocks) {
        std::fprintf(out, "The card holds \"%s\": every block of it is equal.\n", name);
    }
}

}  // namespace

void command_verify(console_state& s, const char* name) {
    if (*name == '\0') {
        std::fputs("verify needs a file name: verify NAME\n", s.out);
        return;
    }
    std::uint64_t image_bytes = 0;
    const image_file image = open_image(s.out, name, &image_bytes);
    if (!image) {
        return;
    }
    s.card_known = false;
    card_command command(s, session::card_purpose::verify, "nothing compared", print_card_named);
    if (!command.ok()) {
        return;
    }
    const std::uint64_t blocks = store::image_blocks(image_bytes);
    if (blocks > s.card.capacity_blocks) {
        std::fprintf(s.out,
                     "Image file \"%s\" is larger than the card: %llu bytes, the card %llu.\n",
                     name, static_cast<unsigned long long>(image_bytes),
                     static_cast<unsigned long long>(s.card.capacity_blocks * BLOCK_BYTES));
        return;
    }
    session::write_target target = command.card().target();
    target.stop_asked = interrupt_requested;
    print_compare_summary(s.out, name, blocks,
                          compare(s.out, image.get(), image_bytes, target, blocks));
}
