// Port access through the Linux parallel-port device (ppdev). The device is opened and claimed at
// the first port access, never at start-up, and released when the program ends. Each port access
// is exactly one ioctl.
#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <string>

#include "platform/data_register_check.h"
#include "platform/linux_parports.h"
#include "platform/lpt1.h"
#include "platform/port.h"
#include "platform/port_choice.h"

namespace {

// The device the program uses: the first parallel port the kernel found, whatever its I/O
// address, unless --port names another. The registers are the device's, so the link keeps LPT1's
// addresses and the ioctls below stand for them.
std::string& device_path() {
    static std::string path = "/dev/parport0";
    return path;
}

// What the operator can do about a failure, by the reason the kernel gave.
const char* remedy(int error, bool claiming) {
    switch (error) {
    case EACCES:
    case EPERM:
        return "Add your user to the lp group (sudo usermod -aG lp \"$USER\") and log in again.";
    case EBUSY:
        return "The lp printer driver holds the port: unload it with sudo modprobe -r lp.";
    case ENXIO:
        if (claiming) {
            // An exclusive claim is refused while any other driver is registered on the port.
            return "Another driver holds the port, usually the lp printer driver: unload it with "
                   "sudo modprobe -r lp. If no port is present, load parport_pc.";
        }
        return "Load the parallel-port drivers: sudo modprobe parport_pc ppdev.";
    case ENOENT:
    case ENODEV:
        return "Load the parallel-port drivers: sudo modprobe parport_pc ppdev.";
    default:
        return nullptr;
    }
}

void report_failure(const char* what, int error, bool claiming) {
    std::fprintf(stderr, "mmcread: cannot %s %s: %s\n", what, device_path().c_str(),
                 std::strerror(error));
    if (const char* hint = remedy(error, claiming)) {
        std::fprintf(stderr, "  %s\n", hint);
    }
    std::fputs("  Without it the port reads as if nothing were attached.\n", stderr);
}

// Kept apart from the device, so that asking for them never opens the device.
std::uint32_t failed_accesses = 0;
bool no_port_answered = false;  // the device not had, an access failed, or the read-back differed

// Opens the device and claims the port exclusively: the descriptor, or -1 with the step that
// failed and the reason.
int open_and_claim(const char* path, const char** failed_step, int* error) {
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *failed_step = "open";
        *error = errno;
        return -1;
    }
    // Exclusive access must be asked for before the claim: no other driver may then use the
    // port between two of our accesses.
    if (::ioctl(fd, PPEXCL) != 0) {
        *failed_step = "get exclusive access to";
    } else if (::ioctl(fd, PPCLAIM) != 0) {
        *failed_step = "claim";
    } else {
        return fd;
    }
    *error = errno;
    ::close(fd);
    return -1;
}

// The claimed device, or the memory of having failed to get it: after one failure no further
// attempt is made, so a missing device costs one message, not one per access.
class parport_device {
  public:
    parport_device() {
        const char* step = nullptr;
        int error = 0;
        fd_ = open_and_claim(device_path().c_str(), &step, &error);
        if (fd_ < 0) {
            no_port_answered = true;
            report_failure(step, error, std::strcmp(step, "open") != 0);
        }
    }

    ~parport_device() {
        if (fd_ >= 0) {
            ::ioctl(fd_, PPRELEASE);
            ::close(fd_);
        }
    }

    parport_device(const parport_device&) = delete;
    parport_device& operator=(const parport_device&) = delete;

    int fd() const { return fd_; }

    // Without the device, and for an access that failed, the port reads as one with nothing
    // attached.
    empty_port unreachable;
    data_register_check check;

    // One register ioctl. The first failure is reported, the later ones only counted: a port that
    // fails once (an adapter unplugged, a device error) usually fails at every access after.
    bool request(unsigned long code, const char* what, unsigned char* value) {
        if (::ioctl(fd_, code, value) == 0) {
            return true;
        }
        const int error = errno;
        no_port_answered = true;
        if (failed_accesses++ == 0) {
            std::fprintf(stderr,
                         "mmcread: cannot %s of %s: %s\n"
                         "  Whatever was being read from the card then is reported as a failed "
                         "read, and no block read while the port fails is written to an image.\n",
                         what, device_path().c_str(), std::strerror(error));
        }
        return false;
    }

    // The first sign that no port answers behind the device.
    void check_read_back(unsigned char value) {
        if (check.first_mismatch(value)) {
            no_port_answered = true;
            std::fprintf(stderr,
                         "mmcread: the data register of %s reads 0x%02X after 0x%02X was written: "
                         "the port does not respond as a parallel port's data register does.\n"
                         "  No port is there, card or no card. Check that the port is enabled in "
                         "the firmware (BIOS) setup and that the parport_pc driver found it at its "
                         "real address; mmcread --list-ports shows every port and whether one "
                         "answers.\n",
                         device_path().c_str(), value, check.last_written());
        }
    }

  private:
    int fd_ = -1;
};

parport_device& device() {
    static parport_device instance;
    return instance;
}

}  // namespace

