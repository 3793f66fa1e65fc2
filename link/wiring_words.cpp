#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "link/wiring.h"

namespace {

// The lines a wiring by pins names, in the order the words give them; power is the cable's own.
enum word_line { WORD_CS, WORD_SCK, WORD_MOSI, WORD_MISO, WORD_POWER, WORD_COUNT };
constexpr const char* WORD_NAMES[WORD_COUNT] = {"cs", "sck", "mosi", "miso", "power"};

wiring_by_pins refused(const char* format, const char* what, int pin = 0) {
    wiring_by_pins result{};
    result.ok = false;
    std::snprintf(result.reason, sizeof result.reason, format, what, pin);
    return result;
}

// A pin number of one or two digits ending at a comma or the end; -1 for anything else.
int read_pin(const char* text, std::size_t length) {
    if (length == 0 || length > 2) {
        return -1;
    }
    int pin = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return -1;
        }
        pin = pin * 10 + (text[i] - '0');
    }
    return pin;
}

}  // namespace

const wiring* find_wiring(const char* name) {
    for (const wiring& w : WIRINGS) {
        if (std::strcmp(w.name, name) == 0) {
            return &w;
        }
    }
    return nullptr;
}

wiring_by_pins wiring_from_pins(const char* text) {
    int pins[WORD_COUNT] = {0, 0, 0, 0, 0};
    const char* at = text;
    while (*at != '\0') {
        const char* end = std::strchr(at, ',');
        const std::size_t length =
            end != nullptr ? static_cast<std::size_t>(end - at) : std::strlen(at);
        const char* eq = static_cast<const char*>(std::memchr(at, '=', length));
        if (eq == nullptr) {
            return refused("'%s' is not a LINE=PIN word (cs, sck, mosi, miso or power)", at);
        }
        const auto name_length = static_cast<std::size_t>(eq - at);
        int line = -1;
        for (int i = 0; i < WORD_COUNT; ++i) {
            if (std::strlen(WORD_NAMES[i]) == name_length &&
                std::strncmp(at, WORD_NAMES[i], name_length) == 0) {
                line = i;
            }
        }
        if (line < 0) {
            return refused("'%s' names no line: the lines are cs, sck, mosi, miso and power", at);
        }
        if (pins[line] != 0) {
            return refused("%s is given twice", WORD_NAMES[line]);
        }
        const int pin = read_pin(eq + 1, length - name_length - 1);
        if (pin < 1 || pin > 25) {
            return refused("%s needs a DB-25 pin number, 2-9 for a data line or 10, 11, 12, 13 "
                           "or 15 for a status line",
                           WORD_NAMES[line]);
        }
        pins[line] = pin;
        at = end != nullptr ? end + 1 : at + length;
    }
    for (int i = 0; i < WORD_MISO + 1; ++i) {
        if (pins[i] == 0) {
            return refused("%s is missing: a wiring by pins names cs, sck, mosi and miso",
                           WORD_NAMES[i]);
        }
    }
    for (int i = 0; i < WORD_COUNT; ++i) {
        for (int j = i + 1; j < WORD_COUNT; ++j) {
            if (pins[i] != 0 && pins[i] == pins[j]) {
                char both[16];
                std::snprintf(both, sizeof both, "%s and %s", WORD_NAMES[i], WORD_NAMES[j]);
                return refused("%s both name pin %d: a pin carries one line", both, pins[i]);
            }
        }
    }
    for (int i : {WORD_CS, WORD_SCK, WORD_MOSI, WORD_POWER}) {
        if (pins[i] != 0 && data_bit_of_pin(pins[i]) == 0) {
            return refused(status_bit_of_pin(pins[i]) != 0
                               ? "%s is driven by the port, and pin %d is a status line, an input: "
                                 "outputs are the data lines, pins 2-9"
                               : "%s is driven by the port, and pin %d is no data line: outputs "
                                 "are the data lines, pins 2-9",
                           WORD_NAMES[i], pins[i]);
        }
    }
    if (status_bit_of_pin(pins[WORD_MISO]) == 0) {
        return refused(data_bit_of_pin(pins[WORD_MISO]) != 0
                           ? "%s is the card's output, and pin %d is a data line, which the port "
                             "drives: MISO is a status line, pin 10, 11, 12, 13 or 15"
                           : "%s is the card's output, and pin %d is no status line: MISO is pin "
                             "10, 11, 12, 13 or 15",
                       WORD_NAMES[WORD_MISO], pins[WORD_MISO]);
    }
    wiring_by_pins result{};
    result.ok = true;
    const std::uint8_t miso = status_bit_of_pin(pins[WORD_MISO]);
    result.row = wiring{"custom",
                        data_bit_of_pin(pins[WORD_CS]),
                        data_bit_of_pin(pins[WORD_SCK]),
                        data_bit_of_pin(pins[WORD_MOSI]),
                        miso,
                        miso == STATUS_BUSY_BIT,
                        data_bit_of_pin(pins[WORD_POWER]),
                        0x00,
                        0x00};
    return result;
}

wiring_by_pins wiring_from_words(const char* text) {
    if (const wiring* row = find_wiring(text)) {
        wiring_by_pins result{};
        result.ok = true;
        result.row = *row;
        return result;
    }
    if (std::strchr(text, '=') != nullptr) {
        return wiring_from_pins(text);
    }
    wiring_by_pins result{};
    result.ok = false;
    std::size_t used = static_cast<std::size_t>(std::snprintf(
        result.reason, sizeof result.reason, "no wiring is named '%.24s': the names are", text));
    for (const wiring& w : WIRINGS) {
        if (used < sizeof result.reason) {
            used += static_cast<std::size_t>(
                std::snprintf(result.reason + used, sizeof result.reason - used, " %s", w.name));
        }
    }
    return result;
}

void describe_wiring_pins(const wiring& w, char* text, int size) {
    if (size <= 0) {
        return;
    }
    auto n = static_cast<std::size_t>(size);
    std::size_t used = static_cast<std::size_t>(
        std::snprintf(text, n, "CS pin %d, SCK pin %d, MOSI pin %d, MISO pin %d (%s%s)",
                      data_pin(w.cs), data_pin(w.sck), data_pin(w.mosi), status_pin(w.miso),
                      status_line_name(w.miso), w.miso_inverted ? ", inverted by the port" : ""));
    const auto add = [&](const char* format, int pin) {
        if (used < n) {
            used += static_cast<std::size_t>(std::snprintf(text + used, n - used, format, pin));
        }
    };
    for (int bit = 0; bit < 8; ++bit) {
        const auto mask = static_cast<std::uint8_t>(1u << bit);
        if (w.data_high & mask) {
            add("; pin %d held high", bit + 2);
        }
        if (w.data_low & mask) {
            add("; pin %d held low", bit + 2);
        }
    }
    if (w.control_set & CONTROL_AUTOFD_BIT) {
        add("; pin %d (AUTOFD) held low", 14);
    }
}
