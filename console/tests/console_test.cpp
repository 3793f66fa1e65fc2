#include "console/console.h"

#include <climits>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "console/card_commands.h"
#include "testing/case_table.h"
#include "testing/console_io.h"
#include "testing/recording_port.h"
#include "testing/scratch_folder.h"

namespace {

struct line_case {
    const char* name;
    std::string input;
    std::uint8_t data_before;
    std::vector<std::uint16_t> writes;  // values written to the data register, in order
    std::string printed;                // after "Hello!\n"
    std::uint8_t status = 0x00;         // status register for "get"
};

class console_lines : public ::testing::TestWithParam<line_case> {};

TEST_P(console_lines, drive_the_port_and_print) {
    const line_case& c = GetParam();
    fake::port().reset(c.data_before);
    fake::port().status_idle = c.status;

    const harness::console_run run = harness::run_console_on(c.input);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "Hello!\n" + c.printed);
    std::vector<std::uint16_t> writes;
    for (const fake::access& a : fake::port().log) {
        EXPECT_TRUE(a.port == 0x378 || a.port == 0x379) << a;
        if (a.write) {
            writes.push_back(a.value);
        }
    }
    EXPECT_EQ(writes, c.writes);
}

const std::string too_long_message = "Line too long (at most 99 characters), ignored.\n";

// Typed lines, one table: the data-register writes each makes and what it prints. The line
// commands drive their one line and keep the other bits; a line that matches no command leaves the
// port alone and prints nothing.
const line_case line_cases[] = {
    {"cs_alone_is_low", "cs\n", 0x01, {0x00}, ""},
    {"cs_letter_is_low", "csX\n", 0x01, {0x00}, ""},
    {"cs1", "cs1\n", 0x00, {0x01}, ""},
    {"cs_blank_1", "cs 1\n", 0x00, {0x01}, ""},
    {"cs_plus_1", "cs+1\n", 0x00, {0x01}, ""},
    {"cs_tab_1", "cs\t1\n", 0x00, {0x01}, ""},
    {"cs256_is_low", "cs256\n", 0x01, {0x00}, ""},
    {"cs257_is_high", "cs257\n", 0x00, {0x01}, ""},
    {"cs_minus_1_is_high", "cs-1\n", 0x00, {0x01}, ""},
    {"cs_minus_256_is_low", "cs-256\n", 0x01, {0x00}, ""},
    {"cs_minus_blank_1_is_low", "cs- 1\n", 0x01, {0x00}, ""},
    {"cs0x1_reads_only_the_0", "cs0x1\n", 0x01, {0x00}, ""},
    {"cs08_is_decimal_8", "cs08\n", 0x00, {0x01}, ""},
    {"cs_2_pow_32_plus_1_is_high", "cs4294967297\n", 0x00, {0x01}, ""},
    {"cs_2_pow_32_is_low", "cs4294967296\n", 0x01, {0x00}, ""},
    {"cs_many_digits_wrap", "cs99999999999999999999\n", 0x00, {0x01}, ""},
    {"clock1", "clock1\n", 0x00, {0x02}, ""},
    {"clock_blank_0", "clock 0\n", 0x02, {0x00}, ""},
    {"data1", "data1\n", 0x00, {0x04}, ""},
    {"database_is_data_low", "database\n", 0x04, {0x00}, ""},
    {"other_bits_kept", "data1\n", 0xF9, {0xFD}, ""},
    {"get_high", "get\n", 0x00, {}, "Dobio: 1\n", 0x00},
    {"get_low", "get\n", 0x00, {}, "Dobio: 0\n", 0x80},
    {"get_ignores_other_status_bits", "get\n", 0x00, {}, "Dobio: 1\n", 0x7F},
    {"getx_is_get", "getx\n", 0x00, {}, "Dobio: 0\n", 0xFF},
    {"Init_no_match", "Init\n", 0x00, {}, ""},
    {"INIT_no_match", "INIT\n", 0x00, {}, ""},
    {"init_blank_no_match", "init \n", 0x00, {}, ""},
    {"read_5_no_match", "read 5\n", 0x00, {}, ""},
    {"resp2_no_match", "resp2\n", 0x00, {}, ""},
    {"file_without_blank_no_match", "file\n", 0x00, {}, ""},
    {"CS_upper_no_match", "CS1\n", 0x00, {}, ""},
    {"blank_before_cs_no_match", " cs1\n", 0x00, {}, ""},
    {"empty_lines", "\n\n\r\n", 0x00, {}, ""},
    {"several_commands", "cs1\nclock1\n\ndata1\ncs0\n", 0x00, {0x01, 0x03, 0x07, 0x06}, ""},
    {"crlf_dropped", "cs1\r\nclock1\r\n", 0x00, {0x01, 0x03}, ""},
    {"cr_inside_stays", "init\r\r\n", 0x00, {}, ""},
    {"last_line_without_lf", "cs1\nclock1", 0x00, {0x01, 0x03}, ""},
    // "init\r" is not "init": no LF follows the CR, so it stays in the line.
    {"cr_at_end_of_input_stays", "cs1\ninit\r", 0x00, {0x01}, ""},
    {"EXIT_ends", "EXIT\ncs1\n", 0x00, {}, ""},
    {"Exit_ends", "Exit\ncs1\n", 0x00, {}, ""},
    {"exit_crlf_ends", "exit\r\ncs1\n", 0x00, {}, ""},
    {"exit_at_end_without_lf", "cs1\nexit", 0x00, {0x01}, ""},
    {"exit_blank_goes_on", "exit \ncs1\n", 0x00, {0x01}, ""},
    {"blank_exit_goes_on", " exit\ncs1\n", 0x00, {0x01}, ""},
    {"exit_cr_cr_goes_on", "exit\r\r\ncs1\n", 0x00, {0x01}, ""},
    {"end_of_input_ends", "", 0x00, {}, ""},
    {"line_of_99_runs", "cs1" + std::string(96, 'x') + "\n", 0x00, {0x01}, ""},
    {"line_of_99_with_crlf_runs", "cs1" + std::string(96, 'x') + "\r\n", 0x00, {0x01}, ""},
    {"line_of_100_ignored",
     "cs1" + std::string(97, 'x') + "\ndata1\n",
     0x00,
     {0x04},
     too_long_message},
    {"line_of_1000_ignored",
     "cs1" + std::string(997, '1') + "\nclock1\n",
     0x00,
     {0x02},
     too_long_message},
    {"long_exit_line_does_not_end",
     "exit" + std::string(200, ' ') + "\ncs1\n",
     0x00,
     {0x01},
     too_long_message},
    {"long_last_line_without_lf", "cs1\n" + std::string(150, 'c'), 0x00, {0x01}, too_long_message},
};

