#include "console/dump_command.h"

#include <cinttypes>
#include <cstring>
#include <string_view>

#include "card/block_read.h"
#include "card/command.h"
#include "card/crc_option.h"
#include "card/frame.h"
#include "console/hexdump.h"
#include "console/numbers.h"

namespace {

enum class parse_outcome { ok, missing, malformed };

// The block number after "dump": blanks, decimal digits, blanks; nothing else, no sign, and a
// value that fits 64 bits.
parse_outcome parse_block_number(const char* text, std::uint64_t* block) {
    if (*text == '\0') {
        return parse_outcome::missing;
    }
    if (*text != ' ') {
        return parse_outcome::malformed;
    }
    while (*text == ' ') {
        ++text;
    }
    if (*text == '\0') {
        return parse_outcome::missing;
    }
    // Stops at the last character that is not a blank: there is one.
    const char* end = text + std::strlen(text);
    while (end[-1] == ' ') {
        --end;
    }
    const std::string_view number(text, static_cast<std::size_t>(end - text));
    return parse_u64(number, block) ? parse_outcome::ok : parse_outcome::malformed;
}

}  // namespace

void command_dump(session& s, const char* argument) {
    std::uint64_t block = 0;
    switch (parse_block_number(argument, &block)) {
    case parse_outcome::ok:
        break;
    case parse_outcome::missing:
        std::fputs("dump needs a block number: dump N, N decimal from 0.\n", s.out);
        return;
    case parse_outcome::malformed:
        std::fprintf(s.out, "Not a block number: \"%s\" (dump N, N decimal from 0).\n", argument);
        return;
    }

    if (!s.card_known) {
        if (!card_identify(&s.card, s.out)) {
            return;
        }
        s.card_known = true;
    }
    if (s.card.capacity_blocks == 0) {
        std::fputs("The card's capacity is not known (an MMC of more than 2 GB gives it only in "
                   "EXT_CSD): nothing read.\n",
                   s.out);
        return;
    }
    if (block >= s.card.capacity_blocks) {
        std::fprintf(s.out,
                     "Block %" PRIu64 " is past the end of the card (%" PRIu64
                     " blocks, 0 to %" PRIu64 "): nothing read.\n",
                     block, s.card.capacity_blocks, s.card.capacity_blocks - 1);
        return;
    }

    // With the card's CRC checking off its checksums may be anything; on, they are real.
    char meaning[96];
    const std::uint8_t on = card_crc_checking(true);
    if (on != R1_READY) {
        describe_r1(on, meaning, sizeof meaning);
        std::fprintf(s.out,
                     "Block %" PRIu64 " not read: the card did not turn CRC checking on "
                     "(CRC_ON_OFF, CMD59, answer 0x%02X: %s).\n",
                     block, on, meaning);
        return;
    }
    const block_result result = card_read_block(s.card, block, s.dump_buffer);
    const std::uint8_t off = card_crc_checking(false);

    if (result.status == block_status::ok) {
        print_hexdump(s.out, s.dump_buffer, CARD_BLOCK_BYTES, block * CARD_BLOCK_BYTES);
    } else {
        char reason[200];
        describe_block_result(result, reason, sizeof reason);
        std::fprintf(s.out, "Block %" PRIu64 " not read: %s.\n", block, reason);
        char line[160];
        describe_data_in(result.line, line, sizeof line);
        if (line[0] != '\0') {
            std::fprintf(s.out, "%s\n", line);
        }
    }
    if (off != R1_READY) {
        describe_r1(off, meaning, sizeof meaning);
        std::fprintf(s.out,
                     "The card did not turn CRC checking off again (CRC_ON_OFF, CMD59, answer "
                     "0x%02X: %s); read and file need it off: run init first.\n",
                     off, meaning);
        s.card_known = false;
    }
}
