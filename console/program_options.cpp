#include "console/program_options.h"

#include <algorithm>
#include <vector>

#include "link/wiring.h"
#include "platform/help_text.h"
#include "platform/port_choice.h"

namespace {

struct option_row {
    const char* name;   // without the leading "--"
    const char* value;  // in --help: "PORT"; empty for a flag
    std::string (*help)();
    void (*set)(program_options&, const std::string& value);
};

const option_row OPTIONS[] = {
    {"port", "PORT", [] { return std::string(port_help_text().value); },
     [](program_options& o, const std::string& value) { o.port = value; }},
    {"wiring", "WIRING",
     [] {
         return std::string(
             "how the card's socket is wired to the port: a known wiring by name (list shows "
             "them), cs=PIN,sck=PIN,mosi=PIN,miso=PIN[,power=PIN] by DB-25 pin, or detect to try "
             "each known wiring in turn (default: default, CS pin 2, SCK pin 3, MOSI pin 4, MISO "
             "pin 11)");
     },
     [](program_options& o, const std::string& value) { o.wiring = value; }},
    {"list-ports", "",
     [] {
         return std::string(
             "list this machine's parallel ports, and whether a port answers at each "
             "(its data register holds what is written to it)");
     },
     [](program_options& o, const std::string&) { o.what = program_options::action::list_ports; }},
    {"help", "", [] { return std::string("show this text (also -h)"); },
     [](program_options& o, const std::string&) { o.what = program_options::action::help; }},
    {"version", "", [] { return std::string("show the program's version"); },
     [](program_options& o, const std::string&) { o.what = program_options::action::version; }},
};

}  // namespace

program_options parse_program_options(int argc, const char* const* argv) {
    program_options options;
    std::string error;
    bool port_given = false, list_given = false, help_given = false, version_given = false;
    for (int i = 1; i < argc && error.empty(); ++i) {
        const std::string arg = argv[i];
        // A lone "-" is no option: it is ignored as any other word.
        if (arg.size() < 2 || arg[0] != '-') {
            continue;
        }
        const std::size_t eq = arg.find('=');
        const std::string name =
            arg == "-h" ? "help"
            : arg.compare(0, 2, "--") != 0
                ? ""
                : arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const option_row* row = nullptr;
        for (const option_row& r : OPTIONS) {
            if (name == r.name) {
                row = &r;
            }
        }
        if (row == nullptr) {
            error = "unknown option '" + arg + "'";
            break;
        }
        std::string value;
        if (*row->value == '\0') {
            if (eq != std::string::npos) {
                error = "--" + name + " takes no value";
                break;
            }
        } else if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            error = "--" + name + " needs a " + row->value;
            break;
        }
        if (name == "port") {
            if (port_given) {
                error = "--port is given twice";
                break;
            }
            if (value.empty()) {
                error = "--port needs a PORT, not an empty word";
                break;
            }
            port_given = true;
        }
        if (name == "wiring") {
            if (!options.wiring.empty()) {
                error = "--wiring is given twice";
                break;
            }
            const wiring_by_pins wired = wiring_from_words(value.c_str());
            if (value != "list" && value != "detect" && !wired.ok) {
                error = "--wiring " + value + ": " + wired.reason;
                break;
            }
        }
        list_given = list_given || name == "list-ports";
        help_given = help_given || name == "help";
        version_given = version_given || name == "version";
        row->set(options, value);
    }
    if (error.empty() && list_given && port_given && !help_given) {
        error = "--list-ports lists every port: it takes no --port";
    }
    if (!error.empty()) {
        options.what = program_options::action::refuse;
        options.error = error;
    } else if (help_given) {
        options.what = program_options::action::help;
    } else if (version_given) {
        options.what = program_options::action::version;
    }
    return options;
}

std::string program_usage() {
    std::string text =
        "Usage: mmcread [--port PORT] [--wiring WIRING]\n"
        "       mmcread --list-ports\n"
        "       mmcread --wiring list\n"
        "       mmcread --help | --version\n"
        "\n"
        "The console for an MMC or SD card wired to a parallel port, read in SPI mode by moving\n"
        "the port's lines. Command lines are read from standard input; the command help lists\n"
        "them.\n"
        "\n"
        "Options:\n";
    for (const option_row& row : OPTIONS) {
        std::string lead = std::string("  --") + row.name;
        if (*row.value != '\0') {
            lead += std::string(" ") + row.value;
        }
        lead.resize(std::max<std::size_t>(lead.size() + 2, 16), ' ');
        text += wrapped_help(lead, row.help());
    }
    text += "\n";
    text += wrapped_help("", std::string("The port of a card: ") + port_help_text().finding);
    text += "\n";
    text += wrapped_help(
        "", "Any other argument that begins with - is refused with exit status 2; other "
            "arguments are ignored. Exit status: 0; 1 when --list-ports has no list of the "
            "system's ports to read (none kept, as without the port drivers, or one that cannot "
            "be read); 2 for a bad option.");
    return text;
}

std::string program_version() {
    return std::string("mmcread ") + MMCREAD_VERSION + "\n";
}

std::string refusal_text(const std::string& error) {
    return "mmcread: " + error + "\nTry 'mmcread --help'.\n";
}
