#include "sim/options.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include "platform/help_text.h"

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

constexpr std::int64_t INT_LIMIT = std::numeric_limits<int>::max();
constexpr std::int64_t INT64_LIMIT = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t BLOCK_LIMIT = std::int64_t{1} << 32;  // 2 TiB, the most an SDXC CSD states

// Each option of this group is given once: a second value would silently replace the first.
constexpr const char* FAULTS_GROUP = "Faults";

constexpr const char* KIND_WORDS[] = {"mmc", "sd1", "sd2", "sdhc", nullptr};
constexpr card_kind KINDS[] = {card_kind::mmc, card_kind::sd1, card_kind::sd2, card_kind::sdhc};
constexpr const char* FAULT_WORDS[] = {"r1-error", "error-token", "no-token",
                                       "bad-crc",  "none",        nullptr};
constexpr block_fault FAULTS[] = {block_fault::r1_error, block_fault::error_token,
                                  block_fault::no_token, block_fault::bad_crc, block_fault::none};

constexpr const char* SAMPLE_WORDS[] = {"files", "camera", nullptr};
constexpr sample_kind SAMPLES[] = {sample_kind::files, sample_kind::camera};

constexpr const char* PROTECT_WORDS[] = {"tmp", "perm", nullptr};
constexpr write_protect PROTECTS[] = {write_protect::temporary, write_protect::permanent};
constexpr const char* WRITE_FAULT_WORDS[] = {"error", "crc",  "busy", "stuck",
                                             "lie",   "none", nullptr};
constexpr const char* ERASE_FAULT_WORDS[] = {"skip", "reset", "none", nullptr};
constexpr erase_fault ERASE_FAULTS[] = {erase_fault::skip, erase_fault::reset, erase_fault::none};
constexpr write_fault WRITE_FAULTS[] = {write_fault::error, write_fault::crc, write_fault::busy,
                                        write_fault::stuck, write_fault::lie, write_fault::none};

using v = const option_value&;

