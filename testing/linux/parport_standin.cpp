// Stand-in for the kernel's parallel-port device, loaded into the real mmcread with LD_PRELOAD. It
// takes over opening the device (/dev/parport0 unless told another) and the ioctls and close on
// the descriptor it hands out, and answers the register ioctls from the simulated card. Every
// other /dev/parport* is refused as missing. It also takes over ioperm and always refuses it, so
// a raw port I/O build under test never reaches real ports; and it can serve the kernel's
// description of its ports from a folder of the test's.
//
// Environment:
//   MMCSIM_OPTIONS                 the card: the same words as mmcread-sim's command line, e.g.
//                                  "--card sdhc --fault no-token --fault-block 3 card.img"
//                                  (the built-in sample card without an image)
//   PARPORT_STANDIN_DEVICE         the device's path (/dev/parport0 unless set)
//   PARPORT_STANDIN_SYSTEM         a folder standing for the file system's root when the kernel's
//                                  description of its ports is read (/proc/sys/dev/parport,
//                                  /sys/class/ppdev): DIR/proc/sys/dev/parport/parport1/base-addr
//                                  and so on, with sysfs's links as relative symbolic links
//   PARPORT_STANDIN_SYSTEM_ERRNO   opening the folder of that description, /proc/sys/dev/parport,
//                                  fails with this error (EACCES, EIO...)
//   PARPORT_STANDIN_LOG            file that gets one line per call on the device ("PPWDATA 05")
//   PARPORT_STANDIN_OPEN_ERRNO     open fails with this error (EACCES, EBUSY, ENOENT...)
//   PARPORT_STANDIN_CLAIM_ERRNO    PPCLAIM fails with this error
//   PARPORT_STANDIN_IOPERM_ERRNO   the error ioperm fails with (EPERM unless set)
//   PARPORT_STANDIN_FAIL           ERRNO@BLOCK: the adapter goes away while block BLOCK is read;
//                                  from REGISTER_CALLS_BEFORE_FAILING register ioctls after its
//                                  READ_SINGLE_BLOCK on, every register ioctl fails with ERRNO
//   PARPORT_STANDIN_PORT=dead      the device opens, but no port answers behind it: every
//                                  register read gives 0xFF whatever was written
//   PARPORT_STANDIN_FCLOSE_ERRNO   every fclose fails with this error, after closing the stream
//                                  as it should (a file system that reports an error at close)
#undef _FORTIFY_SOURCE  // the fortified open wrappers would clash with the definitions below

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "sim/options.h"
#include "sim/sim_card.h"

namespace {

constexpr const char* DEFAULT_DEVICE = "/dev/parport0";
constexpr const char* DEVICE_PREFIX = "/dev/parport";
// Where the kernel describes its ports, served from PARPORT_STANDIN_SYSTEM.
constexpr const char* SYSTEM_PREFIXES[] = {"/proc/sys/dev/parport", "/sys/class/ppdev"};

struct errno_name {
    const char* name;
    int value;
};

const errno_name ERRNO_NAMES[] = {
    {"EACCES", EACCES}, {"EPERM", EPERM}, {"EBUSY", EBUSY}, {"ENOENT", ENOENT},
    {"ENODEV", ENODEV}, {"ENXIO", ENXIO}, {"EIO", EIO},
};

// About 86 bytes into the block's data: the card's answer and token are through, the data half
// way.
constexpr long REGISTER_CALLS_BEFORE_FAILING = 5000;

const char* name_of(int error) {
    for (const errno_name& e : ERRNO_NAMES) {
        if (e.value == error) {
            return e.name;
        }
    }
    return "E?";
}

// A stand-in set up wrongly would make every test result meaningless: stop the program at once.
[[noreturn]] void bad_setup(const std::string& what) {
    std::fprintf(stderr, "parport_standin: %s\n", what.c_str());
    std::_Exit(125);
}

const char* setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// 0 when the variable is not set.
int errno_setting(const char* name) {
    const char* value = setting(name);
    if (value == nullptr) {
        return 0;
    }
    for (const errno_name& e : ERRNO_NAMES) {
        if (std::strcmp(e.name, value) == 0) {
            return e.value;
        }
    }
    bad_setup(std::string(name) + ": unknown error name " + value);
}

// The card as MMCSIM_OPTIONS describes it.
mmcsim::standin_card card_from_environment() {
    std::string error;
    std::optional<mmcsim::standin_card> card = mmcsim::standin_card_from_environment(&error);
    if (!card) {
        bad_setup(error);
    }
    return std::move(*card);
}

template <typename function> function next_definition(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        bad_setup(std::string("no libc definition of ") + name);
    }
    return reinterpret_cast<function>(symbol);
}

