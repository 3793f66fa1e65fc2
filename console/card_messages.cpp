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

void print_fault(std::FILE* out, const session::card_fault& fault, const char* consequence) {
    const std::string text = session::sentence(session::fault_text(fault));
    if (fault.kind == session::fault_kind::no_card || consequence == nullptr) {
        std::fprintf(out, "%s\n", text.c_str());
        return;
    }
    std::fprintf(out, "%s: %s.\n", text.c_str(), consequence);
}

bool identify_card(card_info* info, std::FILE* out) {
    const session::opening found = session::open_card_for(session::card_purpose::identify);
    if (!found) {
        print_fault(out, found.refused, nullptr);
        return false;
    }
    *info = found.card->card();
    return true;
}

void print_closing(std::FILE* out, const session::card_fault& closed) {
    if (!session::fault_none(closed)) {
        std::fprintf(out, "%s; read and file need it off: run init first.\n",
                     session::sentence(session::fault_text(closed)).c_str());
    }
}

bool closed_cleanly(std::FILE* out, session::open_card& card) {
    const session::card_fault closed = card.close();
    print_closing(out, closed);
    return session::fault_none(closed);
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
