// The plugin's wiring= parameter, the console's --wiring: a known wiring by name, one by pins, or
// detect. The wiring is set on the link when the card is first opened, the cable's power and
// enables held until the plugin unloads.
#pragma once

#include <string>

#include "link/wiring.h"

constexpr const char* WIRING_HELP =
    "wiring=WIRING         how the card's socket is wired to the port: default, dlc5, "
    "byteblastermv, stk200, wiggler, spi_tt, rayer, cs=PIN,sck=PIN,mosi=PIN,miso=PIN[,power=PIN] "
    "by DB-25 pin, or detect to try each known wiring (listed in the plugin's manual page)";

// Takes wiring=value once; false, with the reason, for one refused.
bool wiring_config(const char* value, std::string* error);
// The wiring wiring= named; nullptr for detect or none given.
const wiring* wiring_named();

// Before the card is identified: the link on the wiring named, or the one detected; the cable's
// needs met. Detection's finding is logged through nbdkit; it never fails the plugin itself (the
// identification that follows says what is wrong).
bool wiring_ready();
// The cable's power and enables put back as found.
void wiring_done();
