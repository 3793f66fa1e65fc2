/*
 * Turns what the card layer returns into lines on the operator's stream. The card functions leave
 * their findings in plain results, and the functions here pick the sentence from those fields and
 * hand the caller a bool to branch on. That bool is not uniform: true means success from init_card
 * and identify_card, but from blocks_refused it means the caller must give up.
 */
#include "console/card_messages.h"

#include <string>

#include "card/identify.h"
#include "card/init.h"
#include "session/card_session.h"
#include "session/reasons.h"

namespace {

// card_init hands out back untyped, so the cast holds only while init_card passes a FILE* along
// with this callback.
void print_attempt(void* out) {
    std::fputs("Sending Command 1\n", static_cast<std::FILE*>(out));
}

}  // namespace

bool init_card(std::FILE* out, init_result* result) {
    const init_result r = card_init(print_attempt, out);
    // Copied before the outcome is judged, so a failed init fills it too, which print_init_hint
    // relies on.
    if (result != nullptr) {
        *result = r;
    }
    if (r.ready) {
        std::fputs("RESPONSE WAS GOOD\n", out);
        std::fputs("MMC INITIALIZED AND SET TO SPI MODE PROPERLY.\n", out);
        return true;
    }
    // Without a reset no summary line follows the attempt lines.
    if (!r.took_reset) {
        return false;
    }
    if (r.r1 == R1_IDLE) {
        std::fprintf(out, "Card did not leave idle state after %u attempts.\n",
                     static_cast<unsigned>(r.attempts));
    } else {
        std::fprintf(out, "Card did not become ready (response 0x%02X).\n", r.r1);
    }
    return false;
}

bool blocks_refused(std::FILE* out, const card_info& card, const char* what_cannot) {
    switch (session::block_reads_refused(card)) {
    case session::blocks_refused::none:
        return false;
    case session::blocks_refused::no_capacity:
        std::fprintf(out, "The card does not say its capacity: %s.\n", what_cannot);
        return true;
    case session::blocks_refused::beyond_byte_addresses:
        break;
    }
    std::fprintf(out, "The card says it is larger than byte addresses reach (4 GiB): %s.\n",
                 what_cannot);
    return true;
}

void print_init_hint(std::FILE* out, const init_result& result) {
    // FILLER is ruled out before the byte is read as flags, so its bits cannot pass for a refusal.
    if (result.ready || result.refused == FILLER || (result.refused & R1_ILLEGAL_COMMAND) == 0) {
        return;
    }
    std::fprintf(out,
                 "The card refused %s as an illegal command (0x%02X), as SD cards of version 2 "
                 "and SDHC cards do: info, dump and image read it.\n",
                 command_name(CMD_SEND_OP_COND), result.refused);
}

void print_data_in(std::FILE* out, const line_watch& line) {
    const std::string text = session::data_in_text(line);
    if (!text.empty()) {
        std::fprintf(out, "%s\n", text.c_str());
    }
}

bool identify_card(card_info* info, std::FILE* out) {
    const identify_result identified = card_identify(info);
    if (card_ok(identified.result)) {
        return true;
    }
    std::fprintf(out, "%s\n", session::identify_failure_text(identified).c_str());
    return false;
}
