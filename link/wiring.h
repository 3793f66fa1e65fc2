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

// Data register bits, D0 on pin 2 ... D7 on pin 9.
constexpr std::uint8_t D0 = 0x01, D1 = 0x02, D2 = 0x04, D3 = 0x08, D4 = 0x10, D5 = 0x20, D6 = 0x40,
                       D7 = 0x80;
// Status register bits with a pin: ERROR pin 15, SELECT pin 13, PE pin 12, ACK pin 10.
constexpr std::uint8_t STATUS_ERROR_BIT = 0x08, STATUS_SELECT_BIT = 0x10, STATUS_PE_BIT = 0x20,
                       STATUS_ACK_BIT = 0x40;
// Control register bit 1, AUTOFD (pin 14): a set bit drives the pin low, the port inverts it.
constexpr std::uint8_t CONTROL_AUTOFD_BIT = 0x02;

inline constexpr wiring WIRINGS[] = {
    // The adapter's own: CS on pin 2, SCK on pin 3, DI on pin 4, DO on BUSY (pin 11).
    {"default", D0, D1, D2, STATUS_BUSY_BIT, true, 0x00, 0x00, 0x00},
    // Xilinx Parallel Cable III: its buffer towards the port's inputs is powered from pin 6.
    {"dlc5", D2, D1, D0, STATUS_SELECT_BIT, false, D4, 0x00, 0x00},
    // Altera ByteBlasterMV: its output buffer is enabled by AUTOFD, pin 14 low.
    {"byteblastermv", D1, D0, D6, STATUS_BUSY_BIT, true, 0x00, 0x00, CONTROL_AUTOFD_BIT},
    // Atmel STK200/300: the cable's buffer is enabled by pins 4 and 5 held low.
    {"stk200", D7, D4, D5, STATUS_ACK_BIT, false, 0x00, D2 | D3, 0x00},
    {"wiggler", D1, D2, D3, STATUS_BUSY_BIT, true, 0x00, 0x00, 0x00},
    {"spi_tt", D2, D0, D4, STATUS_BUSY_BIT, true, 0x00, 0x00, 0x00},
    // SPIPGM
    {"rayer", D5, D6, D7, STATUS_ACK_BIT, false, 0x00, 0x00, 0x00},
};
constexpr int WIRING_COUNT = sizeof WIRINGS / sizeof WIRINGS[0];

// The adapter's own wiring, the one used unless the operator names another.
inline constexpr const wiring& DEFAULT_WIRING = WIRINGS[0];

// The row of that name, or nullptr.
const wiring* find_wiring(const char* name);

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
    case STATUS_ERROR_BIT:
        return 15;
    case STATUS_SELECT_BIT:
        return 13;
    case STATUS_PE_BIT:
        return 12;
    case STATUS_ACK_BIT:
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
    case STATUS_ERROR_BIT:
        return "ERROR";
    case STATUS_SELECT_BIT:
        return "SELECT";
    case STATUS_PE_BIT:
        return "PE";
    case STATUS_ACK_BIT:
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

// The status bit a pin reads (10, 11, 12, 13, 15), 0 for any other pin; the data bit a pin drives
// (2-9), 0 for any other.
constexpr std::uint8_t status_bit_of_pin(int pin) {
    switch (pin) {
    case 10:
        return STATUS_ACK_BIT;
    case 11:
        return STATUS_BUSY_BIT;
    case 12:
        return STATUS_PE_BIT;
    case 13:
        return STATUS_SELECT_BIT;
    case 15:
        return STATUS_ERROR_BIT;
    default:
        return 0;
    }
}
constexpr std::uint8_t data_bit_of_pin(int pin) {
    return pin >= 2 && pin <= 9 ? static_cast<std::uint8_t>(1u << (pin - 2)) : 0;
}

// A wiring given by pin numbers, read from the operator's words, or the reason it is refused.
struct wiring_by_pins {
    wiring row;
    bool ok;
    char reason[120];  // when not ok: what is wrong, in one sentence without its full stop
};

// Reads "cs=PIN,sck=PIN,mosi=PIN,miso=PIN[,power=PIN]": each line once, outputs on data pins 2-9,
// MISO on a status pin (10, 11, 12, 13, 15), no pin twice; power a data pin held high while the
// card is in use. The row is named "custom".
wiring_by_pins wiring_from_pins(const char* text);

// What the operator's word names: a row by its name, or a wiring by pins; refused with the reason.
wiring_by_pins wiring_from_words(const char* text);

// The wiring in one line, by pin: "CS pin 4, SCK pin 3, MOSI pin 2, MISO pin 13 (SELECT); pin 6
// held high". Cut to fit size.
void describe_wiring_pins(const wiring& w, char* text, int size);

constexpr bool all_wirings_sound() {
    for (const wiring& w : WIRINGS) {
        if (!wiring_is_sound(w)) {
            return false;
        }
    }
    return true;
}
static_assert(all_wirings_sound(), "a row of WIRINGS names a pin twice or a line no pin has");
