// The plugin of the simulated card: the card the simulated card's words describe, the words of
// mmcread-sim's command line and of the stand-ins, given as key=value (card=sdhc, fault-block=5,
// a flag as stuck-idle=1, the image as image=FILE or as the one parameter without a key). The
// plugin's writable=1 is the simulated card's --writable too: the card's writes go into the image
// file (the built-in sample keeps them in memory).
#include <memory>
#include <optional>
#include <vector>

#include "nbd/variant.h"
#include "nbd/wiring_parameter.h"
#include "sim/options.h"
#include "sim/port_sim.h"
#include "sim/sim_card.h"

namespace {

std::vector<std::string> words;
bool image_given = false;
bool writable = false;
mmcsim::sim_settings settings;
std::unique_ptr<mmcsim::simulated_port> port;
std::optional<wiring> plugin_wiring;  // wiring=, when it names one

const mmcsim::option_row* option_named(const std::string& name) {
    for (const mmcsim::option_row& row : mmcsim::option_table()) {
        if (name == row.name && !row.program_only) {
            return &row;
        }
    }
    return nullptr;
}

// The parameters as nbdkit --help shows them, from the simulated card's own option table.
std::string help_text() {
    std::string text =
        "[image=]FILE          the card's image, read only unless writable=1; none: the built-in "
        "sample";
    for (const mmcsim::option_row& row : mmcsim::option_table()) {
        // writable= is the plugin's own, and the simulated card's with it.
        if (row.program_only || std::string(row.name) == "writable") {
            continue;
        }
        std::string key = std::string(row.name) + "=" +
                          (row.kind == mmcsim::value_kind::flag ? "1" : row.value_name);
        if (key.size() < 22) {
            key.resize(22, ' ');
        }
        text += "\n" + key + row.help;
    }
    return text + "\n" + WIRING_HELP;
}

}  // namespace

const variant_info& variant() {
    static const std::string help = help_text();
    static const variant_info info = {
        "mmcread-sim",
        "mmcread-sim: the simulated MMC or SD card",
        "Serves the simulated card of mmcread-sim, read only unless writable=1, for trying the "
        "plugin without the adapter.",
        help.c_str(),
        "image",
    };
    return info;
}

bool variant_config(const char* key, const char* value, std::string* error) {
    const std::string name = key;
    if (name == "image") {
        image_given = true;
        words.emplace_back(value);
        return true;
    }
    const mmcsim::option_row* row = option_named(name);
    if (row == nullptr) {
        *error = "unknown parameter '" + name + "' (nbdkit mmcread-sim --help lists them)";
        return false;
    }
    if (row->kind == mmcsim::value_kind::flag) {
        const std::string v = value;
        if (v == "1" || v == "true" || v == "yes" || v == "on") {
            words.push_back("--" + name);
        } else if (v != "0" && v != "false" && v != "no" && v != "off") {
            *error = name + " is a flag: " + name + "=1 or " + name + "=0, not '" + v + "'";
            return false;
        }
        return true;
    }
    words.push_back("--" + name);
    words.emplace_back(value);
    return true;
}

void variant_writable(bool on) {
    writable = on;
}

void variant_wiring(const wiring* row) {
    if (row != nullptr) {
        plugin_wiring = *row;
    }
}

bool variant_config_complete(std::string* error) {
    if (writable && image_given) {
        words.emplace_back("--writable");
    }
    const mmcsim::parsed_arguments parsed = mmcsim::parse_standin_arguments(words);
    if (!parsed.ok) {
        *error = parsed.error;
        return false;
    }
    settings = parsed.settings;
    if (plugin_wiring && !settings.card_wiring_given) {
        settings.card.wired = *plugin_wiring;
    }
    return true;
}

bool variant_attach(std::string* error) {
    std::optional<mmcsim::card_image> image = mmcsim::card_image_for(settings, error);
    if (!image) {
        return false;
    }
    port = std::make_unique<mmcsim::simulated_port>(std::move(*image), settings.card);
    port_sim_attach(port.get());
    return true;
}

bool variant_flush(std::string* error) {
    return !port || port->flush_writes(error);
}

void variant_detach() {
    port_sim_attach(nullptr);
    port.reset();
}
