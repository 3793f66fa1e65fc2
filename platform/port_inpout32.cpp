// Port access on Windows through the port I/O library inpout32.dll: a user program may not execute
// IN and OUT itself, the library's kernel driver does it on the program's behalf.
#include "platform/port.h"

#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/data_register_check.h"
#include "platform/lpt1.h"

namespace {

const char LIBRARY_NAME[] = "inpout32.dll";

// The library's two exports, taken by ordinal.
constexpr WORD READ_ORDINAL = 1;   // short __stdcall (short port)
constexpr WORD WRITE_ORDINAL = 2;  // void __stdcall (short port, short value)
using read_function = short(__stdcall*)(short port);
using write_function = void(__stdcall*)(short port, short value);

struct module_closer {
    void operator()(HMODULE module) const { FreeLibrary(module); }
};
using module_handle = std::unique_ptr<std::remove_pointer_t<HMODULE>, module_closer>;

struct port_library {
    module_handle module;
    read_function read = nullptr;
    write_function write = nullptr;
    empty_port unattached;  // the port while the library is missing
    // The library loads and answers without its kernel driver, which needs installing once as
    // administrator: every read then gives the same value whatever was written.
    data_register_check check;
};

// The reason Windows gave for the last failed call, in its own words.
std::string last_error_text() {
    const DWORD code = GetLastError();
    char text[256] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, text, sizeof text, nullptr);
    std::string reason(text, length);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == ' ' || reason.back() == '.')) {
        reason.pop_back();
    }
    if (reason.empty()) {
        reason = "unknown reason";
    }
    return reason + " (Windows error " + std::to_string(code) + ")";
}

void report_unavailable(const std::string& problem) {
    std::fprintf(stderr,
                 "%s.\n"
                 "The parallel port is reached through the port I/O library %s and its driver: "
                 "install them once, as administrator, and put %s beside mmcread.exe. Until then "
                 "the port reads as one with nothing attached.\n",
                 problem.c_str(), LIBRARY_NAME, LIBRARY_NAME);
}

// One export by ordinal, or nullptr after reporting that it is missing. Function pointers cross
// GetProcAddress's generic type through void(*)(), the one function type a cast to any other is
// expected from.
template <typename function> function find_export(HMODULE module, WORD ordinal, const char* what) {
    const FARPROC address = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
    if (address == nullptr) {
        const std::string reason = last_error_text();  // before anything else can change it
        report_unavailable(std::string(LIBRARY_NAME) + " has no port " + what +
                           " function (ordinal " + std::to_string(ordinal) + "): " + reason);
        return nullptr;
    }
    return reinterpret_cast<function>(reinterpret_cast<void (*)()>(address));
}

port_library load() {
    port_library library;
    library.module.reset(LoadLibraryA(LIBRARY_NAME));
    if (!library.module) {
        const std::string reason = last_error_text();
        report_unavailable(std::string("Cannot load ") + LIBRARY_NAME + ": " + reason);
        return library;
    }
    const auto read = find_export<read_function>(library.module.get(), READ_ORDINAL, "read");
    const auto write =
        read == nullptr ? nullptr
                        : find_export<write_function>(library.module.get(), WRITE_ORDINAL, "write");
    if (write == nullptr) {
        library.module.reset();
        return library;
    }
    library.read = read;
    library.write = write;
    return library;
}

// Loaded at the first port access, not at start-up: the program starts, and runs the commands that
// need no port, on a PC without the library.
port_library& library() {
    static port_library loaded = load();
    return loaded;
}

}  // namespace

std::uint16_t port_read(std::uint16_t port) {
    port_library& lib = library();
    if (lib.read == nullptr) {
        return lib.unattached.read(port);
    }
    const auto value = static_cast<std::uint16_t>(lib.read(static_cast<short>(port)));
    if (port == LPT1_DATA && lib.check.first_mismatch(static_cast<std::uint8_t>(value & 0xFF))) {
        std::fprintf(stderr,
                     "The data register at 0x%04X reads 0x%02X after 0x%02X was written: the port "
                     "does not respond as a parallel port's data register does.\n"
                     "Check that the driver of %s is installed (run its installer once, as "
                     "administrator), that the parallel port is enabled in the firmware (BIOS) "
                     "setup, and that its address there is 0x%04X.\n",
                     static_cast<unsigned>(LPT1_DATA), static_cast<unsigned>(value & 0xFF),
                     static_cast<unsigned>(lib.check.last_written()), LIBRARY_NAME,
                     static_cast<unsigned>(LPT1_DATA));
    }
    return value;
}

void port_write(std::uint16_t port, std::uint16_t value) {
    port_library& lib = library();
    if (lib.write == nullptr) {
        lib.unattached.write(port, value);
        return;
    }
    lib.write(static_cast<short>(port), static_cast<short>(value));
    if (port == LPT1_DATA) {
        lib.check.written(static_cast<std::uint8_t>(value & 0xFF));
    }
}

// The library reports nothing about its accesses: none is known to fail.
std::uint32_t port_failures() {
    return 0;
}