const std::vector<option_row> TABLE = {
    {"card", value_kind::choice, "KIND", 0, 0, KIND_WORDS, "the kind of card", "mmc",
     [](sim_settings& s, v x) {
         s.card.kind = KINDS[x.choice];
         s.card_kind_given = true;
     },
     false, "Card"},
    {"blocks", value_kind::number, "N", 1, BLOCK_LIMIT, nullptr,
     "capacity in blocks; blocks past the image read as lines that name the block. A size the "
     "CSD cannot state becomes the nearest it can (below; SDHC at least 1024), said at start; a "
     "version-4 MMC states any size in SEC_COUNT, and an MMC over 2 GiB must be one",
     "the image's",
     [](sim_settings& s, v x) { s.card.blocks = static_cast<std::uint64_t>(x.number); }, false,
     "Card"},
    {"no-card", value_kind::flag, "", 0, 0, nullptr, "no card in the socket: DO floats high", "",
     [](sim_settings& s, v) { s.card.present = false; }, false, "Card"},
    {"do-stuck-low", value_kind::flag, "", 0, 0, nullptr,
     "DO held low, as by a short or a card without power: status bit 7 always reads 1", "",
     [](sim_settings& s, v) { s.card.do_stuck_low = true; }, false, "Card"},
    {"idle-attempts", value_kind::number, "N", 0, INT_LIMIT, nullptr,
     "answer SEND_OP_COND or SD_SEND_OP_COND with 'idle' N times before ready", "by kind",
     [](sim_settings& s, v x) { s.card.idle_attempts = static_cast<int>(x.number); }, false,
     "Card"},
    {"stuck-idle", value_kind::flag, "", 0, 0, nullptr, "never leave idle state", "",
     [](sim_settings& s, v) { s.card.stuck_idle = true; }, false, "Card"},
    {"ncr", value_kind::number, "N", 0, NCR_MAX_BYTES, nullptr,
     "filler bytes before every response", "by kind",
     [](sim_settings& s, v x) { s.card.ncr = static_cast<int>(x.number); }, false, "Card"},
    {"access-bytes", value_kind::number, "N", 0, INT_LIMIT, nullptr,
     "filler bytes before a data block's start token", "by kind",
     [](sim_settings& s, v x) { s.card.access_bytes = static_cast<int>(x.number); }, false, "Card"},
    {"busy-bytes", value_kind::number, "N", 0, INT_LIMIT, nullptr,
     "busy bytes after STOP_TRANSMISSION's response", "by kind",
     [](sim_settings& s, v x) { s.card.busy_bytes = static_cast<int>(x.number); }, false, "Card"},
    {"write-busy-bytes", value_kind::number, "N", 0, INT_LIMIT, nullptr,
     "busy bytes after each written block's data response, the stop token and ERASE", "by kind",
     [](sim_settings& s, v x) { s.card.write_busy_bytes = static_cast<int>(x.number); }, false,
     "Card"},
    {"writable", value_kind::flag, "", 0, 0, nullptr,
     "write the card's writes and erases into IMAGE, opened read-write, grown to the card's "
     "size, locked against a second writer (IMAGE.lock) and flushed at exit; without it they are "
     "kept in memory for the session and IMAGE is not changed",
     "", [](sim_settings& s, v) { s.writable = true; }, false, "Card"},
    {"erased-ones", value_kind::flag, "", 0, 0, nullptr,
     "SD: erased blocks read as 0xFF bytes, DATA_STAT_AFTER_ERASE 1 in the SCR (else 0x00; an "
     "MMC's read 0x00)",
     "", [](sim_settings& s, v) { s.card.erased_ones = true; }, false, "Card"},
    {"mmc-version", value_kind::number, "N", 0, 4, nullptr,
     "an MMC's system version (the CSD's SPEC_VERS); below 3 the CID has the old layout, 4 has "
     "an EXT_CSD (SEND_EXT_CSD) and may be larger than 2 GiB",
     "3", [](sim_settings& s, v x) { s.card.mmc_spec_vers = static_cast<int>(x.number); }, false,
     "Card"},
    {"ext-csd-rev", value_kind::number, "N", 0, 8, nullptr,
     "a version-4 MMC's EXT_CSD_REV: from 2 on SEC_COUNT gives the size (a card over 2 GiB is "
     "sector addressed), from 5 on the CID's year counts from 2013",
     "3",
     [](sim_settings& s, v x) {
         s.card.ext_csd_rev = static_cast<int>(x.number);
         s.ext_csd_rev_given = true;
     },
     false, "Card"},
    {"hc-erase-group", value_kind::number, "N", 1, 255, nullptr,
     "a version-4 MMC of EXT_CSD_REV 3 or later erases by its high-capacity group: "
     "HC_ERASE_GRP_SIZE N (units of 512 KiB) and ERASE_GROUP_DEF 1 in the EXT_CSD",
     "the CSD's group",
     [](sim_settings& s, v x) { s.card.hc_erase_group = static_cast<int>(x.number); }, false,
     "Card"},
    {"bad-if-cond-echo", value_kind::flag, "", 0, 0, nullptr,
     "SEND_IF_COND echoes a wrong check pattern", "",
     [](sim_settings& s, v) { s.card.bad_if_cond_echo = true; }, false, "Card"},
    {"sample", value_kind::choice, "KIND", 0, 0, SAMPLE_WORDS,
     "the built-in sample without an IMAGE: files, a small FAT volume of documents and "
     "letters; camera, an SDHC card (unless --card says another kind) with an MBR and a FAT32 "
     "partition holding DCIM/100CANON's photos",
     "files",
     [](sim_settings& s, v x) {
         s.sample = SAMPLES[x.choice];
         s.sample_given = true;
     },
     false, "Card"},
    {"sample-size", value_kind::number, "MIB", SAMPLE_SIZE_MIB_MIN, SAMPLE_SIZE_MIB_MAX, nullptr,
     "size of the built-in files sample in MiB", "4",
     [](sim_settings& s, v x) {
         s.sample_size_mib = static_cast<int>(x.number);
         s.sample_size_given = true;
     },
     false, "Card"},
    {"fault", value_kind::choice, "KIND", 0, 0, FAULT_WORDS,
     "how the bad blocks fail (needs --fault-block)", "none",
     [](sim_settings& s, v x) {
         s.card.fault = FAULTS[x.choice];
         s.fault_given = true;
     },
     false, FAULTS_GROUP},
    {"fault-block", value_kind::block_range, "N[-M]", 0, INT64_LIMIT, nullptr,
     "the bad block, or blocks N to M (block = address / 512)", "",
     [](sim_settings& s, v x) {
         s.card.fault_block = x.number;
         s.card.fault_count = x.count;
         s.fault_block_given = true;
     },
     false, FAULTS_GROUP},
    {"fault-r1", value_kind::number, "BYTE", 0, 0xFF, nullptr, "the response r1-error gives",
     "0x20", [](sim_settings& s, v x) { s.card.fault_r1 = static_cast<std::uint8_t>(x.number); },
     false, FAULTS_GROUP},
    {"fault-token", value_kind::number, "BYTE", 0, 0xFF, nullptr,
     "the data error token error-token gives", "0x08",
     [](sim_settings& s, v x) { s.card.fault_token = static_cast<std::uint8_t>(x.number); }, false,
     "Faults"},
    {"flip-block", value_kind::block_range, "N[-M]", 0, INT64_LIMIT, nullptr,
     "send the block(s) with one bit flipped but the true data's CRC16", "",
     [](sim_settings& s, v x) {
         s.card.flip_block = x.number;
         s.card.flip_count = x.count;
     },
     false, FAULTS_GROUP},
    {"flip-reads", value_kind::number, "N", 0, INT_LIMIT, nullptr,
     "flip only on the first N reads of each such block; 0: on every read", "0",
     [](sim_settings& s, v x) { s.card.flip_reads = static_cast<int>(x.number); }, false,
     FAULTS_GROUP},
    {"zero-crc-when-off", value_kind::flag, "", 0, 0, nullptr,
     "data blocks carry a CRC16 of 0 while CRC checking is off", "",
     [](sim_settings& s, v) { s.card.zero_crc_when_off = true; }, false, FAULTS_GROUP},
    {"write-protect", value_kind::choice, "KIND", 0, 0, PROTECT_WORDS,
     "set the CSD's TMP_WRITE_PROTECT or PERM_WRITE_PROTECT: writes get the write error token "
     "and a write protect violation, erases skip every block",
     "", [](sim_settings& s, v x) { s.card.protect = PROTECTS[x.choice]; }, false, FAULTS_GROUP},
    {"write-fault", value_kind::choice, "KIND", 0, 0, WRITE_FAULT_WORDS,
     "how writes of the write-fault blocks fail: the write error token, the CRC error token, "
     "busy until deselected, busy for ever (on every selection, no command taken), or accepted "
     "but not stored (needs --write-fault-block)",
     "none",
     [](sim_settings& s, v x) {
         s.card.write_fault_kind = WRITE_FAULTS[x.choice];
         s.write_fault_given = true;
     },
     false, FAULTS_GROUP},
    {"write-fault-block", value_kind::block_range, "N[-M]", 0, INT64_LIMIT, nullptr,
     "the block, or blocks N to M, whose writes fail", "",
     [](sim_settings& s, v x) {
         s.card.write_fault_block = x.number;
         s.card.write_fault_count = x.count;
         s.write_fault_block_given = true;
     },
     false, FAULTS_GROUP},
    {"erase-fault", value_kind::choice, "KIND", 0, 0, ERASE_FAULT_WORDS,
     "every ERASE erases nothing: skip sets WP_ERASE_SKIP in the status, as over write-protected "
     "groups; reset sets ERASE_RESET in the next SEND_STATUS's R1, as an erase sequence cleared",
     "none", [](sim_settings& s, v x) { s.card.erase_fault_kind = ERASE_FAULTS[x.choice]; }, false,
     FAULTS_GROUP},
    {"fake-capacity", value_kind::number, "N", 1, BLOCK_LIMIT, nullptr,
     "a counterfeit card: it states its size but stores only N blocks, block b at b mod N, "
     "for reads and writes",
     "", [](sim_settings& s, v x) { s.card.fake_capacity = static_cast<std::uint64_t>(x.number); },
     false, FAULTS_GROUP},
    {"fake-drops", value_kind::flag, "", 0, 0, nullptr,
     "with --fake-capacity N: writes at block N and past it are reported done and lost, those "
     "blocks read as erased",
     "", [](sim_settings& s, v) { s.card.fake_drops = true; }, false, FAULTS_GROUP},
    {"pull-after", value_kind::number, "N", 0, INT64_LIMIT, nullptr,
     "pull the card out after N blocks were sent", "",
     [](sim_settings& s, v x) { s.card.pull_after_blocks = x.number; }, false, FAULTS_GROUP},
    {"card-wiring", value_kind::text, "WIRING", 0, 0, nullptr,
     "the card's socket wired as WIRING: a cable's name (default, dlc5, byteblastermv, stk200, "
     "wiggler, spi_tt, rayer), or "
     "cs=PIN,sck=PIN,mosi=PIN,miso=PIN[,power=PIN] by DB-25 pin; the cable's power, enables and "
     "control bit must be met before the card's data out reaches the port",
     "the adapter's own, or the wiring the console drives",
     [](sim_settings& s, v x) {
         s.card.wired = wiring_from_words(x.text.c_str()).row;
         s.card_wiring_given = true;
     },
     false, "Port"},
    {"wiring", value_kind::text, "WIRING", 0, 0, nullptr,
     "the console drives the card as WIRING, as mmcread --wiring does (a name, pins, detect or "
     "list); the card is wired so too unless --card-wiring says otherwise",
     "the card's",
     [](sim_settings& s, v x) {
         s.wiring_words = x.text;
         const wiring_by_pins words = wiring_from_words(x.text.c_str());
         if (words.ok && !s.card_wiring_given) {
             s.card.wired = words.row;
         }
     },
     true, "Port"},
    {"data-register", value_kind::number, "BYTE", 0, 0xFF, nullptr,
     "data register content at start", "0x00",
     [](sim_settings& s, v x) { s.card.data_register = static_cast<std::uint8_t>(x.number); },
     false, "Port"},
    {"trace", value_kind::text, "FILE", 0, 0, nullptr,
     "write a decoded trace of the wire to FILE ('-': standard error)", "",
     [](sim_settings& s, v x) { s.trace_path = x.text; }, true, "Program"},
    {"trace-commands", value_kind::flag, "", 0, 0, nullptr,
     "trace chip select and commands only, not every byte", "",
     [](sim_settings& s, v) {
         s.trace_bytes = false;
         s.trace_commands_given = true;
     },
     true, "Program"},
    {"vcd", value_kind::text, "FILE", 0, 0, nullptr,
     "write the wire as a waveform (Value Change Dump) to FILE: cs, sck, mosi, miso, one time "
     "step (1 us) per port access",
     "", [](sim_settings& s, v x) { s.vcd_path = x.text; }, true, "Program"},
    {"help", value_kind::flag, "", 0, 0, nullptr, "show this text", "",
     [](sim_settings& s, v) { s.help = true; }, true, "Program"},
    {"version", value_kind::flag, "", 0, 0, nullptr, "show the program's version", "",
     [](sim_settings& s, v) { s.version = true; }, true, "Program"},
};

}  // namespace

