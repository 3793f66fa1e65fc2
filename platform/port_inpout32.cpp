// Port access on Windows through the port I/O library inpout32.dll: a user program may not execute
// IN and OUT itself, the library's kernel driver does it on the program's behalf. The port
// operations around the library's two functions are port_at_address.cpp's.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/data_register_check.h"
#include "platform/port_at_address.h"
#include "platform/port_choice.h"
#include "platform/windows_error.h"
#include "platform/windows_lpt_ports.h"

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
};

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

bool io_open(std::uint16_t) {
    return library().read != nullptr;
}

std::uint8_t io_in(std::uint16_t port) {
    return static_cast<std::uint8_t>(library().read(static_cast<short>(port)) & 0xFF);
}

void io_out(std::uint16_t port, std::uint8_t value) {
    library().write(static_cast<short>(port), static_cast<short>(value));
}

// The library loads and answers without its kernel driver, which needs installing once as
// administrator: every read then gives the same value whatever was written.
void io_report_data_register(std::uint16_t data_register, std::uint8_t read, std::uint8_t written) {
    std::fprintf(stderr,
                 "The data register at 0x%04X reads 0x%02X after 0x%02X was written: the port "
                 "does not respond as a parallel port's data register does.\n"
                 "No port is there, card or no card. Check that the driver of %s is installed "
                 "(run its installer once, as administrator), that the parallel port is "
                 "enabled in the firmware (BIOS) setup, and that 0x%04X is its address: "
                 "mmcread --list-ports shows the LPT ports Windows knows and whether one "
                 "answers.\n",
                 static_cast<unsigned>(data_register), static_cast<unsigned>(read),
                 static_cast<unsigned>(written), LIBRARY_NAME,
                 static_cast<unsigned>(data_register));
}

const char* io_port_finding() {
    return "mmcread --list-ports shows the LPT ports Windows knows, with their I/O ranges, and "
           "whether a port answers at each. The Device Manager shows the same under Ports (COM & "
           "LPT): the port's Properties, Resources, the first I/O Range (E800-E807 for 0xE800).";
}

// Each LPT port is looked at through the library at the start of its first I/O range: a port's
// registers begin with the data register, and an ECP port's extra registers come in a range after
// it.
int list_ports(std::FILE* out) {
    const windows_lpt_list list = windows_lpt_ports();
    if (!list.ok) {
        std::fprintf(out, "Cannot get the ports Windows knows: %s.\n", list.error.c_str());
        return 1;
    }
    if (list.ports.empty()) {
        std::fputs("Windows knows no LPT port: none in the Ports (COM & LPT) class of the Device "
                   "Manager. Check that the port is enabled in the firmware (BIOS) setup, or that "
                   "the driver of the port card is installed.\n",
                   out);
        return 0;
    }
    for (const windows_lpt_port& port : list.ports) {
        if (port.io.empty()) {
            std::fprintf(out, "%s: %s, no I/O range given\n  not checked: no address to check\n",
                         port.name.c_str(), port.description.c_str());
            continue;
        }
        const std::uint32_t address = port.io.front().first;
        std::fprintf(out, "0x%04X: %s, %s, I/O", static_cast<unsigned>(address), port.name.c_str(),
                     port.description.c_str());
        for (std::size_t i = 0; i < port.io.size(); ++i) {
            std::fprintf(out, "%s 0x%04X-0x%04X", i == 0 ? "" : ",",
                         static_cast<unsigned>(port.io[i].first),
                         static_cast<unsigned>(port.io[i].last));
        }
        std::fputc('\n', out);
        port_library& lib = library();
        if (lib.read == nullptr) {
            std::fprintf(out, "  not checked: %s is not loaded\n", LIBRARY_NAME);
            continue;
        }
        if (address > 0xFFFF) {
            std::fputs("  not checked: the address is past the I/O space the library reaches\n",
                       out);
            continue;
        }
        const auto at = static_cast<short>(address);
        print_data_register_probe(
            out, probe_data_register([&] { return static_cast<std::uint8_t>(lib.read(at) & 0xFF); },
                                     [&](std::uint8_t value) { lib.write(at, value); }));
    }
    return 0;
}
