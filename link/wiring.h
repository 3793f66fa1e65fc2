// How an adapter ties the card's four lines to the parallel port: for each wiring, the data
// register bits that drive the card's CS, SCK and MOSI, the status register bit the card's MISO
// reaches and whether the port inverts it on the way, and what the cable needs besides (a buffer
// powered from a data bit, an enable held low, a control register bit). One row a wiring; the
// link, the simulated card, the waveform writer, the test stand-ins and the help all take theirs
// from here.
#pragma once

#include <cstdint>

// The card's lines, by their SPI names: the host drives the first three, the card the last.
enum class card_line : std::uint8_t { cs, sck, mosi, miso };
constexpr int CARD_LINE_COUNT = 4;

constexpr const char* line_name(card_line line) {
    switch (line) {
    case card_line::cs:
        return "cs";
    case card_line::sck:
        return "sck";
    case card_line::mosi:
        return "mosi";
    case card_line::miso:
        return "miso";
    }
    return "?";
}

// The lines as a set of bits, one a line, whatever the pins: for what records the wire by line.
constexpr std::uint8_t line_bit(card_line line) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(line));
}

// BUSY, status bit 7 (pin 11): the one input line the port inverts.
constexpr std::uint8_t STATUS_BUSY_BIT = 0x80;

struct wiring {
    const char* name;
    // Bits of the data register (D0 = 0x01 on pin 2 ... D7 = 0x80 on pin 9).
    std::uint8_t cs;  // low selects the card
    std::uint8_t sck;
    std::uint8_t mosi;  // the card's DI
    // The bit of the status register the card's DO reaches, and whether the port reports it
    // inverted (BUSY does).
    std::uint8_t miso;
    bool miso_inverted;
    // What the cable needs while the card is in use, put back at the end: data bits held high
    // (a buffer powered from them), data bits held low (an enable), control register bits set.
    std::uint8_t data_high;
    std::uint8_t data_low;
    std::uint8_t control_set;
};

inline constexpr wiring WIRINGS[] = {
    // The adapter's own: CS on pin 2, SCK on pin 3, DI on pin 4, DO on BUSY (pin 11).
    {"default", 0x01, 0x02, 0x04, STATUS_BUSY_BIT, true, 0x00, 0x00, 0x00},
};
constexpr int WIRING_COUNT = sizeof WIRINGS / sizeof WIRINGS[0];

// The wiring the link drives, fixed when the program is built: the byte exchange takes its masks
// as constants, so a bit costs no lookup.
inline constexpr const wiring& WIRING = WIRINGS[0];

// The DB-25 pin of a data register bit (D0 on pin 2 ... D7 on pin 9); 0 for no single bit.
constexpr int data_pin(std::uint8_t bit) {
    for (int i = 0; i < 8; ++i) {
        if (static_cast<unsigned>(bit) == (1u << i)) {
            return i + 2;
        }
    }
    return 0;
}

// The DB-25 pin of a status register bit that has one (ERROR 15, SELECT 13, PE 12, ACK 10,
// BUSY 11); 0 for the low bits, which reach no pin, or for no single bit.
constexpr int status_pin(std::uint8_t bit) {
    switch (bit) {
    case 0x08:
        return 15;
    case 0x10:
        return 13;
    case 0x20:
        return 12;
    case 0x40:
        return 10;
    case STATUS_BUSY_BIT:
        return 11;
    default:
        return 0;
    }
}

// The name of a status register bit's line, as the port's connector has it; "?" for none.
constexpr const char* status_line_name(std::uint8_t bit) {
    switch (bit) {
    case 0x08:
        return "ERROR";
    case 0x10:
        return "SELECT";
    case 0x20:
        return "PE";
    case 0x40:
        return "ACK";
    case STATUS_BUSY_BIT:
        return "BUSY";
    default:
        return "?";
    }
}

// A row is sound when its four lines are single bits, the three outputs distinct and clear of the
// cable's own bits, and MISO inverted exactly when it is BUSY.
constexpr bool wiring_is_sound(const wiring& w) {
    return data_pin(w.cs) != 0 && data_pin(w.sck) != 0 && data_pin(w.mosi) != 0 &&
           status_pin(w.miso) != 0 && w.cs != w.sck && w.cs != w.mosi && w.sck != w.mosi &&
           ((w.cs | w.sck | w.mosi) & (w.data_high | w.data_low)) == 0 &&
           (w.data_high & w.data_low) == 0 && w.miso_inverted == (w.miso == STATUS_BUSY_BIT);
}

constexpr bool all_wirings_sound() {
    for (const wiring& w : WIRINGS) {
        if (!wiring_is_sound(w)) {
            return false;
        }
    }
    return true;
}
static_assert(all_wirings_sound(), "a row of WIRINGS names a pin twice or a line no pin has");
