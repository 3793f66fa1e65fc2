#include "sim/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using mmcsim::block_fault;
using mmcsim::sim_settings;

mmcsim::parsed_arguments parse(std::vector<const char*> args) {
    args.insert(args.begin(), "mmcread-sim");
    return mmcsim::parse_arguments(static_cast<int>(args.size()), args.data());
}

TEST(options, accepted) {
    const struct {
        std::vector<const char*> args;
        std::function<bool(const sim_settings&)> holds;
    } cases[] = {
        {{}, [](const sim_settings& s) { return s.image_path.empty() && s.card.present; }},
        {{"card.img"}, [](const sim_settings& s) { return s.image_path == "card.img"; }},
        {{"--", "--odd-name.img"},
         [](const sim_settings& s) { return s.image_path == "--odd-name.img"; }},
        {{"--no-card"}, [](const sim_settings& s) { return !s.card.present; }},
        {{"--stuck-idle"}, [](const sim_settings& s) { return s.card.stuck_idle; }},
        {{"--idle-attempts", "12"},
         [](const sim_settings& s) { return s.card.idle_attempts == 12; }},
        {{"--ncr=8"}, [](const sim_settings& s) { return s.card.ncr == 8; }},
        {{"--access-bytes", "0x100"},
         [](const sim_settings& s) { return s.card.access_bytes == 256; }},
        {{"--fault", "error-token", "--fault-block", "3", "--fault-token", "0x01"},
         [](const sim_settings& s) {
             return s.card.fault == block_fault::error_token && s.card.fault_block == 3 &&
                    s.card.fault_token == 0x01;
         }},
        {{"--fault-block=0", "--fault=r1-error", "--fault-r1=0x44"},
         [](const sim_settings& s) {
             return s.card.fault == block_fault::r1_error && s.card.fault_block == 0 &&
                    s.card.fault_r1 == 0x44;
         }},
        {{"--fault", "none"}, [](const sim_settings& s) { return s.card.fault_block == -1; }},
        {{"--pull-after", "5"},
         [](const sim_settings& s) { return s.card.pull_after_blocks == 5; }},
        {{"--data-register", "0xFF"},
         [](const sim_settings& s) { return s.card.data_register == 0xFF; }},
        {{"--sample-size", "64"}, [](const sim_settings& s) { return s.sample_size_mib == 64; }},
        {{"--trace", "-", "--trace-commands"},
         [](const sim_settings& s) { return s.trace_path == "-" && !s.trace_bytes; }},
        {{"--trace=t.txt", "x.img"},
         [](const sim_settings& s) { return s.trace_path == "t.txt" && s.trace_bytes; }},
        {{"--vcd", "wire.vcd", "--trace=t.txt"},
         [](const sim_settings& s) { return s.vcd_path == "wire.vcd" && s.trace_path == "t.txt"; }},
        {{}, [](const sim_settings& s) { return s.vcd_path.empty(); }},
        {{"-h"}, [](const sim_settings& s) { return s.help; }},
        {{"--card", "sdhc", "--blocks", "16777216"},
         [](const sim_settings& s) {
             return s.card.kind == mmcsim::card_kind::sdhc && s.card.blocks == 16777216;
         }},
        {{"--card=sd1"},
         [](const sim_settings& s) { return s.card.kind == mmcsim::card_kind::sd1; }},
        {{},
         [](const sim_settings& s) {
             return s.card.kind == mmcsim::card_kind::mmc && s.card.ncr == mmcsim::KIND_TIMING &&
                    s.card.blocks == 0;
         }},
        {{"--fault", "no-token", "--fault-block", "10-12"},
         [](const sim_settings& s) {
             return s.card.fault == block_fault::no_token && s.card.fault_block == 10 &&
                    s.card.fault_count == 3;
         }},
        {{"--flip-block", "7", "--flip-reads", "2", "--zero-crc-when-off"},
         [](const sim_settings& s) {
             return s.card.flip_block == 7 && s.card.flip_count == 1 && s.card.flip_reads == 2 &&
                    s.card.zero_crc_when_off;
         }},
        {{"--busy-bytes", "5", "--mmc-version", "2", "--bad-if-cond-echo"},
         [](const sim_settings& s) {
             return s.card.busy_bytes == 5 && s.card.mmc_spec_vers == 2 && s.card.bad_if_cond_echo;
         }},
        {{"--ncr", "3", "--ncr", "0"}, [](const sim_settings& s) { return s.card.ncr == 0; }},
    };
    for (const auto& c : cases) {
        const mmcsim::parsed_arguments p = parse(c.args);
        std::string joined;
        for (const char* a : c.args) {
            joined += std::string(a) + " ";
        }
        ASSERT_TRUE(p.ok) << joined << ": " << p.error;
        EXPECT_TRUE(c.holds(p.settings)) << joined;
    }
}

