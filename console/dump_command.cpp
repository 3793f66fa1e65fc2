#include "console/dump_command.h"

#include <cinttypes>
#include <cstring>
#include <string_view>

#include "card/protocol.h"
#include "card/reads.h"
#include "console/card_messages.h"
#include "console/hexdump.h"
#include "console/numbers.h"
#include "session/open_card.h"
#include "session/reasons.h"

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

void command_dump(console_state& s, const char* argument) {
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
        if (!identify_card(&s.card, s.out)) {
            return;
        }
        s.card_known = true;
    }
    if (block >= s.card.capacity_blocks) {
        std::fprintf(s.out,
                     "Block %" PRIu64 " is past the end of the card (%" PRIu64
                     " blocks, 0 to %" PRIu64 "): nothing read.\n",
                     block, s.card.capacity_blocks, s.card.capacity_blocks - 1);
        return;
    }

    // With the card's CRC checking off its checksums may be anything; on, they are real.
    session::door_options options;
    options.known = &s.card;
    session::opening door = session::open_card_for(session::card_purpose::block_dump, options);
    if (!door) {
        std::fprintf(s.out, "Block %" PRIu64 " not read: %s.\n", block,
                     session::fault_text(door.refused).c_str());
        return;
    }
    card_bus bus = line_bus();
    const card_result result =
        read_single_block(bus, s.card.block_addressing, block, s.dump_buffer);
    const session::card_fault closed = door.card->close();

    if (card_ok(result)) {
        print_hexdump(s.out, s.dump_buffer, BLOCK_BYTES, block * BLOCK_BYTES);
    } else {
        char reason[200];
        describe_card_result(result, reason, sizeof reason);
        std::fprintf(s.out, "Block %" PRIu64 " not read: %s.\n", block, reason);
        print_data_in(s.out, result.line);
    }
    if (!session::fault_none(closed)) {
        print_closing(s.out, closed);
        s.card_known = false;
    }
}
