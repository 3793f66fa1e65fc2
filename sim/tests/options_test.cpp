#include "sim/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/case_table.h"

namespace {

using mmcsim::block_fault;
using mmcsim::sim_settings;

mmcsim::parsed_arguments parse(std::vector<const char*> args) {
    args.insert(args.begin(), "mmcread-sim");
    return mmcsim::parse_arguments(static_cast<int>(args.size()), args.data());
}

struct accepted_case {
    const char* name;
    std::vector<const char*> args;
    std::function<bool(const sim_settings&)> holds;
};

const accepted_case accepted_cases[] = {
    {"no_arguments_no_image_a_card",
     {},
     [](const sim_settings& s) { return s.image_path.empty() && s.card.present; }},
    {"image_name", {"card.img"}, [](const sim_settings& s) { return s.image_path == "card.img"; }},
    {"image_after_double_dash",
     {"--", "--odd-name.img"},
     [](const sim_settings& s) { return s.image_path == "--odd-name.img"; }},
    {"no_card", {"--no-card"}, [](const sim_settings& s) { return !s.card.present; }},
    {"stuck_idle", {"--stuck-idle"}, [](const sim_settings& s) { return s.card.stuck_idle; }},
    {"idle_attempts",
     {"--idle-attempts", "12"},
     [](const sim_settings& s) { return s.card.idle_attempts == 12; }},
    {"ncr_with_equals", {"--ncr=8"}, [](const sim_settings& s) { return s.card.ncr == 8; }},
    {"access_bytes_in_hex",
     {"--access-bytes", "0x100"},
     [](const sim_settings& s) { return s.card.access_bytes == 256; }},
    {"fault_error_token",
     {"--fault", "error-token", "--fault-block", "3", "--fault-token", "0x01"},
     [](const sim_settings& s) {
         return s.card.fault == block_fault::error_token && s.card.fault_block == 3 &&
                s.card.fault_token == 0x01;
     }},
    {"fault_r1_error_block_first",
     {"--fault-block=0", "--fault=r1-error", "--fault-r1=0x44"},
     [](const sim_settings& s) {
         return s.card.fault == block_fault::r1_error && s.card.fault_block == 0 &&
                s.card.fault_r1 == 0x44;
     }},
    {"write_side",
     {"--card", "sdhc", "--write-protect", "perm", "--write-fault=lie", "--write-fault-block",
      "4-6", "--fake-capacity", "0x100", "--erased-ones", "--write-busy-bytes", "0", "--writable",
      "card.img"},
     [](const sim_settings& s) {
         return s.card.protect == mmcsim::write_protect::permanent &&
                s.card.write_fault_kind == mmcsim::write_fault::lie &&
                s.card.write_fault_block == 4 && s.card.write_fault_count == 3 &&
                s.card.fake_capacity == 256 && s.card.erased_ones && s.card.write_busy_bytes == 0 &&
                s.writable;
     }},
    {"write_fault_none_needs_no_block",
     {"--write-fault", "none"},
     [](const sim_settings& s) { return s.card.write_fault_block == -1; }},
    {"fault_none",
     {"--fault", "none"},
     [](const sim_settings& s) { return s.card.fault_block == -1; }},
    {"pull_after",
     {"--pull-after", "5"},
     [](const sim_settings& s) { return s.card.pull_after_blocks == 5; }},
    {"data_register",
     {"--data-register", "0xFF"},
     [](const sim_settings& s) { return s.card.data_register == 0xFF; }},
    {"sample_size",
     {"--sample-size", "64"},
     [](const sim_settings& s) { return s.sample_size_mib == 64; }},
    {"trace_commands_to_standard_output",
     {"--trace", "-", "--trace-commands"},
     [](const sim_settings& s) { return s.trace_path == "-" && !s.trace_bytes; }},
    {"trace_bytes_to_a_file",
     {"--trace=t.txt", "x.img"},
     [](const sim_settings& s) { return s.trace_path == "t.txt" && s.trace_bytes; }},
    {"vcd_and_trace",
     {"--vcd", "wire.vcd", "--trace=t.txt"},
     [](const sim_settings& s) { return s.vcd_path == "wire.vcd" && s.trace_path == "t.txt"; }},
    {"no_arguments_no_vcd", {}, [](const sim_settings& s) { return s.vcd_path.empty(); }},
    {"short_help", {"-h"}, [](const sim_settings& s) { return s.help; }},
    {"card_sdhc_with_blocks",
     {"--card", "sdhc", "--blocks", "16777216"},
     [](const sim_settings& s) {
         return s.card.kind == mmcsim::card_kind::sdhc && s.card.blocks == 16777216;
     }},
    {"card_with_equals",
     {"--card=sd1"},
     [](const sim_settings& s) { return s.card.kind == mmcsim::card_kind::sd1; }},
    {"no_arguments_an_mmc_of_its_kind_s_timing",
     {},
     [](const sim_settings& s) {
         return s.card.kind == mmcsim::card_kind::mmc && s.card.ncr == mmcsim::KIND_TIMING &&
                s.card.blocks == 0;
     }},
    {"fault_block_range",
     {"--fault", "no-token", "--fault-block", "10-12"},
     [](const sim_settings& s) {
         return s.card.fault == block_fault::no_token && s.card.fault_block == 10 &&
                s.card.fault_count == 3;
     }},
    {"flip_block_reads_and_zero_crc",
     {"--flip-block", "7", "--flip-reads", "2", "--zero-crc-when-off"},
     [](const sim_settings& s) {
         return s.card.flip_block == 7 && s.card.flip_count == 1 && s.card.flip_reads == 2 &&
                s.card.zero_crc_when_off;
     }},
    {"busy_bytes_mmc_version_bad_echo",
     {"--busy-bytes", "5", "--mmc-version", "2", "--bad-if-cond-echo"},
     [](const sim_settings& s) {
         return s.card.busy_bytes == 5 && s.card.mmc_spec_vers == 2 && s.card.bad_if_cond_echo;
     }},
    {"last_of_a_repeated_option",
     {"--ncr", "3", "--ncr", "0"},
     [](const sim_settings& s) { return s.card.ncr == 0; }},
    {"version_4_mmc_over_4_gib",
     {"--mmc-version", "4", "--ext-csd-rev", "5", "--blocks", "8388609"},
     [](const sim_settings& s) {
         return s.card.mmc_spec_vers == 4 && s.card.ext_csd_rev == 5 && s.card.blocks == 8388609;
     }},
    {"version_4_mmc_of_the_most_sec_count_states",
     {"--mmc-version", "4", "--blocks", "4294967295"},
     [](const sim_settings& s) { return s.card.ext_csd_rev == 3; }},
    {"mmc_of_2_gib",
     {"--blocks", "4194304"},
     [](const sim_settings& s) { return s.card.blocks == 4194304; }},
    {"sd2_past_2_gib",
     {"--card", "sd2", "--blocks", "9000000"},
     [](const sim_settings& s) { return s.card.blocks == 9000000; }},
};

class options_accepted : public ::testing::TestWithParam<accepted_case> {};

TEST_P(options_accepted, parsed) {
    const accepted_case& c = GetParam();
    const mmcsim::parsed_arguments p = parse(c.args);
    std::string joined;
    for (const char* a : c.args) {
        joined += std::string(a) + " ";
    }
    ASSERT_TRUE(p.ok) << joined << ": " << p.error;
    EXPECT_TRUE(c.holds(p.settings)) << joined;
}

INSTANTIATE_TEST_SUITE_P(arguments, options_accepted, ::testing::ValuesIn(accepted_cases),
                         harness::case_name());

struct rejected_case {
    const char* name;
    std::vector<const char*> args;
    const char* says;
};

const rejected_case rejected_cases[] = {
    {"unknown_option", {"--frobnicate"}, "unknown option '--frobnicate'"},
    {"unknown_option_before_help", {"--bogus", "--help"}, "unknown option '--bogus'"},
    {"a_sample_with_an_image",
     {"--sample", "camera", "card.img"},
     "--sample applies without an IMAGE only"},
    {"the_camera_sample_has_its_own_size",
     {"--sample", "camera", "--sample-size", "8"},
     "--sample-size applies to the files sample only"},
    {"a_sample_of_no_kind", {"--sample", "phone"}, "--sample takes files or camera, not 'phone'"},
    {"port_is_the_hardware_program_s",
     {"--port", "0xE800"},
     "--port is mmcread's, for a real parallel port"},
    {"list_ports_is_the_hardware_program_s", {"--list-ports"}, "--list-ports is mmcread's"},
    {"ncr_too_large", {"--ncr", "9"}, "--ncr takes a number from 0 to 8"},
    {"ncr_negative", {"--ncr", "-1"}, "not '-1'"},
    {"ncr_without_value", {"--ncr"}, "--ncr needs a value"},
    {"trailing_junk", {"--idle-attempts", "3x"}, "not '3x'"},
    {"idle_attempts_too_large",
     {"--idle-attempts", "99999999999"},
     "--idle-attempts takes a number"},
    {"hex_without_digits", {"--access-bytes", "0x"}, "not '0x'"},
    {"data_register_too_large", {"--data-register", "256"}, "from 0 to 255"},
    {"sample_size_zero", {"--sample-size", "0"}, "from 1 to 64"},
    {"pull_after_overflows",
     {"--pull-after", "99999999999999999999999"},
     "--pull-after takes a number"},
    {"unknown_fault", {"--fault", "melted"}, "r1-error, error-token, no-token, bad-crc or none"},
    {"fault_without_block", {"--fault", "bad-crc"}, "--fault needs --fault-block"},
    {"fault_block_without_fault", {"--fault-block", "2"}, "--fault-block needs --fault"},
    {"sample_size_with_an_image", {"--sample-size", "8", "card.img"}, "built-in sample only"},
    {"unknown_write_fault",
     {"--write-fault", "smoke"},
     "error, crc, busy, stuck, lie or none, not 'smoke'"},
    {"unknown_write_protect", {"--write-protect", "yes"}, "--write-protect takes tmp or perm"},
    {"write_fault_without_block",
     {"--write-fault", "busy"},
     "--write-fault needs --write-fault-block"},
    {"write_fault_block_without_fault",
     {"--write-fault-block", "2"},
     "--write-fault-block needs --write-fault"},
    {"write_fault_block_twice",
     {"--write-fault", "crc", "--write-fault-block", "1", "--write-fault-block", "2"},
     "--write-fault-block is given twice ('1' and '2')"},
    {"fake_capacity_zero", {"--fake-capacity", "0"}, "--fake-capacity takes a number from 1"},
    {"writable_sample", {"--writable"}, "--writable needs an IMAGE to write to"},
    {"erased_ones_on_an_mmc", {"--erased-ones"}, "--erased-ones applies to SD cards only"},
    {"trace_commands_without_trace", {"--trace-commands"}, "needs --trace FILE"},
    {"trace_with_an_empty_name", {"--trace="}, "--trace needs a file name"},
    {"vcd_with_an_empty_name", {"--vcd="}, "--vcd needs a file name"},
    {"vcd_without_value", {"--vcd"}, "--vcd needs a value"},
    {"value_for_a_flag", {"--no-card=yes"}, "--no-card takes no value"},
    {"two_images", {"a.img", "b.img"}, "only one IMAGE"},
    {"empty_image_name", {""}, "IMAGE name is empty"},
    {"unknown_card_kind", {"--card", "sdxc"}, "--card takes mmc, sd1, sd2 or sdhc, not 'sdxc'"},
    {"zero_blocks", {"--blocks", "0"}, "--blocks takes a number from 1"},
    {"block_range_backwards",
     {"--fault", "bad-crc", "--fault-block", "5-3"},
     "takes a block N or blocks N-M"},
    {"flip_block_not_a_number",
     {"--flip-block", "x"},
     "--flip-block takes a block N or blocks N-M, not 'x'"},
    {"mmc_version_too_large", {"--mmc-version", "5"}, "from 0 to 4"},
    // A card the model cannot describe.
    {"mmc_below_version_4_over_2_gib",
     {"--blocks", "4194305"},
     "--blocks 4194305: an MMC below version 4 (the default card) holds at most 4194304 blocks "
     "(2 GiB), the most its CSD states: give --card sdhc for a larger SD card, --mmc-version 4 "
     "for a larger MMC"},
    {"ext_csd_rev_1_over_2_gib",
     {"--mmc-version", "4", "--ext-csd-rev", "1", "--blocks", "8388608"},
     "--blocks 8388608: an MMC of EXT_CSD_REV 1 holds at most 4194304 blocks (2 GiB): its "
     "EXT_CSD has no SEC_COUNT before revision 2 (--ext-csd-rev 2 or later)"},
    {"past_what_sec_count_states",
     {"--mmc-version", "4", "--blocks", "4294967296"},
     "--blocks 4294967296: an MMC's SEC_COUNT states at most 4294967295 blocks"},
    {"ext_csd_rev_on_an_mmc_below_version_4",
     {"--ext-csd-rev", "2"},
     "--ext-csd-rev applies to an MMC of version 4 only"},
    {"ext_csd_rev_on_an_sd_card",
     {"--card", "sdhc", "--mmc-version", "4", "--ext-csd-rev", "2"},
     "--ext-csd-rev applies to an MMC of version 4 only"},
    {"hc_erase_group_on_an_sd_card",
     {"--card", "sd2", "--hc-erase-group", "1"},
     "--hc-erase-group applies to an MMC of version 4 with EXT_CSD_REV 3 or later only"},
    {"hc_erase_group_before_ext_csd_rev_3",
     {"--mmc-version", "4", "--ext-csd-rev", "2", "--hc-erase-group", "1"},
     "--hc-erase-group applies to an MMC of version 4"},
    {"unknown_erase_fault", {"--erase-fault", "melt"}, "skip, reset or none, not 'melt'"},
    {"ext_csd_rev_too_large",
     {"--mmc-version", "4", "--ext-csd-rev", "9"},
     "--ext-csd-rev takes a number from 0 to 8"},
    // A fault option given twice would silently keep only the second value.
    {"flip_block_twice",
     {"--flip-block", "5000", "--flip-block", "6000-6001"},
     "--flip-block is given twice ('5000' and '6000-6001'): a fault option is given once, its "
     "blocks as one range N-M"},
    {"fault_block_twice",
     {"--fault", "bad-crc", "--fault-block=3", "--fault-block", "3"},
     "--fault-block is given twice ('3' and '3')"},
    {"fault_twice",
     {"--fault", "bad-crc", "--fault", "no-token", "--fault-block", "3"},
     "--fault is given twice ('bad-crc' and 'no-token'): a fault option is given once"},
    {"fault_r1_twice", {"--fault-r1=1", "--fault-r1=2"}, "--fault-r1 is given twice"},
    {"fault_token_twice",
     {"--fault-token", "1", "--fault-token", "1"},
     "--fault-token is given twice"},
    {"flip_reads_twice", {"--flip-reads", "1", "--flip-reads", "2"}, "--flip-reads is given twice"},
    {"pull_after_twice", {"--pull-after", "1", "--pull-after", "2"}, "--pull-after is given twice"},
};

class options_rejected : public ::testing::TestWithParam<rejected_case> {};

TEST_P(options_rejected, with_a_message_naming_the_problem) {
    const rejected_case& c = GetParam();
    const mmcsim::parsed_arguments p = parse(c.args);
    EXPECT_FALSE(p.ok) << c.says;
    EXPECT_NE(p.error.find(c.says), std::string::npos) << "got: " << p.error;
}

INSTANTIATE_TEST_SUITE_P(arguments, options_rejected, ::testing::ValuesIn(rejected_cases),
                         harness::case_name());

struct capacity_case {
    const char* name;
    std::vector<const char*> args;
    std::uint64_t image_blocks;
    const char* note;  // empty: none
};

const capacity_case capacity_cases[] = {
    {"sdhc_rounded_down",
     {"--card", "sdhc", "--blocks", "200000"},
     8,
     "--blocks 200000: the CSD of this kind of card cannot state that size, and the card says "
     "199680 blocks, the nearest size below; it still answers reads of the 320 blocks past those, "
     "but mmcread takes the size from the CSD and does not read them"},
    {"mmc_rounded_down",
     {"--blocks", "200001"},
     8,
     "--blocks 200001: the CSD of this kind of card cannot state that size, and the card says "
     "200000 blocks, the nearest size below; it still answers reads of the 1 block past those, but "
     "mmcread takes the size from the CSD and does not read it"},
    {"sdhc_image_below_the_smallest",
     {"--card", "sdhc"},
     64,
     "the image's 64 blocks: the smallest card of this kind the CSD states has 1024 blocks, "
     "and the card says so"},
    {"sdhc_blocks_below_the_smallest",
     {"--card", "sdhc", "--blocks", "100"},
     4096,
     "--blocks 100: the smallest card of this kind the CSD states has 1024 blocks, and the "
     "card says so"},
    {"sd1_image_rounded_down",
     {"--card", "sd1"},
     1001,
     "the image's 1001 blocks: the CSD of this kind of card cannot state that size, and the "
     "card says 1000 blocks, the nearest size below; it still answers reads of the 1 block past "
     "those, but mmcread takes the size from the CSD and does not read it"},
    {"sdhc_stated_exactly", {"--card", "sdhc", "--blocks", "199680"}, 8, ""},
    {"mmc_stated_exactly", {"--blocks", "200000"}, 8, ""},
    {"sd2_image_stated_exactly", {"--card", "sd2"}, 64, ""},
    {"sample", {}, 8192, ""},
    // A version-4 MMC states any size in SEC_COUNT; before EXT_CSD_REV 2 only its CSD counts.
    {"version_4_mmc_any_size", {"--mmc-version", "4", "--blocks", "200001"}, 8, ""},
    {"version_4_mmc_over_4_gib", {"--mmc-version", "4", "--blocks", "8388609"}, 8, ""},
    {"version_4_mmc_before_rev_2",
     {"--mmc-version", "4", "--ext-csd-rev", "1", "--blocks", "200001"},
     8,
     "--blocks 200001: the CSD of this kind of card cannot state that size, and the card says "
     "200000 blocks, the nearest size below; it still answers reads of the 1 block past those, but "
     "mmcread takes the size from the CSD and does not read it"},
};

class capacity_note : public ::testing::TestWithParam<capacity_case> {};

// Whenever the card states a capacity other than the one asked (--blocks, or the image's), one line
// says so; a card that states what was asked says nothing.
TEST_P(capacity_note, when_the_card_states_another_size) {
    const capacity_case& c = GetParam();
    const mmcsim::parsed_arguments p = parse(c.args);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(mmcsim::capacity_note(p.settings, c.image_blocks), c.note);
}

INSTANTIATE_TEST_SUITE_P(options, capacity_note, ::testing::ValuesIn(capacity_cases),
                         harness::case_name());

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