TEST(options, rejected_with_a_message_naming_the_problem) {
    const struct {
        std::vector<const char*> args;
        const char* says;
    } cases[] = {
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--bogus", "--help"}, "unknown option '--bogus'"},
        {{"--port", "0xE800"}, "--port is mmcread's, for a real parallel port"},
        {{"--list-ports"}, "--list-ports is mmcread's"},
        {{"--ncr", "9"}, "--ncr takes a number from 0 to 8"},
        {{"--ncr", "-1"}, "not '-1'"},
        {{"--ncr"}, "--ncr needs a value"},
        {{"--idle-attempts", "3x"}, "not '3x'"},
        {{"--idle-attempts", "99999999999"}, "--idle-attempts takes a number"},
        {{"--access-bytes", "0x"}, "not '0x'"},
        {{"--data-register", "256"}, "from 0 to 255"},
        {{"--sample-size", "0"}, "from 1 to 64"},
        {{"--pull-after", "99999999999999999999999"}, "--pull-after takes a number"},
        {{"--fault", "melted"}, "r1-error, error-token, no-token, bad-crc or none"},
        {{"--fault", "bad-crc"}, "--fault needs --fault-block"},
        {{"--fault-block", "2"}, "--fault-block needs --fault"},
        {{"--sample-size", "8", "card.img"}, "built-in sample only"},
        {{"--trace-commands"}, "needs --trace FILE"},
        {{"--trace="}, "--trace needs a file name"},
        {{"--vcd="}, "--vcd needs a file name"},
        {{"--vcd"}, "--vcd needs a value"},
        {{"--no-card=yes"}, "--no-card takes no value"},
        {{"a.img", "b.img"}, "only one IMAGE"},
        {{""}, "IMAGE name is empty"},
        {{"--card", "sdxc"}, "--card takes mmc, sd1, sd2 or sdhc, not 'sdxc'"},
        {{"--blocks", "0"}, "--blocks takes a number from 1"},
        {{"--fault", "bad-crc", "--fault-block", "5-3"}, "takes a block N or blocks N-M"},
        {{"--flip-block", "x"}, "--flip-block takes a block N or blocks N-M, not 'x'"},
        {{"--mmc-version", "5"}, "from 0 to 4"},
    };
    for (const auto& c : cases) {
        const mmcsim::parsed_arguments p = parse(c.args);
        EXPECT_FALSE(p.ok) << c.says;
        EXPECT_NE(p.error.find(c.says), std::string::npos) << "got: " << p.error;
    }
}

// --help is made from the table: every row has a line of its own with its name, its value and
// its description.
TEST(options, usage_has_a_line_for_every_row) {
    const std::string usage = mmcsim::usage_text();
    for (const mmcsim::option_row& row : mmcsim::option_table()) {
        std::string start = std::string("--") + row.name;
        if (*row.value_name != '\0') {
            start += std::string(" ") + row.value_name;
        }
        const std::size_t at = usage.find(start + " ");
        ASSERT_NE(at, std::string::npos) << start;
        const std::size_t line_start = usage.rfind('\n', at) + 1;
        const std::string line = usage.substr(line_start, usage.find('\n', at) - line_start);
        const std::string help = row.help;
        EXPECT_NE(line.find(help.substr(0, std::min<std::size_t>(help.size(), 30))),
                  std::string::npos)
            << line;
    }
    EXPECT_NE(usage.find("Usage: mmcread-sim [options] [IMAGE]"), std::string::npos);
    EXPECT_NE(usage.find("mmc 1 2 2 2"), std::string::npos) << "the MMC's timing, from the kind";
}

// Every entry at the start of a line of --help is an option the parser knows, and no option has
// two; a name mentioned in some other entry's text does not count.
TEST(options, usage_entries_are_options_the_parser_knows) {
    std::set<std::string> rows;
    for (const mmcsim::option_row& row : mmcsim::option_table()) {
        rows.insert(std::string("--") + row.name);
    }
    // "  --name VALUE   what it does" or "  -h, --name   what it does".
    const std::regex entry("  (?:-[a-z], )?(--[a-z0-9-]+)(?: [A-Z]+)? +[^ ].*");
    std::set<std::string> documented;
    std::istringstream lines(mmcsim::usage_text());
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, entry)) {
            EXPECT_TRUE(documented.insert(m[1]).second) << m[1] << " has two entries";
        }
    }
    EXPECT_EQ(documented, rows);
    for (const std::string& name : documented) {
        const mmcsim::parsed_arguments p = parse({name.c_str()});
        EXPECT_EQ(p.error.find("unknown option"), std::string::npos) << name << ": " << p.error;
    }
}

// The stand-ins read the same words from one variable; mmcread-sim's own options are refused.
TEST(options, standin_words) {
    const mmcsim::parsed_arguments p = mmcsim::parse_standin_words(
        "  --card sd2 --ncr=0\t--fault error-token --fault-block 2-3 card.bin ");
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.settings.card.kind, mmcsim::card_kind::sd2);
    EXPECT_EQ(p.settings.card.ncr, 0);
    EXPECT_EQ(p.settings.card.fault, block_fault::error_token);
    EXPECT_EQ(p.settings.card.fault_count, 2);
    EXPECT_EQ(p.settings.image_path, "card.bin");
    EXPECT_TRUE(mmcsim::parse_standin_words("").ok);
    for (const char* words : {"--trace t.txt", "--help", "--trace-commands"}) {
        const mmcsim::parsed_arguments bad = mmcsim::parse_standin_words(words);
        EXPECT_FALSE(bad.ok) << words;
        EXPECT_NE(bad.error.find("of mmcread-sim only"), std::string::npos) << bad.error;
    }
    EXPECT_NE(mmcsim::parse_standin_words("--ncr 9").error.find("--ncr takes a number from 0 to 8"),
              std::string::npos);
}

}  // namespace
