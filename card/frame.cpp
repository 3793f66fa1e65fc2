#include "card/frame.h"

#include <cstdio>
#include <cstring>

#include "card/command.h"
#include "card/crc.h"
#include "link/spi.h"

std::uint8_t exchange_watched(std::uint8_t out, line_watch& watch) {
    const std::uint8_t in = spi_exchange(out);
    watch.all_and &= in;
    watch.any_or |= in;
    return in;
}

void build_frame(std::uint8_t index, std::uint32_t argument, std::uint8_t* frame) {
    frame[0] = static_cast<std::uint8_t>(index | FRAME_START);
    frame[1] = static_cast<std::uint8_t>(argument >> 24);
    frame[2] = static_cast<std::uint8_t>(argument >> 16);
    frame[3] = static_cast<std::uint8_t>(argument >> 8);
    frame[4] = static_cast<std::uint8_t>(argument);
    frame[5] = static_cast<std::uint8_t>((crc7(frame, 5) << 1) | 1);  // end bit
}

void send_frame(std::uint8_t index, std::uint32_t argument, line_watch& watch) {
    std::uint8_t frame[6];
    build_frame(index, argument, frame);
    for (const std::uint8_t byte : frame) {
        exchange_watched(byte, watch);
    }
}

std::uint8_t poll_r1(line_watch& watch) {
    std::uint8_t r = FILLER;
    for (int tries = 0; tries < RESPONSE_POLLS; ++tries) {
        r = exchange_watched(FILLER, watch);
        if ((r & R1_NO_ANSWER) == 0) {
            break;
        }
    }
    return r;
}

void receive_bytes(std::uint8_t* bytes, int count, line_watch& watch) {
    for (int i = 0; i < count; ++i) {
        bytes[i] = exchange_watched(FILLER, watch);
    }
}

void describe_r1(std::uint8_t r1, char* text, int size) {
    if (size <= 0) {
        return;
    }
    if (r1 & R1_NO_ANSWER) {
        std::snprintf(text, static_cast<std::size_t>(size), "no answer");
        return;
    }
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

void describe_bits(std::uint8_t bits, const char* const* names, int count, char* text, int size) {
    if (size <= 0) {
        return;
    }
    text[0] = '\0';
    std::size_t used = 0;
    for (int bit = 0; bit < count; ++bit) {
        if ((bits >> bit) & 1) {
            const int n = std::snprintf(text + used, static_cast<std::size_t>(size) - used, "%s%s",
                                        used == 0 ? "" : ", ", names[bit]);
            if (n < 0 || used + static_cast<std::size_t>(n) >= static_cast<std::size_t>(size)) {
                return;  // truncated, still terminated
            }
            used += static_cast<std::size_t>(n);
        }
    }
}

void describe_data_in(const line_watch& watch, char* text, int size) {
    if (size <= 0) {
        return;
    }
    const auto n = static_cast<std::size_t>(size);
    if (watch.any_or == 0x00) {
        // A card's DO idles high and the pull-up holds it high without a card: low all through
        // means nothing drives it at all.
        std::snprintf(text, n,
                      "Data in stayed low all through: a power or wiring fault (card power, "
                      "pin 11 BUSY to the card's DO).");
    } else if (watch.all_and == 0xFF) {
        std::snprintf(text, n,
                      "Data in stayed high all through: no card, or chip select (pin 2) or clock "
                      "(pin 3) not reaching it.");
    } else {
        text[0] = '\0';
    }
}