// The device as the program sees it. Built at the first call that concerns it; it outlives the
// program's own objects of static storage, which are all built later.
struct device_state {
    int fd = -1;  // the descriptor handed out for the device, a real one onto /dev/null
    bool exclusive = false;
    bool claimed = false;
    std::optional<mmcsim::simulated_port> port;
    bool dead = false;   // PARPORT_STANDIN_PORT=dead
    int fail_errno = 0;  // PARPORT_STANDIN_FAIL: the error, 0 for none
    std::int64_t fail_block = -1;
    long calls_to_failure = -1;  // counting down once the block was asked for; 0: failing
    std::FILE* log = nullptr;    // flushed by the C library at exit, after the program's last call

    device_state() {
        if (const char* path = setting("PARPORT_STANDIN_LOG")) {
            log = std::fopen(path, "w");
            if (log == nullptr) {
                bad_setup(std::string("cannot create the log ") + path + ": " +
                          std::strerror(errno));
            }
        }
    }

    void note(const char* what) {
        if (log != nullptr) {
            std::fprintf(log, "%s\n", what);
        }
    }

    void note(const char* what, const char* detail) {
        if (log != nullptr) {
            std::fprintf(log, "%s %s\n", what, detail);
        }
    }

    void note_register(const char* what, unsigned char value) {
        if (log != nullptr) {
            std::fprintf(log, "%s %02X\n", what, value);
        }
    }
};

device_state& device() {
    static device_state state;
    return state;
}

void failure_from_environment(device_state& d) {
    d.dead = false;
    if (const char* port = setting("PARPORT_STANDIN_PORT")) {
        if (std::strcmp(port, "dead") != 0) {
            bad_setup(std::string("PARPORT_STANDIN_PORT: only \"dead\" is known, not ") + port);
        }
        d.dead = true;
    }
    d.fail_errno = 0;
    d.calls_to_failure = -1;
    const char* fail = setting("PARPORT_STANDIN_FAIL");
    if (fail == nullptr) {
        return;
    }
    const std::string text = fail;
    const std::size_t at = text.find('@');
    if (at == std::string::npos) {
        bad_setup("PARPORT_STANDIN_FAIL: expected ERRNO@BLOCK, not " + text);
    }
    const std::string error = text.substr(0, at);
    for (const errno_name& e : ERRNO_NAMES) {
        if (error == e.name) {
            d.fail_errno = e.value;
        }
    }
    char* end = nullptr;
    d.fail_block = std::strtoll(text.c_str() + at + 1, &end, 10);
    if (d.fail_errno == 0 || *end != '\0' || d.fail_block < 0) {
        bad_setup("PARPORT_STANDIN_FAIL: expected ERRNO@BLOCK, not " + text);
    }
    d.port->set_trace([&d](const mmcsim::trace_event& e) {
        if (e.what == mmcsim::trace_event::kind::command && e.index == 17 &&
            e.argument == d.fail_block * 512 && d.calls_to_failure < 0) {
            d.calls_to_failure = REGISTER_CALLS_BEFORE_FAILING;
        }
    });
}

const char* device_path() {
    const char* path = setting("PARPORT_STANDIN_DEVICE");
    return path != nullptr ? path : DEFAULT_DEVICE;
}

// The stand-in's device, or any other parallel-port device, which is refused: a test never
// reaches a real port.
bool is_device(const char* path) {
    return path != nullptr && std::strncmp(path, DEVICE_PREFIX, std::strlen(DEVICE_PREFIX)) == 0;
}

