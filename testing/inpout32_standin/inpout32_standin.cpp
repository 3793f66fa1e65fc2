// A stand-in for the port I/O library inpout32.dll, for tests only: its two port functions are
// served by the simulated card instead of the parallel port. It is set up at the first port access
// from MMCSIM_OPTIONS, which holds the same words as mmcread-sim's command line, e.g.
// "--card sd2 --fault r1-error --fault-block 1 card.bin" (the built-in sample card without an
// image), and from MMCSIM_PORT=dead: the library loads, but its driver is not installed, so every
// read gives 0 and writes go nowhere. MMCSIM_PORT_ADDRESS puts the port's data register at another
// I/O address (0x378 unless set), as a PCI card's is: the port's registers are the eight from
// there, and nothing answers anywhere else (reads give 0xFF, an empty bus). A setting it cannot
// use stops the program with a message, so a test never runs on a card it did not ask for.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "sim/options.h"
#include "sim/sim_card.h"

namespace {

[[noreturn]] void stop(const std::string& message) {
    std::fprintf(stderr, "inpout32 stand-in: %s\n", message.c_str());
    std::exit(EXIT_FAILURE);
}

const char* setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

mmcsim::standin_card card_from_environment() {
    std::string error;
    std::optional<mmcsim::standin_card> card = mmcsim::standin_card_from_environment(&error);
    if (!card) {
        stop(error);
    }
    return std::move(*card);
}

mmcsim::simulated_port make_port() {
    mmcsim::standin_card card = card_from_environment();
    return mmcsim::simulated_port(std::move(card.image), card.settings.card);
}

bool port_is_dead() {
    static const bool dead = [] {
        const char* port = setting("MMCSIM_PORT");
        if (port == nullptr) {
            return false;
        }
        if (std::string(port) != "dead") {
            stop(std::string("MMCSIM_PORT: only \"dead\" is known, not \"") + port + "\"");
        }
        return true;
    }();
    return dead;
}

mmcsim::simulated_port& port() {
    static mmcsim::simulated_port card = make_port();
    return card;
}

constexpr unsigned PORT_REGISTERS = 8;  // data, status, control and the EPP registers

std::uint16_t port_address() {
    static const std::uint16_t address = [] {
        const char* text = setting("MMCSIM_PORT_ADDRESS");
        if (text == nullptr) {
            return mmcsim::PORT_DATA;
        }
        char* end = nullptr;
        const unsigned long value = std::strtoul(text, &end, 0);
        if (*end != '\0' || value == 0 || value > 0xFFFF - PORT_REGISTERS) {
            stop(std::string("MMCSIM_PORT_ADDRESS: not an I/O address: \"") + text + "\"");
        }
        return static_cast<std::uint16_t>(value);
    }();
    return address;
}

// The register of the model's port that address is, when it is one of the port's.
std::optional<std::uint16_t> model_register(short address) {
    const unsigned offset = static_cast<std::uint16_t>(address) - unsigned{port_address()};
    if (offset >= PORT_REGISTERS) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(mmcsim::PORT_DATA + offset);
}

}  // namespace

// Exported by ordinal (inpout32.def) with the library's calling convention.
extern "C" short __stdcall standin_read(short port_address) {
    if (port_is_dead()) {
        return 0;
    }
    const std::optional<std::uint16_t> reg = model_register(port_address);
    return reg ? static_cast<short>(port().read(*reg)) : short{0xFF};
}

extern "C" void __stdcall standin_write(short port_address, short value) {
    if (port_is_dead()) {
        return;
    }
    if (const std::optional<std::uint16_t> reg = model_register(port_address)) {
        port().write(*reg, static_cast<std::uint16_t>(value));
    }
}