std::string choice_words(const char* const* choices) {
    std::string list;
    for (std::size_t i = 0; choices[i] != nullptr; ++i) {
        if (i > 0) {
            list += choices[i + 1] == nullptr ? " or " : ", ";
        }
        list += choices[i];
    }
    return list;
}

namespace {

class parser {
  public:
    parser(std::vector<std::string> args, bool program)
        : args_(std::move(args)), program_(program) {}

    parsed_arguments run() {
        parsed_arguments out{true, "", {}};
        sim_settings& s = out.settings;
        bool options_done = false;
        for (index_ = 0; index_ < args_.size() && error_.empty(); ++index_) {
            const std::string& arg = args_[index_];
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
            if (arg == "--") {
                options_done = true;
                continue;
            }
            take(s, arg);
        }
        // A camera's card is an SDHC card unless the kind is asked for.
        if (s.sample == sample_kind::camera && !s.card_kind_given) {
            s.card.kind = card_kind::sdhc;
        }
        if (error_.empty() && !s.help && !s.version) {
            const bool fault_set = s.fault_given && s.card.fault != block_fault::none;
            if (fault_set && !s.fault_block_given) {
                error_ = "--fault needs --fault-block N, the block it hits";
            } else if (s.fault_block_given && !fault_set) {
                error_ = "--fault-block needs --fault KIND, the fault to give that block";
            } else if (s.write_fault_given && s.card.write_fault_kind != write_fault::none &&
                       !s.write_fault_block_given) {
                error_ = "--write-fault needs --write-fault-block N, the block it hits";
            } else if (s.write_fault_block_given &&
                       (!s.write_fault_given || s.card.write_fault_kind == write_fault::none)) {
                error_ = "--write-fault-block needs --write-fault KIND, the fault to give that "
                         "block";
            } else if (s.writable && s.image_path.empty()) {
                error_ = "--writable needs an IMAGE to write to: the built-in sample is made in "
                         "memory, and the card's writes stay there without --writable";
            } else if (s.card.erased_ones && s.card.kind == card_kind::mmc) {
                error_ = "--erased-ones applies to SD cards only (--card sd1, sd2 or sdhc): an "
                         "MMC's erased blocks read as 0x00 bytes";
            } else if (s.sample_size_given && !s.image_path.empty()) {
                error_ = "--sample-size applies to the built-in sample only, not to an IMAGE";
            } else if (s.sample_given && !s.image_path.empty()) {
                error_ = "--sample applies without an IMAGE only: the card holds IMAGE";
            } else if (s.sample_size_given && s.sample == sample_kind::camera) {
                error_ = "--sample-size applies to the files sample only: the camera sample "
                         "has a size of its own";
            } else if (s.trace_commands_given && s.trace_path.empty()) {
                error_ = "--trace-commands needs --trace FILE";
            } else if (s.ext_csd_rev_given && (s.card.kind != card_kind::mmc ||
                                               s.card.mmc_spec_vers < MMC_SPEC_VERS_EXT_CSD)) {
                error_ = "--ext-csd-rev applies to an MMC of version 4 only (--card mmc "
                         "--mmc-version 4)";
            } else if (s.card.hc_erase_group != 0 &&
                       (s.card.kind != card_kind::mmc ||
                        s.card.mmc_spec_vers < MMC_SPEC_VERS_EXT_CSD || s.card.ext_csd_rev < 3)) {
                error_ = "--hc-erase-group applies to an MMC of version 4 with EXT_CSD_REV 3 or "
                         "later only (--card mmc --mmc-version 4)";
            } else if (s.card.blocks != 0 &&
                       !card_model_error(s.card, s.card.blocks, false).empty()) {
                error_ = "--blocks " + std::to_string(s.card.blocks) + ": " +
                         card_model_error(s.card, s.card.blocks, false);
            }
        }
        if (!s.fault_given || s.card.fault == block_fault::none) {
            s.card.fault_block = -1;
        }
        if (!s.write_fault_given || s.card.write_fault_kind == write_fault::none) {
            s.card.write_fault_block = -1;
        }
        if (!error_.empty()) {
            out.ok = false;
            out.error = error_;
        }
        return out;
    }