// path as the test's folder serves it when it is part of the kernel's description of its ports;
// path itself otherwise.
std::string system_path(const char* path) {
    const char* root = setting("PARPORT_STANDIN_SYSTEM");
    if (root == nullptr || path == nullptr) {
        return path != nullptr ? path : "";
    }
    for (const char* prefix : SYSTEM_PREFIXES) {
        const std::size_t n = std::strlen(prefix);
        if (std::strncmp(path, prefix, n) == 0 && (path[n] == '\0' || path[n] == '/')) {
            return std::string(root) + path;
        }
    }
    return path;
}

bool takes_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

int open_device(const char* path, int flags) {
    device_state& d = device();
    if (std::strcmp(path, device_path()) != 0) {
        d.note("open", (std::string(path) + " ENOENT").c_str());
        errno = ENOENT;
        return -1;
    }
    if (const int error = errno_setting("PARPORT_STANDIN_OPEN_ERRNO")) {
        d.note("open", name_of(error));
        errno = error;
        return -1;
    }
    if ((flags & O_ACCMODE) != O_RDWR) {
        d.note("open", "not O_RDWR");
        errno = EINVAL;
        return -1;
    }
    static const auto real_open = next_definition<int (*)(const char*, int, ...)>("open");
    const int fd = real_open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0) {
        bad_setup(std::string("cannot open /dev/null: ") + std::strerror(errno));
    }
    d.note("open");
    d.fd = fd;
    d.exclusive = false;
    d.claimed = false;
    mmcsim::standin_card card = card_from_environment();
    d.port.emplace(std::move(card.image), card.settings.card);
    failure_from_environment(d);
    return fd;
}

// ppdev refuses register access before the claim.
int register_ioctl(device_state& d, const char* name, unsigned char* value, bool write) {
    if (!d.claimed) {
        d.note(name, "unclaimed");
        errno = EINVAL;
        return -1;
    }
    if (d.calls_to_failure > 0) {
        --d.calls_to_failure;
    } else if (d.calls_to_failure == 0) {
        d.note(name, name_of(d.fail_errno));
        errno = d.fail_errno;
        return -1;
    }
    if (d.dead) {
        if (!write) {
            *value = 0xFF;
        }
    } else {
        const bool control =
            std::strcmp(name, "PPRCONTROL") == 0 || std::strcmp(name, "PPWCONTROL") == 0;
        const std::uint16_t reg = control                               ? mmcsim::PORT_CONTROL
                                  : std::strcmp(name, "PPRSTATUS") == 0 ? mmcsim::PORT_STATUS
                                                                        : mmcsim::PORT_DATA;
        if (write) {
            d.port->write(reg, *value);
        } else {
            *value = static_cast<unsigned char>(d.port->read(reg));
        }
    }
    d.note_register(name, *value);
    return 0;
}

int device_ioctl(device_state& d, unsigned long request, void* argument) {
    unsigned char* byte = static_cast<unsigned char*>(argument);
    switch (request) {
    case PPRDATA:
        return register_ioctl(d, "PPRDATA", byte, false);
    case PPWDATA:
        return register_ioctl(d, "PPWDATA", byte, true);
    case PPRSTATUS:
        return register_ioctl(d, "PPRSTATUS", byte, false);
    case PPRCONTROL:
        return register_ioctl(d, "PPRCONTROL", byte, false);
    case PPWCONTROL:
        return register_ioctl(d, "PPWCONTROL", byte, true);
    case PPEXCL:
        // Exclusive access is granted at the claim; asked for afterwards it is refused.
        if (d.claimed) {
            d.note("PPEXCL", "after claim");
            errno = EBUSY;
            return -1;
        }
        d.note("PPEXCL");
        d.exclusive = true;
        return 0;
    case PPCLAIM:
        if (const int error = errno_setting("PARPORT_STANDIN_CLAIM_ERRNO")) {
            d.note("PPCLAIM", name_of(error));
            errno = error;
            return -1;
        }
        d.note("PPCLAIM");
        d.claimed = true;
        return 0;
    case PPRELEASE:
        d.note(d.claimed ? "PPRELEASE" : "PPRELEASE unclaimed");
        d.claimed = false;
        return 0;
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "0x%lX", request);
        d.note("ioctl", text);
        errno = ENOTTY;
        return -1;
    }
    }
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    if (is_device(path)) {
        return open_device(path, flags);
    }
    mode_t mode = 0;
    if (takes_mode(flags)) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    static const auto next = next_definition<int (*)(const char*, int, ...)>("open");
    return next(system_path(path).c_str(), flags, mode);
}

