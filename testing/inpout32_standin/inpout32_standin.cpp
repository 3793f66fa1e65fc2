// A stand-in for the port I/O library inpout32.dll, for tests only: its two port functions are
// served by the simulated card instead of the parallel port. It is set up at the first port access
// from MMCSIM_OPTIONS, which holds the same words as mmcread-sim's command line, e.g.
// "--card sd2 --fault r1-error --fault-block 1 card.bin" (the built-in sample card without an
// image). A setting it cannot use stops the program with a message, so a test never runs on a card
// it did not ask for.
#include <cstdio>
#include <cstdlib>
#include <string>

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

mmcsim::sim_settings card_from_environment() {
    const char* words = setting(mmcsim::STANDIN_OPTIONS_VARIABLE);
    const mmcsim::parsed_arguments parsed = mmcsim::parse_standin_words(words ? words : "");
    if (!parsed.ok) {
        stop(std::string(mmcsim::STANDIN_OPTIONS_VARIABLE) + ": " + parsed.error);
    }
    return parsed.settings;
}

mmcsim::card_image image_for(const mmcsim::sim_settings& card) {
    if (card.image_path.empty()) {
        return mmcsim::card_image::sample(card.sample_size_mib);
    }
    std::string error;
    std::optional<mmcsim::card_image> image =
        mmcsim::card_image::open_file(card.image_path, &error);
    if (!image) {
        stop(std::string(mmcsim::STANDIN_OPTIONS_VARIABLE) + ": " + error);
    }
    return *image;
}

mmcsim::simulated_port make_port() {
    const mmcsim::sim_settings card = card_from_environment();
    return mmcsim::simulated_port(image_for(card), card.card);
}

mmcsim::simulated_port& port() {
    static mmcsim::simulated_port card = make_port();
    return card;
}

}  // namespace

// Exported by ordinal (inpout32.def) with the library's calling convention.
extern "C" short __stdcall standin_read(short port_address) {
    return static_cast<short>(port().read(static_cast<std::uint16_t>(port_address)));
}

extern "C" void __stdcall standin_write(short port_address, short value) {
    port().write(static_cast<std::uint16_t>(port_address), static_cast<std::uint16_t>(value));
}
