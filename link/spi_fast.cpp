#include "link/spi_fast.h"

#include "link/lines.h"
#include "platform/port.h"

namespace {

// The level on the card's DO from one status read: its bit moved to bit 0, and flipped back when
// the port inverts it. No branch.
inline std::uint8_t sample(std::uint16_t status_register, const fast_lines& lines) {
    const auto s = static_cast<std::uint8_t>(port_read(status_register));
    return static_cast<std::uint8_t>(((s >> lines.miso_shift) ^ lines.miso_flip) & 1);
}

// The data register with the clock low and DI at bit: the other bits as they were.
inline std::uint8_t clock_low(std::uint8_t reg, const fast_lines& lines, unsigned bit) {
    return static_cast<std::uint8_t>((reg & ~(lines.sck | lines.mosi)) |
                                     (lines.mosi & (0u - (bit & 1u))));
}

// Falling edge and the new data bit in one write: the card shifts DO out after the falling edge
// and takes DI on the rising one, so DI is settled a whole write before the edge that samples it.
inline std::uint8_t exchange_byte(const fast_lines& wired, std::uint8_t& reg, std::uint8_t out) {
    // Read once a byte, not after every port operation, which the compiler must assume changes
    // them.
    const fast_lines lines = wired;
    const std::uint16_t data_register = lpt_base;
    const auto status_register = static_cast<std::uint16_t>(data_register + STATUS_OFFSET);
    std::uint8_t rx = 0;
    for (int bit = 7; bit >= 0; --bit) {
        reg = clock_low(reg, lines, static_cast<unsigned>(out >> bit));
        port_write(data_register, reg);
        reg = static_cast<std::uint8_t>(reg | lines.sck);
        port_write(data_register, reg);
        rx = static_cast<std::uint8_t>((rx << 1) | sample(status_register, lines));
    }
    return rx;
}

// exchange_byte without the sample: the card takes DI on the rising edge, and the bit written with
// the falling edge stays on DI through it.
inline void write_byte(const fast_lines& wired, std::uint16_t data_register, std::uint8_t& reg,
                       std::uint8_t out) {
    const fast_lines lines = wired;
    for (int bit = 7; bit >= 0; --bit) {
        reg = clock_low(reg, lines, static_cast<unsigned>(out >> bit));
        port_write(data_register, reg);
        reg = static_cast<std::uint8_t>(reg | lines.sck);
        port_write(data_register, reg);
    }
}

// The number of a single set bit.
constexpr std::uint8_t bit_number(std::uint8_t bit) {
    std::uint8_t n = 0;
    while (bit > 1) {
        bit = static_cast<std::uint8_t>(bit >> 1);
        ++n;
    }
    return n;
}

}  // namespace

fast_lines fast_begin() {
    const wiring& w = link_wiring();
    return fast_lines{static_cast<std::uint8_t>(port_read(lpt_base) & 0xFF),
                      w.cs,
                      w.sck,
                      w.mosi,
                      bit_number(w.miso),
                      static_cast<std::uint8_t>(w.miso_inverted ? 1 : 0)};
}

void fast_select(fast_lines* lines, int level) {
    lines->data = static_cast<std::uint8_t>(lines->data & ~lines->cs);
    if ((level & 0xFF) != 0) {
        lines->data = static_cast<std::uint8_t>(lines->data | lines->cs);
    }
    port_write(lpt_base, lines->data);
}

std::uint8_t fast_exchange(fast_lines* lines, std::uint8_t out) {
    return exchange_byte(*lines, lines->data, out);
}

void fast_receive(fast_lines* lines, std::uint8_t* bytes, std::uint32_t count) {
    std::uint8_t reg = lines->data;
    for (std::uint32_t i = 0; i < count; ++i) {
        bytes[i] = exchange_byte(*lines, reg, 0xFF);
    }
    lines->data = reg;
}

void fast_send(fast_lines* lines, const std::uint8_t* bytes, std::uint32_t count) {
    std::uint8_t reg = lines->data;
    for (std::uint32_t i = 0; i < count; ++i) {
        exchange_byte(*lines, reg, bytes[i]);
    }
    lines->data = reg;
}

void fast_write(fast_lines* lines, const std::uint8_t* bytes, std::uint32_t count) {
    const std::uint16_t data_register = lpt_base;
    std::uint8_t reg = lines->data;
    for (std::uint32_t i = 0; i < count; ++i) {
        write_byte(*lines, data_register, reg, bytes[i]);
    }
    lines->data = reg;
}
