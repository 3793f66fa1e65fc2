#include "link/spi_fast.h"

#include "link/lines.h"
#include "platform/port.h"

namespace {

// Falling edge and the new data bit in one write: the card shifts DO out after the falling edge
// and takes DI on the rising one, so DI is settled a whole write before the edge that samples it.
inline std::uint8_t exchange_byte(std::uint8_t& reg, std::uint8_t out) {
    // Read once a byte, not after every port operation, which the compiler must assume changes it.
    const std::uint16_t data_register = lpt_base;
    std::uint8_t rx = 0;
    for (int bit = 7; bit >= 0; --bit) {
        reg = static_cast<std::uint8_t>(reg & ~(CLOCK_MASK | DATA_OUT_MASK));
        if ((out >> bit) & 1) {
            reg = static_cast<std::uint8_t>(reg | DATA_OUT_MASK);
        }
        port_write(data_register, reg);
        reg = static_cast<std::uint8_t>(reg | CLOCK_MASK);
        port_write(data_register, reg);
        rx = static_cast<std::uint8_t>((rx << 1) | get_input());
    }
    return rx;
}

// exchange_byte without the sample: the card takes DI on the rising edge, and the bit written with
// the falling edge stays on DI through it.
inline void write_byte(std::uint16_t data_register, std::uint8_t& reg, std::uint8_t out) {
    for (int bit = 7; bit >= 0; --bit) {
        reg = static_cast<std::uint8_t>(reg & ~(CLOCK_MASK | DATA_OUT_MASK));
        if ((out >> bit) & 1) {
            reg = static_cast<std::uint8_t>(reg | DATA_OUT_MASK);
        }
        port_write(data_register, reg);
        reg = static_cast<std::uint8_t>(reg | CLOCK_MASK);
        port_write(data_register, reg);
    }
}

}  // namespace

fast_lines fast_begin() {
    return fast_lines{static_cast<std::uint8_t>(port_read(lpt_base) & 0xFF)};
}

void fast_select(fast_lines* lines, int level) {
    lines->data = static_cast<std::uint8_t>(lines->data & ~CS_MASK);
    if ((level & 0xFF) != 0) {
        lines->data = static_cast<std::uint8_t>(lines->data | CS_MASK);
    }
    port_write(lpt_base, lines->data);
}

std::uint8_t fast_exchange(fast_lines* lines, std::uint8_t out) {
    return exchange_byte(lines->data, out);
}

void fast_receive(fast_lines* lines, std::uint8_t* bytes, std::uint32_t count) {
    std::uint8_t reg = lines->data;
    for (std::uint32_t i = 0; i < count; ++i) {
        bytes[i] = exchange_byte(reg, 0xFF);
    }
    lines->data = reg;
}

void fast_send(fast_lines* lines, const std::uint8_t* bytes, std::uint32_t count) {
    std::uint8_t reg = lines->data;
    for (std::uint32_t i = 0; i < count; ++i) {
        exchange_byte(reg, bytes[i]);
    }
    lines->data = reg;
}

void fast_write(fast_lines* lines, const std::uint8_t* bytes, std::uint32_t count) {
    const std::uint16_t data_register = lpt_base;
    std::uint8_t reg = lines->data;
    for (std::uint32_t i = 0; i < count; ++i) {
        write_byte(data_register, reg, bytes[i]);
    }
    lines->data = reg;
}
