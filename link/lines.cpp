#include "link/lines.h"

#include "platform/lpt1.h"
#include "platform/port.h"

std::uint16_t lpt_base = LPT1_DATA;
static_assert(LPT1_STATUS == LPT1_DATA + STATUS_OFFSET, "the status register follows the data one");

namespace {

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

void set_cs(int level) {
    set_line(CS_MASK, level);
}
void set_clock(int level) {
    set_line(CLOCK_MASK, level);
}
void set_data(int level) {
    set_line(DATA_OUT_MASK, level);
}

int status_bit7(std::uint16_t port_base) {
    return status_bit(port_base, STATUS_BUSY_BIT);
}

int get_input() {
    return status_bit(lpt_base, DATA_IN_MASK) != (WIRING.miso_inverted ? 1 : 0) ? 1 : 0;
}

std::uint32_t failed_port_accesses() {
    return port_failures();
}
