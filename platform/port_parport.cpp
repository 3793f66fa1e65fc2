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

#include "link/lines.h"
#include "platform/port.h"

namespace {

// The first parallel port the kernel found, whatever its I/O address.
constexpr const char* DEVICE_PATH = "/dev/parport0";

// Status register of a port with nothing attached: every input pin floats high, and the port
// inverts BUSY into bit 7, so a missing card's DO reads as a high level.
constexpr std::uint8_t STATUS_NOTHING_ATTACHED = 0x7F;
// Any other register address reads as an empty bus.
constexpr std::uint8_t OPEN_BUS = 0xFF;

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

    // Without the device the data register still reads back what was last written, as a port's
    // output latch does, so the line levels stay consistent.
    unsigned char latch = 0x00;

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
    if (port == lpt_base) {
        unsigned char value = d.latch;
        if (d.fd() >= 0) {
            ::ioctl(d.fd(), PPRDATA, &value);
        }
        return value;
    }
    if (port == lpt_base + STATUS_OFFSET) {
        unsigned char value = STATUS_NOTHING_ATTACHED;
        if (d.fd() >= 0) {
            // The raw register: bit 7 is BUSY as the port inverts it.
            ::ioctl(d.fd(), PPRSTATUS, &value);
        }
        return value;
    }
    return OPEN_BUS;
}

void port_write(std::uint16_t port, std::uint16_t value) {
    if (port != lpt_base) {
        return;  // the data register is the only one this system drives
    }
    parport_device& d = device();
    unsigned char byte = static_cast<unsigned char>(value & 0xFF);
    if (d.fd() >= 0) {
        ::ioctl(d.fd(), PPWDATA, &byte);
    } else {
        d.latch = byte;
    }
}
