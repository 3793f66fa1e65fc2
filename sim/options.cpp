#include "sim/options.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

namespace mmcsim {

namespace {

// Decimal, or hexadecimal after 0x; no sign, nothing after the digits.
std::optional<std::int64_t> parse_count(const std::string& text) {
    int base = 10;
    std::size_t i = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i == text.size()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / base) {
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return value;
}

struct fault_name {
    const char* name;
    block_fault fault;
};

constexpr fault_name FAULT_NAMES[] = {
    {"none", block_fault::none},
    {"r1-error", block_fault::r1_error},
    {"error-token", block_fault::error_token},
    {"no-token", block_fault::no_token},
    {"bad-crc", block_fault::bad_crc},
};

constexpr std::int64_t INT_LIMIT = std::numeric_limits<int>::max();
constexpr std::int64_t INT64_LIMIT = std::numeric_limits<std::int64_t>::max();

class parser {
  public:
    parser(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

    parsed_arguments run() {
        parsed_arguments out{true, "", {}};
        sim_settings& s = out.settings;
        bool fault_given = false;
        bool fault_block_given = false;
        bool sample_size_given = false;
        bool trace_commands_given = false;
        bool options_done = false;

        for (index_ = 1; index_ < argc_ && error_.empty(); ++index_) {
            const std::string arg = argv_[index_];
            if (options_done || arg.size() < 2 || arg[0] != '-') {
                if (!s.image_path.empty()) {
                    error_ =
                        "only one IMAGE can be given, got '" + s.image_path + "' and '" + arg + "'";
                } else if (arg.empty()) {
                    error_ = "the IMAGE name is empty";
                } else {
                    s.image_path = arg;
                }
                continue;
            }
            split(arg);
            if (name_ == "--") {
                options_done = true;
            } else if (name_ == "--help" || name_ == "-h") {
                flag();
                s.help = true;
            } else if (name_ == "--no-card") {
                flag();
                s.card.present = false;
            } else if (name_ == "--stuck-idle") {
                flag();
                s.card.stuck_idle = true;
            } else if (name_ == "--idle-attempts") {
                s.card.idle_attempts = static_cast<int>(number(0, INT_LIMIT));
            } else if (name_ == "--ncr") {
                s.card.ncr = static_cast<int>(number(0, NCR_MAX_BYTES));
            } else if (name_ == "--access-bytes") {
                s.card.access_bytes = static_cast<int>(number(0, INT_LIMIT));
            } else if (name_ == "--fault") {
                fault_given = true;
                s.card.fault = fault_kind();
            } else if (name_ == "--fault-block") {
                fault_block_given = true;
                s.card.fault_block = number(0, INT64_LIMIT);
            } else if (name_ == "--fault-r1") {
                s.card.fault_r1 = static_cast<std::uint8_t>(number(0, 0xFF));
            } else if (name_ == "--fault-token") {
                s.card.fault_token = static_cast<std::uint8_t>(number(0, 0xFF));
            } else if (name_ == "--pull-after") {
                s.card.pull_after_blocks = number(0, INT64_LIMIT);
            } else if (name_ == "--data-register") {
                s.card.data_register = static_cast<std::uint8_t>(number(0, 0xFF));
            } else if (name_ == "--sample-size") {
                sample_size_given = true;
                s.sample_size_mib =
                    static_cast<int>(number(SAMPLE_SIZE_MIB_MIN, SAMPLE_SIZE_MIB_MAX));
            } else if (name_ == "--trace") {
                s.trace_path = value();
                if (error_.empty() && s.trace_path.empty()) {
                    error_ = "--trace needs a file name ('-' for standard error)";
                }
            } else if (name_ == "--vcd") {
                s.vcd_path = value();
                if (error_.empty() && s.vcd_path.empty()) {
                    error_ = "--vcd needs a file name";
                }
            } else if (name_ == "--trace-commands") {
                flag();
                trace_commands_given = true;
                s.trace_bytes = false;
            } else {
                error_ = "unknown option '" + arg + "'";
            }
        }

        if (error_.empty() && !s.help) {
            const bool fault_set = fault_given && s.card.fault != block_fault::none;
            if (fault_set && !fault_block_given) {
                error_ = "--fault needs --fault-block N, the block it hits";
            } else if (fault_block_given && !fault_set) {
                error_ = "--fault-block needs --fault KIND, the fault to give that block";
            } else if (sample_size_given && !s.image_path.empty()) {
                error_ = "--sample-size applies to the built-in sample only, not to an IMAGE";
            } else if (trace_commands_given && s.trace_path.empty()) {
                error_ = "--trace-commands needs --trace FILE";
            }
        }
        if (!error_.empty()) {
            out.ok = false;
            out.error = error_;
        }
        return out;
    }

  private:
    // "--name=value" or "--name" followed by its value as the next argument.
    void split(const std::string& arg) {
        const std::size_t eq = arg.find('=');
        has_inline_value_ = arg.compare(0, 2, "--") == 0 && eq != std::string::npos;
        name_ = has_inline_value_ ? arg.substr(0, eq) : arg;
        inline_value_ = has_inline_value_ ? arg.substr(eq + 1) : "";
    }

    void flag() {
        if (has_inline_value_) {
            error_ = name_ + " takes no value";
        }
    }

    std::string value() {
        if (has_inline_value_) {
            return inline_value_;
        }
        if (index_ + 1 >= argc_) {
            error_ = name_ + " needs a value";
            return "";
        }
        return argv_[++index_];
    }

    std::int64_t number(std::int64_t low, std::int64_t high) {
        const std::string text = value();
        if (!error_.empty()) {
            return low;
        }
        const std::optional<std::int64_t> n = parse_count(text);
        if (!n || *n < low || *n > high) {
            error_ = name_ + " takes a number from " + std::to_string(low) + " to " +
                     std::to_string(high) + " (decimal or 0x hex), not '" + text + "'";
            return low;
        }
        return *n;
    }

    block_fault fault_kind() {
        const std::string text = value();
        if (!error_.empty()) {
            return block_fault::none;
        }
        for (const fault_name& f : FAULT_NAMES) {
            if (text == f.name) {
                return f.fault;
            }
        }
        error_ =
            "--fault takes r1-error, error-token, no-token, bad-crc or none, not '" + text + "'";
        return block_fault::none;
    }

    int argc_;
    const char* const* argv_;
    int index_ = 1;
    std::string name_;
    std::string inline_value_;
    bool has_inline_value_ = false;
    std::string error_;
};

}  // namespace

parsed_arguments parse_arguments(int argc, const char* const* argv) {
    return parser(argc, argv).run();
}

std::string usage_text() {
    return "Usage: mmcread-sim [options] [IMAGE]\n"
           "\n"
           "The mmcread console on a simulated MultiMediaCard behind a simulated parallel port.\n"
           "The card holds IMAGE, a raw card image opened read-only (never modified), or with\n"
           "no IMAGE the built-in sample: a small FAT volume with a README.TXT. Console\n"
           "commands are read from standard input as on the hardware: init, read, resp,\n"
           "file NAME, cs/clock/data N, get, exit.\n"
           "\n"
           "Card:\n"
           "  --no-card            no card in the socket: DO floats high\n"
           "  --idle-attempts N    answer SEND_OP_COND with 'idle' N times before ready (0)\n"
           "  --stuck-idle         never leave idle state\n"
           "  --ncr N              filler bytes before every response, 0 to 8 (0)\n"
           "  --access-bytes N     filler bytes before a data block's start token (0)\n"
           "  --fault KIND         make one block fail: r1-error, error-token, no-token,\n"
           "                       bad-crc (needs --fault-block)\n"
           "  --fault-block N      the block (address / 512) the fault hits\n"
           "  --fault-r1 BYTE      the response r1-error gives (0x20)\n"
           "  --fault-token BYTE   the data error token error-token gives (0x08)\n"
           "  --pull-after N       pull the card out after N blocks were sent\n"
           "  --sample-size MIB    size of the built-in sample, 1 to 64 MiB (4)\n"
           "Port:\n"
           "  --data-register BYTE data register content at start (0x00)\n"
           "Trace:\n"
           "  --trace FILE         write a decoded trace of the wire to FILE ('-': stderr):\n"
           "                       chip select, every byte, every command and its answer\n"
           "  --trace-commands     trace chip select and commands only, not every byte\n"
           "  --vcd FILE           write the wire as a waveform (Value Change Dump) to FILE:\n"
           "                       cs, sck, mosi, miso, one time step (1 us) per port access\n"
           "  -h, --help           show this text\n"
           "\n"
           "Numbers are decimal or hexadecimal after 0x. Exit status: that of the console (0),\n"
           "1 when IMAGE, the trace or the VCD file cannot be used or written, 2 for bad\n"
           "options.\n";
}

}  // namespace mmcsim
