// The plugin of the hardware program: the port of this platform's access method.
#include "nbd/variant.h"

const variant_info& variant() {
    static const variant_info info = {
        "mmcread",
        "mmcread: an MMC or SD card on the parallel port",
        "Serves the card wired to the parallel port, read only.",
        "",
        nullptr,
    };
    return info;
}

bool variant_config(const char* key, const char*, std::string* error) {
    *error = std::string("unknown parameter '") + key + "'";
    return false;
}

bool variant_config_complete(std::string*) {
    return true;
}

bool variant_attach(std::string*) {
    return true;
}

void variant_detach() {}
