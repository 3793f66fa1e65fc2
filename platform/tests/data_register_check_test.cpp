#include "platform/data_register_check.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/case_table.h"

namespace {

struct access {
    bool write;
    std::uint8_t value;
};

struct check_case {
    const char* name;
    std::vector<access> accesses;
    int reported_at;  // index of the access that reports; -1 for none
};

const check_case check_cases[] = {
    {"reads_back", {{true, 0x01}, {false, 0x01}, {true, 0x03}, {false, 0x03}}, -1},
    {"read_before_any_write_is_the_start_state", {{false, 0x5A}, {true, 0x01}, {false, 0x01}}, -1},
    {"dead_port_reads_0", {{false, 0x00}, {true, 0x01}, {false, 0x00}, {false, 0x00}}, 2},
    {"stuck_bit", {{true, 0x00}, {false, 0x00}, {true, 0x04}, {false, 0x00}}, 3},
    {"once_only", {{true, 0x01}, {false, 0xFF}, {true, 0x02}, {false, 0xFF}, {false, 0x00}}, 1},
};

class data_register_checks : public ::testing::TestWithParam<check_case> {};

// Reports once, at the first read that differs from the last write, whatever comes after.
TEST_P(data_register_checks, report_the_first_read_that_differs_from_the_last_write) {
    const check_case& c = GetParam();
    data_register_check check;
    int reported_at = -1;
    for (std::size_t i = 0; i < c.accesses.size(); ++i) {
        const access& a = c.accesses[i];
        if (a.write) {
            check.written(a.value);
        } else if (check.first_mismatch(a.value)) {
            EXPECT_EQ(reported_at, -1) << "reported twice";
            reported_at = static_cast<int>(i);
        }
    }
    EXPECT_EQ(reported_at, c.reported_at);
}

INSTANTIATE_TEST_SUITE_P(accesses, data_register_checks, ::testing::ValuesIn(check_cases),
                         harness::case_name());

TEST(data_register_check, names_the_value_last_written) {
    data_register_check check;
    check.written(0x07);
    EXPECT_TRUE(check.first_mismatch(0x03));
    EXPECT_EQ(check.last_written(), 0x07);
}

}  // namespace
