#include "link/lines.h"

#include <gtest/gtest.h>

#include "testing/case_table.h"
#include "testing/recording_port.h"

using fake::read_of;
using fake::write_of;

namespace {

struct line_case {
    const char* name;
    void (*set)(int);
    std::uint8_t before;
    int level;
    std::uint8_t after;
};

class output_line : public ::testing::TestWithParam<line_case> {};

// Each change is one read of the data register and one write of it, nothing else, and only the
// line's own bit differs between the two.
TEST_P(output_line, reads_once_and_writes_once) {
    const line_case& c = GetParam();
    fake::port().reset(c.before);
    c.set(c.level);
    const std::vector<fake::access> expected = {read_of(0x378, c.before), write_of(0x378, c.after)};
    EXPECT_EQ(fake::port().log, expected);
}

const line_case line_cases[] = {
    {"clock_high_from_zero", set_clock, 0x00, 1, 0x02},
    {"clock_low_again", set_clock, 0x02, 0, 0x00},
    {"clock_high_already_high", set_clock, 0x02, 1, 0x02},
    {"cs_high_keeps_upper_bits", set_cs, 0xF8, 1, 0xF9},
    {"cs_low_keeps_other_lines", set_cs, 0xFF, 0, 0xFE},
    {"data_low_keeps_cs_and_clock", set_data, 0x07, 0, 0x03},
    {"data_high", set_data, 0xA0, 1, 0xA4},
    {"level_0x100_is_low", set_data, 0x04, 0x100, 0x00},
    {"level_0xFF_is_high", set_cs, 0x00, 0xFF, 0x01},
    {"level_minus_1_is_high", set_clock, 0x00, -1, 0x02},
    {"level_0x101_is_high", set_cs, 0x00, 0x101, 0x01},
    {"any_nonzero_level_is_high", set_data, 0x00, 0x40, 0x04},
};

INSTANTIATE_TEST_SUITE_P(lines, output_line, ::testing::ValuesIn(line_cases), harness::case_name());

// The port's status bits other than bit 7 carry printer signals that have nothing to do with the
// card; they must never change the level read.
TEST(input_line, follows_inverted_bit7_only) {
    for (int other = 0; other < 0x80; ++other) {
        fake::port().reset();
        fake::port().status = {static_cast<std::uint8_t>(0x80 | other),
                               static_cast<std::uint8_t>(other)};
        EXPECT_EQ(get_input(), 0) << "status " << (0x80 | other);
        EXPECT_EQ(get_input(), 1) << "status " << other;
        const std::vector<fake::access> expected = {read_of(0x379, 0x80 | other),
                                                    read_of(0x379, other)};
        ASSERT_EQ(fake::port().log, expected);
    }
}

TEST(input_line, status_bit7_reads_the_register_after_the_base) {
    fake::port().reset();
    fake::port().status = {0x80, 0x7F};
    EXPECT_EQ(status_bit7(0x378), 1);
    EXPECT_EQ(status_bit7(0x378), 0);
    EXPECT_EQ(fake::port().log.size(), 2u);
    EXPECT_EQ(fake::port().log[0].port, 0x379);
}

}  // namespace