int open64(const char* path, int flags, ...) {
    if (is_device(path)) {
        return open_device(path, flags);
    }
    mode_t mode = 0;
    if (takes_mode(flags)) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    static const auto next = next_definition<int (*)(const char*, int, ...)>("open64");
    return next(system_path(path).c_str(), flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    if (is_device(path)) {
        return open_device(path, flags);
    }
    mode_t mode = 0;
    if (takes_mode(flags)) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    static const auto next = next_definition<int (*)(int, const char*, int, ...)>("openat");
    return next(dir, system_path(path).c_str(), flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    if (is_device(path)) {
        return open_device(path, flags);
    }
    mode_t mode = 0;
    if (takes_mode(flags)) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    static const auto next = next_definition<int (*)(int, const char*, int, ...)>("openat64");
    return next(dir, system_path(path).c_str(), flags, mode);
}

// The checked variants a program built with _FORTIFY_SOURCE calls.
int __open_2(const char* path, int flags) {
    return is_device(path) ? open_device(path, flags) : open(path, flags);
}

int __open64_2(const char* path, int flags) {
    return is_device(path) ? open_device(path, flags) : open64(path, flags);
}

int __openat_2(int dir, const char* path, int flags) {
    return is_device(path) ? open_device(path, flags) : openat(dir, path, flags);
}

int __openat64_2(int dir, const char* path, int flags) {
    return is_device(path) ? open_device(path, flags) : openat64(dir, path, flags);
}

DIR* opendir(const char* path) {
    if (std::strcmp(path, SYSTEM_PREFIXES[0]) == 0) {
        if (const int error = errno_setting("PARPORT_STANDIN_SYSTEM_ERRNO")) {
            errno = error;
            return nullptr;
        }
    }
    static const auto next = next_definition<DIR* (*)(const char*)>("opendir");
    return next(system_path(path).c_str());
}

ssize_t readlink(const char* path, char* buffer, std::size_t size) noexcept {
    static const auto next =
        next_definition<ssize_t (*)(const char*, char*, std::size_t)>("readlink");
    return next(system_path(path).c_str(), buffer, size);
}

ssize_t __readlink_chk(const char* path, char* buffer, std::size_t size, std::size_t) {
    return readlink(path, buffer, size);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list rest;
    va_start(rest, request);
    void* argument = va_arg(rest, void*);
    va_end(rest);
    device_state& d = device();
    if (fd >= 0 && fd == d.fd) {
        return device_ioctl(d, request, argument);
    }
    static const auto next = next_definition<int (*)(int, unsigned long, ...)>("ioctl");
    return next(fd, request, argument);
}

int close(int fd) {
    device_state& d = device();
    if (fd >= 0 && fd == d.fd) {
        d.note(d.claimed ? "close claimed" : "close");
        d.fd = -1;
        d.claimed = false;
        d.port.reset();
    }
    static const auto next = next_definition<int (*)(int)>("close");
    return next(fd);
}

int fclose(std::FILE* stream) {
    static const auto next = next_definition<int (*)(std::FILE*)>("fclose");
    const int result = next(stream);
    if (const int error = errno_setting("PARPORT_STANDIN_FCLOSE_ERRNO")) {
        errno = error;
        return EOF;
    }
    return result;
}

// Raw port I/O: refused, and the request recorded.
int ioperm(unsigned long from, unsigned long count, int turn_on) {
    device_state& d = device();
    char text[48];
    std::snprintf(text, sizeof text, "0x%lX %lu %d", from, count, turn_on);
    d.note("ioperm", text);
    const int error = errno_setting("PARPORT_STANDIN_IOPERM_ERRNO");
    errno = error != 0 ? error : EPERM;
    return -1;
}

}  // extern "C"