  private:
    // "--name=value" or "--name" followed by its value as the next argument.
    void take(sim_settings& s, const std::string& arg) {
        const std::size_t eq = arg.find('=');
        const bool has_inline = arg.compare(0, 2, "--") == 0 && eq != std::string::npos;
        name_ = has_inline ? arg.substr(0, eq) : arg;
        const std::string key = name_ == "-h"                    ? "help"
                                : name_.compare(0, 2, "--") == 0 ? name_.substr(2)
                                                                 : "";
        const option_row* row = nullptr;
        for (const option_row& r : TABLE) {
            if (key == r.name) {
                row = &r;
            }
        }
        if (row == nullptr && (key == "port" || key == "list-ports")) {
            error_ = name_ + " is mmcread's, for a real parallel port: the simulated card is on a "
                             "simulated port of its own, with none to choose or list";
            return;
        }
        if (row == nullptr) {
            error_ = "unknown option '" + arg + "'";
            return;
        }
        if (row->program_only && !program_) {
            error_ = name_ + " is an option of mmcread-sim only, not of the stand-ins";
            return;
        }
        option_value value;
        if (row->kind == value_kind::flag) {
            if (has_inline) {
                error_ = name_ + " takes no value";
                return;
            }
            row->set(s, value);
            return;
        }
        std::string text;
        if (has_inline) {
            text = arg.substr(eq + 1);
        } else if (index_ + 1 >= args_.size()) {
            error_ = name_ + " needs a value";
            return;
        } else {
            text = args_[++index_];
        }
        if (!read_value(*row, text, value)) {
            return;
        }
        if (std::strcmp(row->group, FAULTS_GROUP) == 0) {
            const auto [earlier, first] = fault_values_.emplace(row->name, text);
            if (!first) {
                error_ =
                    name_ + " is given twice ('" + earlier->second + "' and '" + text +
                    "'): a fault option is given once" +
                    (row->kind == value_kind::block_range ? ", its blocks as one range N-M" : "");
                return;
            }
        }
        row->set(s, value);
    }

