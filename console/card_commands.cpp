#include "console/card_commands.h"

#include <cerrno>
#include <cstring>

#include "card/protocol.h"
#include "card/reads.h"
#include "card/responses.h"
#include "console/card_messages.h"
#include "console/image_file_messages.h"
#include "console/numbers.h"
#include "platform/os.h"

namespace {

// The "š" is the single byte 0x9A (Windows-1250), on every platform.
const char READ_FAILED[] = "Gre\x9A"
                           "ka!\n";

constexpr auto ADDRESSABLE_BLOCKS = static_cast<std::int32_t>(BYTE_ADDRESSED_BLOCKS);

// read and file send byte addresses: a card known to take block numbers would give them blocks 0,
// 512, 1024, ... True, with the refusal printed, for such a card; a card the console does not
// know is read as always.
bool refused_on_block_addressing(console_state& s, const char* command) {
    if (!s.card_known || !s.card.block_addressing) {
        return false;
    }
    std::fprintf(s.out,
                 "The card is block addressed (%s): %s sends byte addresses, which it takes as "
                 "block numbers: nothing read. Use dump N for block N, image NAME for the whole "
                 "card.\n",
                 card_type_name(s.card.type), command);
    return true;
}

}  // namespace

std::int32_t blocks_within_reach(std::int32_t count) {
    return count > ADDRESSABLE_BLOCKS ? ADDRESSABLE_BLOCKS : count;
}

void command_init(console_state& s) {
    s.card_known = false;
    // Another card may be in the socket now: what was read of the last one no longer holds.
    s.files.forget();
    init_result result{};
    const bool ok = init_card(s.out, &result);
    std::fprintf(s.out, "Uspjeh: %d\n", ok ? 1 : 0);
    print_init_hint(s.out, result);
}

// Polls without touching chip select or sending a command first.
void command_resp(console_state& s) {
    std::fprintf(s.out, "response: 0x%02X\n", wait_response());
}

void command_read(console_state& s) {
    if (refused_on_block_addressing(s, "read")) {
        return;
    }
    if (!read_block(s.dump_buffer, 0, BLOCK_BYTES)) {
        std::fputs(READ_FAILED, s.out);
        return;
    }
    // One write for the whole line: on a console stdout is unbuffered.
    static const char digits[] = "0123456789ABCDEF";
    char line[BLOCK_BYTES * 2 + 2];
    for (std::uint32_t i = 0; i < BLOCK_BYTES; ++i) {
        line[2 * i] = digits[s.dump_buffer[i] >> 4];
        line[2 * i + 1] = digits[s.dump_buffer[i] & 0x0F];
    }
    line[BLOCK_BYTES * 2] = '\n';
    line[BLOCK_BYTES * 2 + 1] = '\0';
    std::fputs(line, s.out);
}

void command_file(console_state& s, const char* path) {
    std::fputs("Koliko blokova? ", s.out);
    // The count is read first, whatever becomes of the file, so the reply never runs as a command.
    read_count(s.in, &s.block_count);

    if (refused_on_block_addressing(s, "file")) {
        std::fputs("Done!\n", s.out);
        return;
    }
    // Opening it for writing would already truncate it: asked before the open.
    if (refused_as_served_image(s, path)) {
        std::fputs("Done!\n", s.out);
        return;
    }
    // Whatever the system opens for writing, a device included; never a wait for a FIFO's reader.
    const opened_file opened = open_named_file(path, "wb", files_taken::any);
    std::FILE* const image = opened.stream;
    if (image == nullptr) {
        print_image_file_fault(s.out, image_file_fault::not_created, path,
                               not_opened_words(opened));
        std::fputs("Done!\n", s.out);
        return;
    }

    // Announced before the first block, so a long copy does not end in a surprise.
    const std::int32_t blocks_to_read = blocks_within_reach(s.block_count);
    if (blocks_to_read < s.block_count) {
        std::fprintf(s.out,
                     "Byte addressing reaches only the first %d blocks (4 GiB): block %d and on "
                     "will not be read.\n",
                     blocks_to_read, blocks_to_read + 1);
    }

    bool write_failed = false;
    for (std::int32_t i = 0; i < blocks_to_read; ++i) {
        std::fprintf(s.out, "Reading block %d/%d...\n", i + 1, s.block_count);
        std::uint32_t address = 0;
        if (!block_argument(false, static_cast<std::uint64_t>(i), &address)) {
            break;  // not reached: blocks_to_read are within reach
        }
        if (!read_block(s.capture_buffer, address, BLOCK_BYTES)) {
            std::fputs(READ_FAILED, s.out);
            break;
        }
        // Flushed block by block so a full disk is seen at the block that did not fit.
        if (std::fwrite(s.capture_buffer, 1, BLOCK_BYTES, image) != BLOCK_BYTES ||
            std::fflush(image) != 0) {
            print_image_file_fault(s.out, image_file_fault::not_written, path, errno);
            write_failed = true;
            break;
        }
        // The block just written went into a file that no longer exists: it is not counted.
        if (!image_file_still_linked(image)) {
            std::fprintf(
                s.out, "Image file \"%s\" was removed during the copy: stopped after %d blocks.\n",
                path, i);
            break;
        }
    }
    // After a failed write the close fails for the same reason: one message is enough.
    if (std::fclose(image) != 0 && !write_failed) {
        print_image_file_fault(s.out, image_file_fault::not_closed, path, errno);
    }
    std::fputs("Done!\n", s.out);
}
