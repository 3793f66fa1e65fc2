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

#include "platform/data_register_check.h"
#include "platform/lpt1.h"
#include "platform/port.h"

namespace {

// The first parallel port the kernel found, whatever its I/O address.
constexpr const char* DEVICE_PATH = "/dev/parport0";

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
    std::fprintf(stderr, "mmcread: cannot %s %s: %s\n", what, DEVICE_PATH, std::strerror(error));
    if (const char* hint = remedy(error, claiming)) {
        std::fprintf(stderr, "  %s\n", hint);
    }
    std::fputs("  Going on without it: the port reads as if nothing were attached.\n", stderr);
}

// Kept apart from the device, so that asking for it never opens the device.
std::uint32_t failed_accesses = 0;

// The claimed device, or the memory of having failed to get it: after one failure no further
// attempt is made, so a missing device costs one message, not one per access.
class parport_device {
  public:
    parport_device() {
        const int fd = ::open(DEVICE_PATH, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            report_failure("open", errno, false);
            return;
        }
        // Exclusive access must be asked for before the claim: no other driver may then use the
        // port between two of our accesses.
        if (::ioctl(fd, PPEXCL) != 0) {
            const int error = errno;
            ::close(fd);
            report_failure("get exclusive access to", error, true);
            return;
        }
        if (::ioctl(fd, PPCLAIM) != 0) {
            const int error = errno;
            ::close(fd);
            report_failure("claim", error, true);
            return;
        }
        fd_ = fd;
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
        if (failed_accesses++ == 0) {
            std::fprintf(stderr,
                         "mmcread: cannot %s of %s: %s\n"
                         "  Whatever was being read from the card then is reported as a failed "
                         "read, and no block read while the port fails is written to an image.\n",
                         what, DEVICE_PATH, std::strerror(error));
        }
        return false;
    }

    // The first sign that nothing answers behind the device.
    void check_read_back(unsigned char value) {
        if (check.first_mismatch(value)) {
            std::fprintf(stderr,
                         "mmcread: the data register of %s reads 0x%02X after 0x%02X was written: "
                         "the port does not respond as a parallel port's data register does.\n"
                         "  Check that the port is enabled in the firmware (BIOS) setup, that the "
                         "parport_pc driver found it at its real address, and that the adapter "
                         "is on the first port.\n",
                         DEVICE_PATH, value, check.last_written());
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
    if (d.fd() < 0 || (port != LPT1_DATA && port != LPT1_STATUS)) {
        return d.unreachable.read(port);
    }
    unsigned char value = 0;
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
    if (port != LPT1_DATA) {
        return;  // the data register is the only one this system drives
    }
    parport_device& d = device();
    unsigned char byte = static_cast<unsigned char>(value & 0xFF);
    d.unreachable.write(port, byte);
    if (d.fd() >= 0 && d.request(PPWDATA, "write the data register (PPWDATA)", &byte)) {
        d.check.written(byte);
    }
}

std::uint32_t port_failures() {
    return failed_accesses;
}
