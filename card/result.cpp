#include "card/result.h"

#include <cstddef>
#include <cstdio>

#include "card/protocol.h"
#include "link/lines.h"
#include "link/wiring.h"

namespace {

// Where to look when the card may be wired otherwise.
constexpr const char* OTHER_WIRINGS =
    "--wiring detect tries every known wiring, --wiring list shows them.";

// The names of the bits set in bits, bit 0 first, joined by ", " (cut short to fit, always
// terminated); names[i] names bit i, for count bits.
void describe_bits(std::uint8_t bits, const char* const* names, int count, char* text, int size) {
    // With no bit set, this terminator is all that gets written.
    text[0] = '\0';
    std::size_t used = 0;
    for (int bit = 0; bit < count; ++bit) {
        if ((bits >> bit) & 1) {
            // The separator goes before every name but the first: 0x0C with the R1 names gives
            // "illegal command, CRC error".
            const int n = std::snprintf(text + used, static_cast<std::size_t>(size) - used, "%s%s",
                                        used == 0 ? "" : ", ", names[bit]);
            // snprintf returns the length it wanted, not what fitted. For 0x0C and a size of 20,
            // used is 15 and n is 11, so the text ends as "illegal command, CR". Going on would
            // push used past size, and the unsigned subtraction above would wrap to a huge room.
            if (n < 0 || used + static_cast<std::size_t>(n) >= static_cast<std::size_t>(size)) {
                return;  // truncated, still terminated
            }
            used += static_cast<std::size_t>(n);
        }
    }
}

}  // namespace

void describe_r1(std::uint8_t r1, char* text, int size) {
    if (size <= 0) {
        return;
    }
    // Tested before the bits are named, since a silent line reads 0xFF and would otherwise list
    // every error.
    if (r1 & R1_NO_ANSWER) {
        std::snprintf(text, static_cast<std::size_t>(size), "no answer");
        return;
    }
    // Without this case 0x00 would come out of describe_bits as empty text.
    if (r1 == R1_READY) {
        std::snprintf(text, static_cast<std::size_t>(size), "no error");
        return;
    }
    static const char* const names[7] = {
        "in idle state",        "erase reset",   "illegal command", "CRC error",
        "erase sequence error", "address error", "parameter error",
    };
    describe_bits(r1, names, 7, text, size);
}

void describe_error_token(std::uint8_t token, char* text, int size) {
    if (size <= 0) {
        return;
    }
    static const char* const names[5] = {"error", "CC error", "card ECC failed", "out of range",
                                         "card locked"};
    // Bits 5 to 7 are not named, and a token with none of the low five set gives empty text.
    describe_bits(token, names, 5, text, size);
}

void describe_data_in(const line_watch& watch, char* text, int size) {
    if (size <= 0) {
        return;
    }
    const auto n = static_cast<std::size_t>(size);
    const wiring& wired = link_wiring();
    if (watch.any_or == 0x00) {
        // A card's DO idles high and the pull-up holds it high without a card: low all through
        // means nothing drives it at all.
        std::snprintf(text, n,
                      "Data in stayed low all through: a power or wiring fault (card power, "
                      "pin %d %s to the card's DO), as wired (%s): %s",
                      status_pin(wired.miso), status_line_name(wired.miso), wired.name,
                      OTHER_WIRINGS);
    } else if (watch.all_and == 0xFF) {
        std::snprintf(text, n,
                      "Data in stayed high all through: no card, or chip select (pin %d) or clock "
                      "(pin %d) not reaching it, as wired (%s): %s",
                      data_pin(wired.cs), data_pin(wired.sck), wired.name, OTHER_WIRINGS);
    } else {
        text[0] = '\0';
    }
}

void describe_card_result(const card_result& result, char* text, int size) {
    if (size <= 0) {
        return;
    }
    const auto n = static_cast<std::size_t>(size);
    const char* name = command_name(result.command, result.application, result.mmc);
    const char* kind = result.application ? "ACMD" : "CMD";
    char meaning[96];
    switch (result.status) {
    case card_status::ok:
        std::snprintf(text, n, "read");
        break;
    case card_status::no_response:
        std::snprintf(text, n, "no answer to %s (%s%u), last byte 0x%02X", name, kind,
                      static_cast<unsigned>(result.command), result.r1);
        break;
    case card_status::r1_error:
        describe_r1(result.r1, meaning, sizeof meaning);
        std::snprintf(text, n, "%s (%s%u) answered 0x%02X (%s)", name, kind,
                      static_cast<unsigned>(result.command), result.r1, meaning);
        break;
    case card_status::error_token:
        describe_error_token(result.token, meaning, sizeof meaning);
        std::snprintf(text, n, "error token 0x%02X (%s)", result.token, meaning);
        break;
    case card_status::token_timeout:
        std::snprintf(text, n, "no data token within %u bytes and %d ms",
                      static_cast<unsigned>(TOKEN_WAIT.polls),
                      static_cast<int>(TOKEN_WAIT.min_time.count()));
        break;
    case card_status::crc_mismatch:
        std::snprintf(text, n, "CRC16 mismatch: card sent 0x%04X, data gives 0x%04X",
                      result.crc_received, result.crc_computed);
        break;
    case card_status::out_of_range:
        std::snprintf(text, n, "beyond the 4 GiB that byte addressing reaches");
        break;
    case card_status::data_response:
        std::snprintf(text, n, "data response 0x%02X (%s)", result.token,
                      (result.token & 0x1F) == 0x0B   ? "CRC error"
                      : (result.token & 0x1F) == 0x0D ? "write error"
                                                      : "not a data response");
        break;
    case card_status::busy_timeout:
        std::snprintf(text, n, "still busy after %u polls", static_cast<unsigned>(result.detail));
        break;
    case card_status::stopped:
        std::snprintf(text, n, "stopped while the card was busy, after %u polls",
                      static_cast<unsigned>(result.detail));
        break;
    case card_status::bad_echo:
        std::snprintf(text, n, "echo 0x%08X, expected 0x%08X", static_cast<unsigned>(result.detail),
                      static_cast<unsigned>(IF_COND_ARGUMENT));
        break;
    case card_status::stayed_idle:
        std::snprintf(text, n, "still idle (0x01) after %u attempts",
                      static_cast<unsigned>(result.detail));
        break;
    case card_status::register_crc7:
        std::snprintf(text, n, "the register's own CRC7 is wrong");
        break;
    }
}
