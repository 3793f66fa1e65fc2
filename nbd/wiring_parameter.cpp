#define NBDKIT_API_VERSION 2
#include "nbd/wiring_parameter.h"

#include <nbdkit-plugin.h>

#include <optional>

#include "link/lines.h"
#include "session/wiring_choice.h"

namespace {

bool given = false;
bool detect = false;
wiring named = DEFAULT_WIRING;
std::optional<cable_in_use> cable;

}  // namespace

bool wiring_config(const char* value, std::string* error) {
    if (given) {
        *error = "wiring= is given twice";
        return false;
    }
    given = true;
    if (std::string(value) == "detect") {
        detect = true;
        return true;
    }
    const wiring_by_pins read = wiring_from_words(value);
    if (!read.ok) {
        *error = std::string("wiring=") + value + ": " + read.reason;
        return false;
    }
    named = read.row;
    return true;
}

const wiring* wiring_named() {
    return given && !detect ? &named : nullptr;
}

bool wiring_ready() {
    if (detect) {
        // The lines of every known cable move: a printer on this port would see them.
        nbdkit_debug("wiring=detect: trying every known wiring on the port's data pins");
        const wiring_detection found = detect_wiring();
        if (found.found) {
            nbdkit_debug("found a card wired as %s", found.row.name);
        } else {
            std::string tried;
            for (const char* name : found.tried) {
                tried += (tried.empty() ? "" : ", ") + std::string(name);
            }
            nbdkit_error("wiring=detect: no card answered on any known wiring (tried %s)",
                         tried.c_str());
        }
    } else {
        set_wiring(named);
    }
    cable.emplace();
    return true;
}

void wiring_done() {
    cable.reset();
}
