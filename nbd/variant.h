// What differs between the plugin of the hardware and the plugin of the simulated card: their
// names and parameters, and how the port is set up before the card is identified.
#pragma once

#include <string>

#include "link/wiring.h"

struct variant_info {
    const char* name;  // nbdkit's name of the plugin: nbdkit NAME ...
    const char* longname;
    const char* description;
    const char* config_help;       // nbdkit NAME --help
    const char* magic_config_key;  // the key of a parameter given without one; nullptr: none
};

// Made at its first call, so that it is ready whatever the order of static initialisation.
const variant_info& variant();

// One key=value parameter, in the order given. False, with the reason, for one not taken.
bool variant_config(const char* key, const char* value, std::string* error);

// The wiring the plugin drives the card on (wiring=), before variant_config_complete; nullptr for
// wiring=detect. The simulated card's socket is wired so too unless card-wiring= says otherwise.
void variant_wiring(const wiring* row);

// After the last parameter: what they say together.
bool variant_config_complete(std::string* error);

// writable=1 or 0, as the plugin took it, before variant_config_complete.
void variant_writable(bool writable);

// The port ready for the card, before the first access.
bool variant_attach(std::string* error);
void variant_detach();
// What was written handed on past the port (the simulated card's image file). False, with the
// reason, when that failed.
bool variant_flush(std::string* error);
