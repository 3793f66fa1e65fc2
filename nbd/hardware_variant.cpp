// The plugin of the hardware program: the port of this platform's access method, at the port the
// port= parameter names (the console's --port) or at its default.
#include "link/choose_port.h"
#include "nbd/variant.h"
#include "nbd/wiring_parameter.h"
#include "platform/port_choice.h"

namespace {

std::string port_name;

std::string help_text() {
    const port_help& help = port_help_text();
    return std::string("port=PORT             ") + help.value + "\n" + help.finding + "\n" +
           WIRING_HELP;
}

}  // namespace

const variant_info& variant() {
    static const std::string help = help_text();
    static const variant_info info = {
        "mmcread",
        "mmcread: an MMC or SD card on the parallel port",
        "Serves the card wired to the parallel port, read only unless writable=1.",
        help.c_str(),
        "port",
    };
    return info;
}

bool variant_config(const char* key, const char* value, std::string* error) {
    if (std::string(key) != "port") {
        *error = std::string("unknown parameter '") + key + "' (nbdkit mmcread --help lists them)";
        return false;
    }
    if (!port_name.empty()) {
        *error = "port= is given twice";
        return false;
    }
    port_name = value;
    if (port_name.empty()) {
        *error = "port= needs a port";
        return false;
    }
    return true;
}

bool variant_config_complete(std::string* error) {
    if (port_name.empty()) {
        return true;
    }
    // Chosen before anything can touch the port.
    const port_choice choice = choose_port(port_name);
    if (!choice.ok) {
        *error = choice.error;
        return false;
    }
    return true;
}

void variant_writable(bool) {}

void variant_wiring(const wiring*) {}

bool variant_attach(std::string*) {
    return true;
}

void variant_detach() {}

// The card has every block once write_served returned.
bool variant_flush(std::string*) {
    return true;
}
