#include "console/commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A line matches at most one row: the loop takes the first match, help lists the rows in another
// order than any earlier list, and neither may change what a line does.
TEST(commands, no_row_s_text_begins_another_s) {
    for (std::size_t i = 0; i < CONSOLE_COMMAND_COUNT; ++i) {
        for (std::size_t j = 0; j < CONSOLE_COMMAND_COUNT; ++j) {
            const std::string a = CONSOLE_COMMANDS[i].text;
            const std::string b = CONSOLE_COMMANDS[j].text;
            if (i == j) {
                continue;
            }
            // An exact row only takes its own text, which a prefix row of a shorter text takes
            // first; a prefix row takes every line its text begins.
            EXPECT_NE(b.rfind(a, 0), 0u) << "\"" << a << "\" begins \"" << b << "\"";
        }
    }
}

// Every row but exit runs something, and every row is listed with what it does.
TEST(commands, every_row_runs_and_is_described) {
    for (std::size_t i = 0; i < CONSOLE_COMMAND_COUNT; ++i) {
        const command_row& row = CONSOLE_COMMANDS[i];
        EXPECT_EQ(row.action == nullptr, std::strcmp(row.text, "exit") == 0) << row.text;
        EXPECT_GT(std::strlen(row.what), 0u) << row.text;
        EXPECT_EQ(std::string(row.usage).rfind(std::string(row.text).substr(0, 2), 0), 0u)
            << row.usage << " does not show " << row.text;
    }
}

}  // namespace
