// Raw port I/O on x86 Linux: the kernel is asked once, at the first port access, to let this
// process use the data and status registers, which are then read and written with the in and out
// instructions directly. Needs root or CAP_SYS_RAWIO.
#include <sys/io.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/data_register_check.h"
#include "platform/lpt1.h"
#include "platform/port.h"

namespace {

// The data and status registers; the control register next to them stays out of reach.
constexpr unsigned long REGISTER_COUNT = 2;

// Whether the process may use the registers. The permission ends with the process, so nothing is
// given back at exit. After one refusal no further attempt is made.
class port_permission {
  public:
    port_permission() {
        if (::ioperm(LPT1_DATA, REGISTER_COUNT, 1) != 0) {
            const int error = errno;
            std::fprintf(stderr, "mmcread: cannot get access to I/O ports 0x%04X-0x%04X: %s\n",
                         static_cast<unsigned>(LPT1_DATA),
                         static_cast<unsigned>(LPT1_DATA + REGISTER_COUNT - 1),
                         std::strerror(error));
            if (::geteuid() == 0) {
                // Root is refused only without CAP_SYS_RAWIO or by a kernel in lockdown, which
                // Secure Boot switches on and which no capability gets past.
                std::fputs("  Root is refused raw port access when the kernel is in lockdown (as "
                           "with Secure Boot) or the process lacks CAP_SYS_RAWIO (as in a "
                           "container). The parallel-port device /dev/parport0 needs no raw port "
                           "access: use mmcread built without MMCREAD_RAW_IO.\n",
                           stderr);
            } else {
                std::fputs("  Run mmcread as root, or grant it CAP_SYS_RAWIO "
                           "(sudo setcap cap_sys_rawio+ep mmcread).\n",
                           stderr);
            }
            std::fputs("  Going on without them: the port reads as if nothing were attached.\n",
                       stderr);
            return;
        }
        granted_ = true;
    }

    bool granted() const { return granted_; }

    empty_port unreachable;  // while access is refused
    data_register_check check;

  private:
    bool granted_ = false;
};

port_permission& permission() {
    static port_permission instance;
    return instance;
}

}  // namespace

std::uint16_t port_read(std::uint16_t port) {
    if (port != LPT1_DATA && port != LPT1_STATUS) {
        return OPEN_BUS;
    }
    port_permission& p = permission();
    if (!p.granted()) {
        return p.unreachable.read(port);
    }
    const std::uint8_t value = inb(port);
    if (port == LPT1_DATA && p.check.first_mismatch(value)) {
        std::fprintf(stderr,
                     "mmcread: the data register at 0x%04X reads 0x%02X after 0x%02X was written: "
                     "the port does not respond as a parallel port's data register does.\n"
                     "  Check that the port is enabled in the firmware (BIOS) setup and that its "
                     "address there is 0x%04X.\n",
                     static_cast<unsigned>(LPT1_DATA), value, p.check.last_written(),
                     static_cast<unsigned>(LPT1_DATA));
    }
    return value;
}

void port_write(std::uint16_t port, std::uint16_t value) {
    if (port != LPT1_DATA) {
        return;  // the data register is the only one this system drives
    }
    port_permission& p = permission();
    const unsigned char byte = static_cast<unsigned char>(value & 0xFF);
    if (p.granted()) {
        outb(byte, port);
        p.check.written(byte);
    } else {
        p.unreachable.write(port, byte);
    }
}

// Once access is granted, the in and out instructions cannot fail.
std::uint32_t port_failures() {
    return 0;
}