    bool read_value(const option_row& row, const std::string& text, option_value& value) {
        switch (row.kind) {
        case value_kind::number: {
            const std::optional<std::int64_t> n = parse_count(text);
            if (!n || *n < row.low || *n > row.high) {
                error_ = name_ + " takes a number from " + std::to_string(row.low) + " to " +
                         std::to_string(row.high) + " (decimal or 0x hex), not '" + text + "'";
                return false;
            }
            value.number = *n;
            return true;
        }
        case value_kind::choice:
            for (std::size_t i = 0; row.choices[i] != nullptr; ++i) {
                if (text == row.choices[i]) {
                    value.choice = i;
                    return true;
                }
            }
            error_ = name_ + " takes " + choice_words(row.choices) + ", not '" + text + "'";
            return false;
        case value_kind::block_range: {
            const std::size_t dash = text.find('-');
            const std::optional<std::int64_t> first = parse_count(text.substr(0, dash));
            const std::optional<std::int64_t> last =
                dash == std::string::npos ? first : parse_count(text.substr(dash + 1));
            if (!first || !last || *last < *first || *first > row.high) {
                error_ = name_ + " takes a block N or blocks N-M, not '" + text + "'";
                return false;
            }
            value.number = *first;
            value.count = *last - *first + 1;
            return true;
        }
        case value_kind::text:
            if (std::strcmp(row.name, "card-wiring") == 0 ||
                (std::strcmp(row.name, "wiring") == 0 && text != "detect" && text != "list")) {
                const wiring_by_pins words = wiring_from_words(text.c_str());
                if (!words.ok) {
                    error_ = name_ + ": " + words.reason;
                    return false;
                }
            }
            if (text.empty()) {
                // Only the trace can go to standard error: the waveform is a file to open.
                error_ = name_ + " needs a file name" +
                         (name_ == "--trace" ? " ('-' for standard error)" : "");
                return false;
            }
            value.text = text;
            return true;
        case value_kind::flag:
            break;
        }
        return true;
    }

