// The --wiring option of the console programs: a known wiring by name, one by pins, the list of
// known wirings, or detection; and the words each of them prints.
#pragma once

#include <cstdio>
#include <string>

#include "link/wiring.h"

struct wiring_option {
    enum class kind { row, list, detect, refuse };
    kind what = kind::row;
    wiring row = DEFAULT_WIRING;  // row: the wiring to drive
    std::string error;            // refuse: the reason, one sentence without its full stop
};

// "list", "detect", a name of the table or cs=PIN,sck=PIN,mosi=PIN,miso=PIN[,power=PIN].
wiring_option read_wiring_option(const std::string& words);

// The table of known wirings by DB-25 pin, and how to give any other.
void print_wiring_list(std::FILE* out);

// Looks for the card on every known wiring, saying first that this moves pins a printer on the
// port would see, then what was found (or that nothing was, and what was tried) on err. The link
// is left on the wiring found; true when one was.
bool detect_wiring_and_tell(std::FILE* err, const char* program);