INSTANTIATE_TEST_SUITE_P(console, console_lines, ::testing::ValuesIn(line_cases),
                         harness::case_name());

struct reach_case {
    const char* name;
    std::int32_t count;
    std::int32_t reached;
};

const reach_case reach_cases[] = {
    {"int32_min", INT32_MIN, INT32_MIN},
    {"negative", -3, -3},
    {"zero", 0, 0},
    {"one", 1, 1},
    {"one_short_of_4_gib", 8388607, 8388607},
    {"exactly_4_gib", 8388608, 8388608},
    {"one_past_4_gib", 8388609, 8388608},
    {"int32_max", INT32_MAX, 8388608},
};

class copy_reach : public ::testing::TestWithParam<reach_case> {};

// A copy of more blocks than byte addressing reaches would wrap around to address 0 and read the
// card's start again into the image.
TEST_P(copy_reach, copy_stops_at_4_gib) {
    const reach_case& c = GetParam();
    EXPECT_EQ(blocks_within_reach(c.count), c.reached);
}

INSTANTIATE_TEST_SUITE_P(console, copy_reach, ::testing::ValuesIn(reach_cases),
                         harness::case_name());

// "exit" is tested after the table on the same line, so a line that both matches a command and
// ends the program cannot exist; but the line after "exit" must never be read.
TEST(console, stops_reading_at_exit) {
    fake::port().reset();
    std::string input = "exit\n";
    for (int i = 0; i < 50; ++i) {
        input += "cs1\n";
    }
    const harness::console_run run = harness::run_console_on(input);
    EXPECT_EQ(run.output, "Hello!\n");
    EXPECT_TRUE(fake::port().log.empty());
}

// The program around the console names the file it serves. file asks about the name as typed
// before it opens anything, and leaves that file and the card alone.
TEST(console, file_leaves_the_served_image_alone) {
    harness::scratch_folder folder;
    const std::string image = folder.write("card.img", {0x11, 0x22, 0x33});
    std::vector<std::string> asked;
    console_settings settings;
    settings.is_served_image = [&](const char* path) {
        asked.emplace_back(path);
        return path == image;
    };
    fake::port().reset();

    const harness::console_run run =
        harness::run_console_on("file " + image + "\n2\nexit\n", settings);

    EXPECT_EQ(run.output, "Hello!\nKoliko blokova? Cannot write image file \"" + image +
                              "\": it is the image the simulated card serves, never written.\n"
                              "Done!\n");
    EXPECT_EQ(asked, std::vector<std::string>{image});
    EXPECT_TRUE(fake::port().log.empty());
    std::ifstream file(image, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "\x11\x22\x33");
}

}  // namespace
