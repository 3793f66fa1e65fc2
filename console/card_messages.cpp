#include "console/card_messages.h"

#include "card/identify.h"
#include "card/init.h"
#include "platform/port.h"

namespace {

void print_attempt(void* out) {
    std::fputs("Sending Command 1\n", static_cast<std::FILE*>(out));
}

}  // namespace

bool init_card(std::FILE* out) {
    const init_result r = card_init(print_attempt, out);
    if (r.ready) {
        std::fputs("RESPONSE WAS GOOD\n", out);
        std::fputs("MMC INITIALIZED AND SET TO SPI MODE PROPERLY.\n", out);
        return true;
    }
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

std::string data_in_text(const line_watch& line) {
    // Without a port the line levels are whatever an empty bus reads: they say nothing of a card
    // or its wiring.
    if (!port_answers()) {
        return "No port answers there (its data register does not hold what is written to it), "
               "so what was read says nothing about a card: see the message on standard error, "
               "and mmcread --list-ports.";
    }
    char text[160];
    describe_data_in(line, text, sizeof text);
    return text;
}

void print_data_in(std::FILE* out, const line_watch& line) {
    const std::string text = data_in_text(line);
    if (!text.empty()) {
        std::fprintf(out, "%s\n", text.c_str());
    }
}

bool identify_card(card_info* info, std::FILE* out) {
    std::string lines;
    if (identify_card(info, &lines)) {
        return true;
    }
    std::fprintf(out, "%s\n", lines.c_str());
    return false;
}

bool identify_card(card_info* info, std::string* report) {
    const identify_result r = card_identify(info);
    if (card_ok(r.result)) {
        return true;
    }
    char text[400];
    describe_identify_failure(r, text, sizeof text);
    *report = text;
    const std::string line = data_in_text(r.result.line);
    if (!line.empty()) {
        *report += "\n" + line;
    }
    return false;
}
