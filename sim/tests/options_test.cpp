#include "sim/options.h"

#include <gtest/gtest.h>

#include <functional>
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
    };
    for (const auto& c : cases) {
        const mmcsim::parsed_arguments p = parse(c.args);
        EXPECT_FALSE(p.ok) << c.says;
        EXPECT_NE(p.error.find(c.says), std::string::npos) << "got: " << p.error;
    }
}

TEST(options, usage_names_every_option) {
    const std::string usage = mmcsim::usage_text();
    for (const char* option :
         {"--no-card", "--idle-attempts", "--stuck-idle", "--ncr", "--access-bytes", "--fault ",
          "--fault-block", "--fault-r1", "--fault-token", "--pull-after", "--data-register",
          "--sample-size", "--trace ", "--trace-commands", "--help", "IMAGE"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
}

}  // namespace
