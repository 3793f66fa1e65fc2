// The simulated card's configuration words, one table for all that read them: mmcread-sim's
// command line and --help, and the stand-ins for the parallel-port device and the port library,
// which take the same words from one environment variable (STANDIN_OPTIONS_VARIABLE).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/sample_card.h"
#include "sim/sim_card.h"

namespace mmcsim {

// The built-in cards, for a card without an IMAGE.
enum class sample_kind { files, camera };

struct sim_settings {
    card_options card;
    std::string image_path;  // empty: the built-in sample
    bool writable = false;   // the card's writes go into IMAGE, else they stay in memory
    sample_kind sample = sample_kind::files;
    int sample_size_mib = SAMPLE_SIZE_MIB_DEFAULT;
    std::string trace_path;   // empty: no trace; "-": standard error
    bool trace_bytes = true;  // false: chip select and commands only
    std::string vcd_path;     // empty: no waveform
    // The console's wiring, as mmcread's --wiring takes it (a name, pins, "detect" or "list");
    // empty: the card's.
    std::string wiring_words;
    bool card_wiring_given = false;
    bool help = false;
    bool version = false;
    // Seen on the command line, for the checks between options.
    bool fault_given = false;
    bool fault_block_given = false;
    bool write_fault_given = false;
    bool write_fault_block_given = false;
    bool sample_size_given = false;
    bool sample_given = false;
    bool card_kind_given = false;
    bool trace_commands_given = false;
    bool ext_csd_rev_given = false;
};

enum class value_kind {
    flag,         // no value
    number,       // decimal, or hexadecimal after 0x, from low to high
    choice,       // one word of choices
    block_range,  // N or N-M: a block or blocks N to M
    text,
};

// What an option's value was read as.
struct option_value {
    std::int64_t number = 0;  // number; block_range: the first block
    std::int64_t count = 1;   // block_range: how many blocks
    std::size_t choice = 0;   // choice: index in choices
    std::string text;
};

struct option_row {
    const char* name;  // without the leading "--"
    value_kind kind;
    const char* value_name;      // in --help: "N", "KIND"; empty for a flag
    std::int64_t low, high;      // number, block_range: the range
    const char* const* choices;  // choice: the words, ending in nullptr
    const char* help;            // one line
    const char* default_text;    // in --help after the help, empty: none said
    void (*set)(sim_settings&, const option_value&);
    bool program_only;  // mmcread-sim's own (trace, help, sample size), not the stand-ins'
    const char* group;  // heading in --help
};

// A choice's words as help says them: "mmc, sd1, sd2 or sdhc".
std::string choice_words(const char* const* choices);

// Every option, in --help order.
const std::vector<option_row>& option_table();

struct parsed_arguments {
    bool ok;
    std::string error;  // when not ok: one line, naming the option and what is valid
    sim_settings settings;
};

parsed_arguments parse_arguments(int argc, const char* const* argv);

// The stand-ins' environment variable, and its words parsed: options as on mmcread-sim's command
// line (blank-separated, so an IMAGE name cannot hold a blank), mmcread-sim's own options
// refused.
constexpr const char* STANDIN_OPTIONS_VARIABLE = "MMCSIM_OPTIONS";
parsed_arguments parse_standin_words(const std::string& words);

// The same for words already apart, so that an IMAGE name may hold blanks.
parsed_arguments parse_standin_arguments(std::vector<std::string> args);

// The card the settings name: IMAGE opened read-only (read-write with writable), or the built-in
// sample of the size asked.
// Empty, with error set to a line naming the file and the reason, when IMAGE cannot be used.
std::optional<card_image> card_image_for(const sim_settings& settings, std::string* error);

// The card a stand-in serves: the settings read from STANDIN_OPTIONS_VARIABLE and their card.
// Empty, with error set to a line that names the variable, when either cannot be used.
struct standin_card {
    sim_settings settings;
    card_image image;
};
std::optional<standin_card> standin_card_from_environment(std::string* error);

// The --help text, its option lines made from the table.
std::string usage_text();

// Why the model cannot be a card of card's kind with blocks blocks, as a phrase such as "an MMC
// below version 4 (the default card) holds at most 4194304 blocks (2 GiB) ..." that ends with the
// options that make such a card, worded for an image of that size when of_image is set; empty
// when it can be.
std::string card_model_error(const card_options& card, std::uint64_t blocks, bool of_image);

// When the card states another capacity than the one asked of it (--blocks, or the image's), one
// line that says what it states and why; empty when it states what was asked.
std::string capacity_note(const sim_settings& settings, std::uint64_t image_blocks);

}  // namespace mmcsim