    std::vector<std::string> args_;
    bool program_;
    std::size_t index_ = 0;
    std::string name_;
    std::string error_;
    std::map<std::string, std::string> fault_values_;  // option name -> the value given
};

}  // namespace

const std::vector<option_row>& option_table() {
    return TABLE;
}

parsed_arguments parse_arguments(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return parser(std::move(args), true).run();
}

parsed_arguments parse_standin_words(const std::string& words) {
    std::istringstream in(words);
    std::vector<std::string> args;
    for (std::string word; in >> word;) {
        args.push_back(word);
    }
    return parse_standin_arguments(std::move(args));
}

parsed_arguments parse_standin_arguments(std::vector<std::string> args) {
    return parser(std::move(args), false).run();
}

std::optional<card_image> card_image_for(const sim_settings& settings, std::string* error) {
    if (settings.image_path.empty()) {
        return settings.sample == sample_kind::camera
                   ? card_image::from_bytes(build_camera_card())
                   : card_image::sample(settings.sample_size_mib);
    }
    std::optional<card_image> image =
        card_image::open_file(settings.image_path, error, settings.writable);
    // A declared capacity was checked with the options; the image's is known only now.
    if (image && settings.card.blocks == 0) {
        const std::string model = card_model_error(settings.card, image->blocks(), true);
        if (!model.empty()) {
            *error = "cannot use card image " + settings.image_path + ": it holds " +
                     std::to_string(image->blocks()) + " blocks, and " + model;
            return std::nullopt;
        }
    }
    // Every block the card takes must reach the file: the card's size is the file's from here on.
    if (image && settings.writable &&
        !image->grow_to(served_blocks(image->blocks(), settings.card), error)) {
        return std::nullopt;
    }
    return image;
}

