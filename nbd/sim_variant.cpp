// The plugin of the simulated card: the card the simulated card's words describe, the words of
// mmcread-sim's command line and of the stand-ins, given as key=value (card=sdhc, fault-block=5,
// a flag as stuck-idle=1, the image as image=FILE or as the one parameter without a key). The
// plugin's writable=1 is the simulated card's --writable too: the card's writes go into the image
// file (the built-in sample keeps them in memory).
#include <algorithm>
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

// Whether word, after an option's name in the simulated card's words, is that option's value: a
// value's name in capitals (N, KIND), a number, or one of its choices.
bool is_value_word(const mmcsim::option_row& row, const std::string& word) {
    if (word.empty()) {
        return false;
    }
    if ((word[0] >= 'A' && word[0] <= 'Z') || (word[0] >= '0' && word[0] <= '9')) {
        return true;
    }
    if (row.kind == mmcsim::value_kind::choice) {
        for (std::size_t i = 0; row.choices[i] != nullptr; ++i) {
            if (word == row.choices[i]) {
                return true;
            }
        }
    }
    return false;
}

// The simulated card's words are those of mmcread-sim's command line ("--fault-block N"); the
// plugin's user types keys, so they are said as keys: fault-block=N, a flag as stuck-idle=1.
std::string as_keys(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t dashes; (dashes = text.find("--", at)) != std::string::npos;) {
        out += text.substr(at, dashes - at);
        std::size_t end = dashes + 2;
        while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') ||
                                     (text[end] >= '0' && text[end] <= '9') || text[end] == '-')) {
            ++end;
        }
        const mmcsim::option_row* row = option_named(text.substr(dashes + 2, end - dashes - 2));
        if (row == nullptr && text.compare(dashes + 2, end - dashes - 2, "writable") == 0) {
            out += "writable=1";
            at = end;
            continue;
        }
        if (row == nullptr) {
            out += text.substr(dashes, end - dashes);
            at = end;
            continue;
        }
        out += std::string(row->name) + "=";
        if (row->kind == mmcsim::value_kind::flag) {
            out += "1";
        } else if (end < text.size() && text[end] == ' ' &&
                   is_value_word(*row, text.substr(end + 1, text.find_first_of(" ,;:)", end + 1) -
                                                                end - 1))) {
            ++end;
        } else {
            out += row->value_name;
        }
        at = end;
    }
    return out + text.substr(at);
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
        key.resize(std::max<std::size_t>(key.size() + 1, 22), ' ');
        std::string help = row.help;
        if (row.kind == mmcsim::value_kind::choice) {
            help += std::string("; ") + row.value_name + ": " + mmcsim::choice_words(row.choices);
        }
        if (*row.default_text != '\0') {
            help += std::string(" (default ") + row.default_text + ")";
        }
        text += "\n" + key + as_keys(help);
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
        *error = as_keys(parsed.error);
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
        *error = as_keys(*error);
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
