#include "link/lines.h"

#include "platform/lpt1.h"
#include "platform/port.h"

std::uint16_t lpt_base = LPT1_DATA;
static_assert(LPT1_STATUS == LPT1_DATA + STATUS_OFFSET, "the status register follows the data one");

namespace {

// The wiring the lines drive: a copy of a row, so that a wiring by pins lives here as a table row
// does. Set once at start-up, before the first bus is made.
wiring chosen = DEFAULT_WIRING;

// Read-modify-write of the data register. There is no shadow copy: the register is the only record
// of the output levels, so it is read afresh every time and every other bit is written back as
// read.
void set_line(std::uint8_t mask, int level) {
    // Read once: the compiler cannot know that the port operations leave it alone.
    const std::uint16_t data_register = lpt_base;
    std::uint16_t value = port_read(data_register) & 0xFF;
    value &= static_cast<std::uint8_t>(~mask);
    if ((level & 0xFF) != 0) {
        value |= mask;
    }
    port_write(data_register, value);
}

// One bit of the status register at port_base + 1, as 0 or 1.
inline int status_bit(std::uint16_t port_base, std::uint8_t mask) {
    const std::uint16_t s = port_read(static_cast<std::uint16_t>(port_base + STATUS_OFFSET));
    return (s & mask) != 0 ? 1 : 0;
}

}  // namespace

void set_lpt_base(std::uint16_t data_register) {
    lpt_base = data_register;
}

std::chrono::nanoseconds port_access_time() {
    return LEGACY_PORT_ACCESS;
}

void set_wiring(const wiring& row) {
    chosen = row;
}

const wiring& link_wiring() {
    return chosen;
}

cable_state cable_on() {
    cable_state before{0, 0};
    const std::uint16_t data_register = lpt_base;
    if ((chosen.data_high | chosen.data_low) != 0) {
        before.data = static_cast<std::uint8_t>(port_read(data_register) & 0xFF);
        port_write(data_register,
                   static_cast<std::uint8_t>((before.data | chosen.data_high) & ~chosen.data_low));
    }
    if (chosen.control_set != 0) {
        const auto control_register = static_cast<std::uint16_t>(data_register + CONTROL_OFFSET);
        before.control = static_cast<std::uint8_t>(port_read(control_register) & 0xFF);
        port_write(control_register,
                   static_cast<std::uint8_t>(before.control | chosen.control_set));
    }
    return before;
}

std::uint8_t data_lines() {
    return static_cast<std::uint8_t>(port_read(lpt_base) & 0xFF);
}

void put_data_lines(std::uint8_t value) {
    port_write(lpt_base, value);
}

void cable_off(const cable_state& before) {
    const std::uint16_t data_register = lpt_base;
    const auto own = static_cast<std::uint8_t>(chosen.data_high | chosen.data_low);
    if (own != 0) {
        const auto now = static_cast<std::uint8_t>(port_read(data_register) & 0xFF);
        port_write(data_register, static_cast<std::uint8_t>((now & ~own) | (before.data & own)));
    }
    if (chosen.control_set != 0) {
        port_write(static_cast<std::uint16_t>(data_register + CONTROL_OFFSET), before.control);
    }
}

void set_cs(int level) {
    set_line(chosen.cs, level);
}
void set_clock(int level) {
    set_line(chosen.sck, level);
}
void set_data(int level) {
    set_line(chosen.mosi, level);
}

int status_bit7(std::uint16_t port_base) {
    return status_bit(port_base, STATUS_BUSY_BIT);
}

int get_input() {
    return status_bit(lpt_base, chosen.miso) != (chosen.miso_inverted ? 1 : 0) ? 1 : 0;
}

std::uint32_t failed_port_accesses() {
    return port_failures();
}