std::string card_model_error(const card_options& card, std::uint64_t blocks, bool of_image) {
    if (card.kind != card_kind::mmc || blocks <= MMC_CSD_BLOCKS_MAX) {
        return "";
    }
    const std::string most = std::to_string(MMC_CSD_BLOCKS_MAX) + " blocks (2 GiB)";
    if (card.mmc_spec_vers < MMC_SPEC_VERS_EXT_CSD) {
        // A card this large is an SD card (SDHC from 2 GiB on) or an MMC of version 4.
        return "an MMC below version 4 (the default card) holds at most " + most +
               ", the most its CSD states: give --card sdhc for " +
               (of_image ? "an SD card's image" : "a larger SD card") + ", --mmc-version 4 for " +
               (of_image ? "an MMC's" : "a larger MMC");
    }
    if (card.ext_csd_rev < EXT_CSD_REV_SEC_COUNT) {
        return "an MMC of EXT_CSD_REV " + std::to_string(card.ext_csd_rev) + " holds at most " +
               most + ": its EXT_CSD has no SEC_COUNT before revision 2 (--ext-csd-rev 2 or later)";
    }
    if (blocks > SEC_COUNT_MAX) {
        return "an MMC's SEC_COUNT states at most " + std::to_string(SEC_COUNT_MAX) + " blocks";
    }
    return "";
}

std::string capacity_note(const sim_settings& settings, std::uint64_t image_blocks) {
    const card_options& card = settings.card;
    const std::uint64_t asked = card.blocks != 0 ? card.blocks : image_blocks;
    const std::uint64_t stated = stated_blocks(card, served_blocks(image_blocks, card));
    if (stated == asked) {
        return "";
    }
    const std::string what = card.blocks != 0 ? "--blocks " + std::to_string(asked)
                                              : "the image's " + std::to_string(asked) + " blocks";
    if (stated < asked) {
        const std::uint64_t above = asked - stated;
        return what + ": the CSD of this kind of card cannot state that size, and the card says " +
               std::to_string(stated) + " blocks, the nearest size below; it still answers reads " +
               "of the " + std::to_string(above) + (above == 1 ? " block" : " blocks") +
               " past those, but mmcread takes the size from the CSD and does not read " +
               (above == 1 ? "it" : "them");
    }
    return what + ": the smallest card of this kind the CSD states has " + std::to_string(stated) +
           " blocks, and the card says so";
}

