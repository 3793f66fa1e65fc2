#include "console/help_command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "link/lines.h"
#include "link/wiring.h"
#include "testing/case_table.h"
#include "testing/console_io.h"
#include "testing/recording_port.h"

namespace {

// The command words of the README's command table, in its order: every `...` of the first column.
std::vector<std::string> readme_commands() {
    std::ifstream readme(MMCREAD_README);
    std::vector<std::string> commands;
    bool in_table = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("| Command |", 0) == 0) {
            in_table = true;
            continue;
        }
        if (!in_table || line.rfind("|---", 0) == 0) {
            continue;
        }
        if (line.rfind("| ", 0) != 0) {
            break;
        }
        const std::string first = line.substr(2, line.find(" |", 2) - 2);
        for (std::size_t at = first.find('`'); at != std::string::npos;) {
            const std::size_t end = first.find('`', at + 1);
            commands.push_back(first.substr(at + 1, end - at - 1));
            at = first.find('`', end + 1);
        }
    }
    return commands;
}

// Each line of the output up to a blank one: the command as typed (up to two blanks) and what it
// does.
std::vector<std::string> listed_commands(const std::string& output) {
    std::vector<std::string> commands;
    for (std::size_t at = 0; at < output.size();) {
        const std::size_t end = output.find('\n', at);
        const std::string line = output.substr(at, end - at);
        if (line.empty()) {
            break;
        }
        const std::size_t gap = line.find("  ");
        EXPECT_NE(gap, std::string::npos) << "no description: " << line;
        EXPECT_GT(line.size(), gap + 2) << "no description: " << line;
        commands.push_back(line.substr(0, gap));
        at = end == std::string::npos ? output.size() : end + 1;
    }
    return commands;
}

// help names every command of the README's table, once each and in its order, with its
// arguments, and touches no port line.
TEST(help, lists_every_command_of_the_readme_in_its_order) {
    fake::port().reset();
    const harness::console_run run = harness::run_console_on("help\nexit\n");
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.output.rfind("Hello!\n", 0), 0u);
    const std::vector<std::string> readme = readme_commands();
    ASSERT_GE(readme.size(), 13u) << "the README's command table was not found";
    EXPECT_EQ(listed_commands(run.output.substr(7)), readme);
    EXPECT_TRUE(fake::port().log.empty());
}

struct pins_case {
    const char* name;
    const char* wiring;
    const char* line;
};

class help_pins : public ::testing::TestWithParam<pins_case> {};

// After the commands, help names the pins the line commands move, as the card is wired.
TEST_P(help_pins, are_those_of_the_wiring_in_use) {
    const pins_case& c = GetParam();
    set_wiring(*find_wiring(c.wiring));
    const harness::console_run run = harness::run_console_on("help\nexit\n");
    set_wiring(DEFAULT_WIRING);
    EXPECT_NE(run.output.find(std::string("\n\n") + c.line + "\n"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("csN                 drive chip select (CS): low for N = 0, high "
                              "otherwise\n"),
              std::string::npos);
}

const pins_case pins_cases[] = {
    {"default", "default",
     "Wired as default: CS pin 2, SCK pin 3, MOSI pin 4, MISO pin 11 (BUSY, inverted by the "
     "port)."},
    {"dlc5", "dlc5",
     "Wired as dlc5: CS pin 4, SCK pin 3, MOSI pin 2, MISO pin 13 (SELECT); pin 6 held high."},
};

INSTANTIATE_TEST_SUITE_P(help, help_pins, ::testing::ValuesIn(pins_cases), harness::case_name());

// Only the whole line is help, and case counts as for the other commands.
TEST(help, is_the_whole_line_only) {
    for (const char* line : {"help \n", "helpme\n", "Help\n", " help\n"}) {
        const harness::console_run run = harness::run_console_on(line);
        EXPECT_EQ(run.output, "Hello!\n") << line;
    }
}

}  // namespace
