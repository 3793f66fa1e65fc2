// Raw port I/O on x86 Linux: the kernel is asked once, at the first port access, to let this
// process use the data and status registers, which are then read and written with the in and out
// instructions directly. Needs root or CAP_SYS_RAWIO.
#include <sys/io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "link/lines.h"
#include "platform/port.h"

namespace {

// The data and status registers; the control register next to them stays out of reach.
constexpr unsigned long REGISTER_COUNT = 2;

// Status register of a port with nothing attached: every input pin floats high, and the port
// inverts BUSY into bit 7, so a missing card's DO reads as a high level.
constexpr std::uint8_t STATUS_NOTHING_ATTACHED = 0x7F;
// Any other register address reads as an empty bus.
constexpr std::uint8_t OPEN_BUS = 0xFF;

// Whether the process may use the registers. The permission ends with the process, so nothing is
// given back at exit. After one refusal no further attempt is made.
class port_permission {
  public:
    port_permission() {
        if (::ioperm(lpt_base, REGISTER_COUNT, 1) != 0) {
            const int error = errno;
            std::fprintf(stderr, "mmcread: cannot get access to I/O ports 0x%04X-0x%04X: %s\n",
                         static_cast<unsigned>(lpt_base),
                         static_cast<unsigned>(lpt_base + REGISTER_COUNT - 1),
                         std::strerror(error));
            std::fputs("  Run mmcread as root, or grant it CAP_SYS_RAWIO "
                       "(sudo setcap cap_sys_rawio+ep mmcread).\n"
                       "  Going on without them: the port reads as if nothing were attached.\n",
                       stderr);
            return;
        }
        granted_ = true;
    }

    bool granted() const { return granted_; }

    // Without access the data register still reads back what was last written, as a port's output
    // latch does, so the line levels stay consistent.
    unsigned char latch = 0x00;

  private:
    bool granted_ = false;
};

port_permission& permission() {
    static port_permission instance;
    return instance;
}

}  // namespace

std::uint16_t port_read(std::uint16_t port) {
    if (port != lpt_base && port != lpt_base + STATUS_OFFSET) {
        return OPEN_BUS;
    }
    port_permission& p = permission();
    if (p.granted()) {
        return inb(port);
    }
    return port == lpt_base ? p.latch : STATUS_NOTHING_ATTACHED;
}

void port_write(std::uint16_t port, std::uint16_t value) {
    if (port != lpt_base) {
        return;  // the data register is the only one this system drives
    }
    port_permission& p = permission();
    const unsigned char byte = static_cast<unsigned char>(value & 0xFF);
    if (p.granted()) {
        outb(byte, port);
    } else {
        p.latch = byte;
    }
}
