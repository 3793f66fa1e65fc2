#include "console/wiring_option.h"

#include "session/wiring_choice.h"

namespace {

// What a cable needs besides its four lines, in words: "pin 6 high", "pins 4 and 5 low".
std::string besides(const wiring& w) {
    std::string text;
    const auto pins = [](std::uint8_t bits) {
        std::string list;
        int count = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if (bits & (1u << bit)) {
                list += (count == 0 ? "" : " and ") + std::to_string(bit + 2);
                ++count;
            }
        }
        return (count == 1 ? "pin " : "pins ") + list;
    };
    if (w.data_high != 0) {
        text += pins(w.data_high) + " high";
    }
    if (w.data_low != 0) {
        text += (text.empty() ? "" : ", ") + pins(w.data_low) + " low";
    }
    if (w.control_set & CONTROL_AUTOFD_BIT) {
        text += (text.empty() ? "" : ", ") + std::string("pin 14 low (control bit 1 set)");
    }
    return text.empty() ? "-" : text;
}

}  // namespace

wiring_option read_wiring_option(const std::string& words) {
    wiring_option option;
    if (words == "list") {
        option.what = wiring_option::kind::list;
        return option;
    }
    if (words == "detect") {
        option.what = wiring_option::kind::detect;
        return option;
    }
    const wiring_by_pins read = wiring_from_words(words.c_str());
    if (!read.ok) {
        option.what = wiring_option::kind::refuse;
        option.error = read.reason;
        return option;
    }
    option.row = read.row;
    return option;
}

void print_wiring_list(std::FILE* out) {
    std::fputs("Known wirings, by DB-25 pin (CS, SCK and MOSI on data lines, MISO on a status "
               "line):\n",
               out);
    std::fprintf(out, "  %-15s %-4s %-4s %-5s %-11s %s\n", "name", "CS", "SCK", "MOSI", "MISO",
                 "besides");
    for (const wiring& w : WIRINGS) {
        const std::string miso =
            std::to_string(status_pin(w.miso)) + " " + status_line_name(w.miso);
        std::fprintf(out, "  %-15s %-4d %-4d %-5d %-11s %s\n", w.name, data_pin(w.cs),
                     data_pin(w.sck), data_pin(w.mosi), miso.c_str(), besides(w).c_str());
    }
    std::fputs("BUSY (pin 11) is the one input the port inverts. Any other wiring: --wiring "
               "cs=PIN,sck=PIN,mosi=PIN,miso=PIN[,power=PIN], power a data pin held high while "
               "the card is in use. --wiring detect tries each known wiring in turn.\n",
               out);
}

bool detect_wiring_and_tell(std::FILE* err, const char* program) {
    std::fprintf(err,
                 "%s: looking for the card on every known wiring: this drives data pins 2-9 and "
                 "pin 14, which a printer on this port would see; each line is put back as found "
                 "after each try.\n",
                 program);
    const wiring_detection detection = detect_wiring();
    if (detection.found) {
        char pins[160];
        describe_wiring_pins(detection.row, pins, sizeof pins);
        std::fprintf(err, "%s: found a card wired as %s (%s).\n", program, detection.row.name,
                     pins);
        return true;
    }
    std::string tried;
    for (const char* name : detection.tried) {
        tried += (tried.empty() ? "" : ", ") + std::string(name);
    }
    std::fprintf(err,
                 "%s: no card answered on any known wiring (tried %s); going on as wired (%s).\n",
                 program, tried.c_str(), link_wiring().name);
    return false;
}