std::optional<standin_card> standin_card_from_environment(std::string* error) {
    const char* words = std::getenv(STANDIN_OPTIONS_VARIABLE);
    const parsed_arguments parsed = parse_standin_words(words != nullptr ? words : "");
    if (!parsed.ok) {
        *error = std::string(STANDIN_OPTIONS_VARIABLE) + ": " + parsed.error;
        return std::nullopt;
    }
    std::optional<card_image> image = card_image_for(parsed.settings, error);
    if (!image) {
        *error = std::string(STANDIN_OPTIONS_VARIABLE) + ": " + *error;
        return std::nullopt;
    }
    return standin_card{parsed.settings, std::move(*image)};
}

std::string usage_text() {
    std::string text =
        "Usage: mmcread-sim [options] [IMAGE]\n"
        "\n"
        "The mmcread console on a simulated MMC or SD card behind a simulated parallel port.\n"
        "The card holds IMAGE, a raw card image opened read-only (the card's writes are kept\n"
        "in memory, IMAGE is not changed, unless --writable), or with no IMAGE a built-in\n"
        "sample (--sample): a small FAT volume with a README.TXT, or a camera's SDHC card.\n"
        "Console commands are read from standard input as on the hardware.\n";
    const char* group = "";
    for (const option_row& r : TABLE) {
        if (std::strcmp(group, r.group) != 0) {
            group = r.group;
            text += std::string("\n") + group + ":\n";
        }
        std::string left =
            std::string("  ") + (std::strcmp(r.name, "help") == 0 ? "-h, " : "") + "--" + r.name;
        if (*r.value_name != '\0') {
            left += std::string(" ") + r.value_name;
        }
        left.resize(std::max<std::size_t>(left.size() + 1, 24), ' ');
        std::string help = r.help;
        if (r.kind == value_kind::choice) {
            help += ": " + choice_words(r.choices);
        } else if (r.kind == value_kind::number && r.high <= 0xFFFF) {
            help += ", " + std::to_string(r.low) + " to " + std::to_string(r.high);
        }
        if (*r.default_text != '\0') {
            help += std::string(" (default ") + r.default_text + ")";
        }
        // Long lines wrap at word boundaries, the rest indented under the help.
        text += wrapped_help(left, help);
    }
    text += "\nTiming by kind (NCR, access bytes, idle attempts, busy bytes, write busy bytes):\n ";
    for (std::size_t i = 0; KIND_WORDS[i] != nullptr; ++i) {
        const card_timing t = kind_timing(KINDS[i]);
        text += std::string(i == 0 ? " " : ", ") + KIND_WORDS[i] + " " + std::to_string(t.ncr) +
                " " + std::to_string(t.access_bytes) + " " + std::to_string(t.idle_attempts) + " " +
                std::to_string(t.busy_bytes) + " " + std::to_string(t.write_busy_bytes);
    }
    text +=
        ".\n"
        "Numbers are decimal or hexadecimal after 0x; each option of the Faults group is given\n"
        "at most once. The stand-ins for the port take the same options, those of the Program\n"
        "group aside, from the environment variable ";
    text += STANDIN_OPTIONS_VARIABLE;
    text += ".\n"
            "The card is on a simulated port of its own: mmcread's --port and --list-ports, for a\n"
            "real parallel port, are refused here.\n"
            "Exit status: that of the console (0), 1 when IMAGE, the trace or the VCD file cannot\n"
            "be used or written, 2 for bad options.\n";
    return text;
}

}  // namespace mmcsim