std::uint16_t port_read(std::uint16_t port) {
    parport_device& d = device();
    if (d.fd() < 0 || (port != LPT1_DATA && port != LPT1_STATUS && port != LPT1_CONTROL)) {
        return d.unreachable.read(port);
    }
    unsigned char value = 0;
    if (port == LPT1_CONTROL) {
        // The register as it stands, its inverted bits not flipped back.
        if (!d.request(PPRCONTROL, "read the control register (PPRCONTROL)", &value)) {
            return d.unreachable.read(port);
        }
        return value;
    }
    if (port == LPT1_DATA) {
        if (!d.request(PPRDATA, "read the data register (PPRDATA)", &value)) {
            return d.unreachable.read(port);
        }
        d.check_read_back(value);
        return value;
    }
    // The raw register: bit 7 is BUSY as the port inverts it.
    if (!d.request(PPRSTATUS, "read the status register (PPRSTATUS)", &value)) {
        return d.unreachable.read(port);
    }
    return value;
}

void port_write(std::uint16_t port, std::uint16_t value) {
    if (port != LPT1_DATA && port != LPT1_CONTROL) {
        return;  // the status register is read-only
    }
    parport_device& d = device();
    unsigned char byte = static_cast<unsigned char>(value & 0xFF);
    if (port == LPT1_CONTROL) {
        // Only a cable with an enable on a control line asks for this.
        d.unreachable.write(port, byte);
        if (d.fd() >= 0) {
            d.request(PPWCONTROL, "write the control register (PPWCONTROL)", &byte);
        }
        return;
    }
    d.unreachable.write(port, byte);
    if (d.fd() >= 0 && d.request(PPWDATA, "write the data register (PPWDATA)", &byte)) {
        d.check.written(byte);
    }
}

std::uint32_t port_failures() {
    return failed_accesses;
}

bool port_answers() {
    return !no_port_answered;
}

port_choice find_port(const std::string& name) {
    port_choice choice;
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) {
        choice.error =
            "--port takes a parallel-port device such as /dev/parport1 in this build, not "
            "an I/O address ('" +
            name + "'): mmcread --list-ports shows each device with its address";
        return choice;
    }
    device_path() = name;
    choice.ok = true;
    choice.data_register = LPT1_DATA;
    return choice;
}

const port_help& port_help_text() {
    static const port_help text{
        "the parallel-port device the adapter is on, such as /dev/parport1 (default "
        "/dev/parport0, the first port the kernel found)",
        "mmcread --list-ports shows each /dev/parportN with its I/O address, its driver and "
        "whether a port answers there. A port card in a PCI or PCIe slot has its address in "
        "lspci -v, the first \"I/O ports at\" line of the card (e800 for 0xE800); the parport_pc "
        "driver, or parport_serial for a card with serial ports too, makes it a /dev/parportN."};
    return text;
}

int list_ports(std::FILE* out) {
    const linux_parport_list list = linux_parports();
    if (linux_parports_unreadable(list)) {
        print_linux_parports_unreadable(out, list);
        return 1;
    }
    if (list.error != 0) {
        std::fprintf(out,
                     "The kernel knows no parallel port: cannot read %s: %s.\n"
                     "  Load the parallel-port drivers: sudo modprobe parport_pc ppdev.\n",
                     PARPORT_PROC_FOLDER, std::strerror(list.error));
        // No list to read is no list read, as an unreadable one.
        return 1;
    }
    if (list.ports.empty()) {
        std::fprintf(out,
                     "The kernel knows no parallel port (%s names none).\n"
                     "  Check that the port is enabled in the firmware (BIOS) setup, and that "
                     "parport_pc is loaded: sudo modprobe parport_pc ppdev.\n",
                     PARPORT_PROC_FOLDER);
        return 0;
    }
    for (const linux_parport& port : list.ports) {
        const std::string path = parport_device_path(port);
        print_linux_parport(out, port, false);
        const char* step = nullptr;
        int error = 0;
        const int fd = open_and_claim(path.c_str(), &step, &error);
        if (fd < 0) {
            std::fprintf(out, "  not checked: cannot %s %s: %s\n", step, path.c_str(),
                         std::strerror(error));
            // The kernel has the port, so only its device is missing.
            const char* hint = error == ENOENT
                                   ? "Load the parallel-port device driver: sudo modprobe ppdev."
                                   : remedy(error, std::strcmp(step, "open") != 0);
            if (hint != nullptr) {
                std::fprintf(out, "  %s\n", hint);
            }
            continue;
        }
        bool failed = false;
        const data_register_probe probe = probe_data_register(
            [&] {
                unsigned char value = OPEN_BUS;
                failed = failed || ::ioctl(fd, PPRDATA, &value) != 0;
                return static_cast<std::uint8_t>(value);
            },
            [&](std::uint8_t value) {
                unsigned char byte = value;
                failed = failed || ::ioctl(fd, PPWDATA, &byte) != 0;
            });
        const int error_after = errno;
        ::ioctl(fd, PPRELEASE);
        ::close(fd);
        if (failed) {
            std::fprintf(out, "  not checked: the register ioctls of %s failed: %s\n", path.c_str(),
                         std::strerror(error_after));
        } else {
            print_data_register_probe(out, probe);
        }
    }
    return 0;
}
