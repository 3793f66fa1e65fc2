// Raw port I/O on x86 Linux: the kernel is asked once, at the first port access, to let this
// process use the data and status registers, which are then read and written with the in and out
// instructions directly. Needs root or CAP_SYS_RAWIO.
#include <sys/io.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/data_register_check.h"
#include "platform/linux_parports.h"
#include "platform/lpt1.h"
#include "platform/port.h"
#include "platform/port_address.h"
#include "platform/port_choice.h"

namespace {

// The data and status registers; the control register next to them stays out of reach.
constexpr unsigned long REGISTER_COUNT = 2;

// The data register's address: LPT1's unless --port names another.
std::uint16_t& base() {
    static std::uint16_t address = LPT1_DATA;
    return address;
}

bool data_register_failed = false;

// What to do about a refused ioperm, on a line of its own.
void print_remedy(std::FILE* out) {
    if (::geteuid() == 0) {
        // Root is refused only without CAP_SYS_RAWIO or by a kernel in lockdown, which Secure
        // Boot switches on and which no capability gets past.
        std::fputs("  Root is refused raw port access when the kernel is in lockdown (as with "
                   "Secure Boot) or the process lacks CAP_SYS_RAWIO (as in a container). The "
                   "parallel-port device /dev/parport0 needs no raw port access: use mmcread built "
                   "without MMCREAD_RAW_IO.\n",
                   out);
    } else {
        std::fputs("  Run mmcread as root, or grant it CAP_SYS_RAWIO "
                   "(sudo setcap cap_sys_rawio+ep mmcread).\n",
                   out);
    }
}

// Whether the process may use the registers. The permission ends with the process, so nothing is
// given back at exit. After one refusal no further attempt is made.
class port_permission {
  public:
    port_permission() : unreachable(base()) {
        if (::ioperm(base(), REGISTER_COUNT, 1) != 0) {
            const int error = errno;
            std::fprintf(stderr, "mmcread: cannot get access to I/O ports 0x%04X-0x%04X: %s\n",
                         static_cast<unsigned>(base()),
                         static_cast<unsigned>(base() + REGISTER_COUNT - 1), std::strerror(error));
            print_remedy(stderr);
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
    if (port != base() && port != base() + 1) {
        return OPEN_BUS;
    }
    port_permission& p = permission();
    if (!p.granted()) {
        return p.unreachable.read(port);
    }
    const std::uint8_t value = inb(port);
    if (port == base() && p.check.first_mismatch(value)) {
        data_register_failed = true;
        std::fprintf(stderr,
                     "mmcread: the data register at 0x%04X reads 0x%02X after 0x%02X was written: "
                     "the port does not respond as a parallel port's data register does.\n"
                     "  No port is there, card or no card. Check that the port is enabled in the "
                     "firmware (BIOS) setup and that 0x%04X is its address; mmcread --list-ports "
                     "shows the ports the kernel found and whether one answers.\n",
                     static_cast<unsigned>(base()), value, p.check.last_written(),
                     static_cast<unsigned>(base()));
    }
    return value;
}

void port_write(std::uint16_t port, std::uint16_t value) {
    if (port != base()) {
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

bool port_answers() {
    return !data_register_failed;
}

port_choice find_port(const std::string& name) {
    port_choice choice = choose_port_address(name);
    if (choice.ok) {
        base() = choice.data_register;
    }
    return choice;
}

const port_help& port_help_text() {
    static const port_help text{
        "the I/O address of the port's data register, hexadecimal after 0x or decimal, such as "
        "0xE800 (default 0x378, LPT1)",
        "mmcread --list-ports shows the ports the kernel found (the parport_pc driver, loaded) "
        "with their I/O addresses and whether a port answers there. A port card in a PCI or PCIe "
        "slot has its address in lspci -v, the first \"I/O ports at\" line of the card (e800 for "
        "0xE800)."};
    return text;
}

// The kernel's ports, each looked at with the in and out instructions: that needs the same access
// as a session, asked for the data register alone and given back after.
int list_ports(std::FILE* out) {
    const linux_parport_list list = linux_parports();
    if (list.error != 0 || list.ports.empty()) {
        std::fprintf(out,
                     "The kernel knows no parallel port (%s: %s); with raw port I/O, a port it has "
                     "not found can still be used at its address.\n"
                     "  Load the port driver to have the ports found: sudo modprobe parport_pc.\n",
                     PARPORT_PROC_FOLDER,
                     list.error != 0 ? std::strerror(list.error) : "it names none");
        return 0;
    }
    for (const linux_parport& port : list.ports) {
        print_linux_parport(out, port, true);
        if (port.base < 0) {
            continue;
        }
        const auto address = static_cast<unsigned short>(port.base);
        if (::ioperm(address, 1, 1) != 0) {
            std::fprintf(out, "  not checked: cannot get access to I/O port 0x%04X: %s\n",
                         static_cast<unsigned>(address), std::strerror(errno));
            print_remedy(out);
            continue;
        }
        print_data_register_probe(
            out, probe_data_register([&] { return static_cast<std::uint8_t>(inb(address)); },
                                     [&](std::uint8_t value) { outb(value, address); }));
        ::ioperm(address, 1, 0);
    }
    return 0;
}
