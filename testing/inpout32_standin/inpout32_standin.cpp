// A stand-in for the port I/O library inpout32.dll, for tests only: its two port functions are
// served by the simulated card instead of the parallel port. It is set up at the first port access
// from environment variables of its own:
//   MMCSIM_IMAGE       raw card image to serve (default: the built-in sample card)
//   MMCSIM_FAIL_BLOCK  number of a block whose reads fail
//   MMCSIM_FAULT       how that block fails: r1_error (the default), error_token, no_token, bad_crc
//   MMCSIM_PORT=dead   the library loads, but its driver is not installed: every read gives 0 and
//                      writes go nowhere
// A setting it cannot use stops the program with a message, so a test never runs on a card it did
// not ask for.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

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

mmcsim::card_image image_from_environment() {
    const char* path = setting("MMCSIM_IMAGE");
    if (path == nullptr) {
        return mmcsim::card_image::sample();
    }
    std::string error;
    std::optional<mmcsim::card_image> image = mmcsim::card_image::open_file(path, &error);
    if (!image) {
        stop("MMCSIM_IMAGE: " + error);
    }
    return *image;
}

mmcsim::block_fault fault_from_environment() {
    const char* name = setting("MMCSIM_FAULT");
    if (name == nullptr) {
        return mmcsim::block_fault::r1_error;
    }
    const struct {
        const char* name;
        mmcsim::block_fault fault;
    } faults[] = {
        {"r1_error", mmcsim::block_fault::r1_error},
        {"error_token", mmcsim::block_fault::error_token},
        {"no_token", mmcsim::block_fault::no_token},
        {"bad_crc", mmcsim::block_fault::bad_crc},
    };
    for (const auto& row : faults) {
        if (std::string(name) == row.name) {
            return row.fault;
        }
    }
    stop(std::string("MMCSIM_FAULT: unknown fault \"") + name +
         "\" (r1_error, error_token, no_token or bad_crc)");
}

mmcsim::card_options options_from_environment() {
    mmcsim::card_options options;
    if (const char* block = setting("MMCSIM_FAIL_BLOCK")) {
        char* end = nullptr;
        errno = 0;
        const long long number = std::strtoll(block, &end, 10);
        if (errno != 0 || *end != '\0' || number < 0) {
            stop(std::string("MMCSIM_FAIL_BLOCK: \"") + block + "\" is not a block number");
        }
        options.fault_block = number;
        options.fault = fault_from_environment();
    }
    return options;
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
    static mmcsim::simulated_port card(image_from_environment(), options_from_environment());
    return card;
}

}  // namespace

// Exported by ordinal (inpout32.def) with the library's calling convention.
extern "C" short __stdcall standin_read(short port_address) {
    if (port_is_dead()) {
        return 0;
    }
    return static_cast<short>(port().read(static_cast<std::uint16_t>(port_address)));
}

extern "C" void __stdcall standin_write(short port_address, short value) {
    if (port_is_dead()) {
        return;
    }
    port().write(static_cast<std::uint16_t>(port_address), static_cast<std::uint16_t>(value));
}
