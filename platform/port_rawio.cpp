// Raw port I/O on x86 Linux: the kernel is asked once, at the first port access, to let this
// process use the data and status registers, which are then read and written with the in and out
// instructions directly. Needs root or CAP_SYS_RAWIO. The port operations around these primitives
// are port_at_address.cpp's.
#include <sys/io.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/data_register_check.h"
#include "platform/linux_parports.h"
#include "platform/port_at_address.h"
#include "platform/port_choice.h"

namespace {

// The data, status and control registers; the control register is written only for a cable that
// takes an enable from it.
constexpr unsigned long REGISTER_COUNT = 3;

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

}  // namespace

// The permission ends with the process, so nothing is given back at exit.
bool io_open(std::uint16_t data_register) {
    if (::ioperm(data_register, REGISTER_COUNT, 1) == 0) {
        return true;
    }
    const int error = errno;
    std::fprintf(stderr, "mmcread: cannot get access to I/O ports 0x%04X-0x%04X: %s\n",
                 static_cast<unsigned>(data_register),
                 static_cast<unsigned>(data_register + REGISTER_COUNT - 1), std::strerror(error));
    print_remedy(stderr);
    std::fputs("  Without them the port reads as if nothing were attached.\n", stderr);
    return false;
}

std::uint8_t io_in(std::uint16_t port) {
    return inb(port);
}

void io_out(std::uint16_t port, std::uint8_t value) {
    outb(value, port);
}

void io_report_data_register(std::uint16_t data_register, std::uint8_t read, std::uint8_t written) {
    std::fprintf(stderr,
                 "mmcread: the data register at 0x%04X reads 0x%02X after 0x%02X was written: "
                 "the port does not respond as a parallel port's data register does.\n"
                 "  No port is there, card or no card. Check that the port is enabled in the "
                 "firmware (BIOS) setup and that 0x%04X is its address; mmcread --list-ports "
                 "shows the ports the kernel found and whether one answers.\n",
                 static_cast<unsigned>(data_register), read, written,
                 static_cast<unsigned>(data_register));
}

const char* io_port_finding() {
    return "mmcread --list-ports shows the ports the kernel found (the parport_pc driver, loaded) "
           "with their I/O addresses and whether a port answers there. A port card in a PCI or "
           "PCIe slot has its address in lspci -v, the first \"I/O ports at\" line of the card "
           "(e800 for 0xE800).";
}

// The kernel's ports, each looked at with the in and out instructions: that needs the same access
// as a session, asked for the data register alone and given back after.
int list_ports(std::FILE* out) {
    const linux_parport_list list = linux_parports();
    if (linux_parports_unreadable(list)) {
        print_linux_parports_unreadable(out, list);
        return 1;
    }
    if (list.error != 0 || list.ports.empty()) {
        std::fprintf(out,
                     "The kernel knows no parallel port (%s: %s); with raw port I/O, a port it has "
                     "not found can still be used at its address.\n"
                     "  Load the port driver to have the ports found: sudo modprobe parport_pc.\n",
                     PARPORT_PROC_FOLDER,
                     list.error != 0 ? std::strerror(list.error) : "it names none");
        // No list to read is no list read, as an unreadable one; an empty one was read.
        return list.error != 0 ? 1 : 0;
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
