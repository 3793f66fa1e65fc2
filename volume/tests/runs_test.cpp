// Runs of blocks, merged and subtracted, and CRC32 on its check value.
#include <gtest/gtest.h>

#include <cstring>

#include "testing/case_table.h"
#include "volume/block_runs.h"
#include "volume/crc32.h"

namespace {

using mmcvol::block_run;
using runs = std::vector<block_run>;

TEST(block_runs, normalized_runs_are_sorted_and_merged) {
    // Blocks 10 to 14 overlap 12 to 21 and become one run of 12 from block 10; 0 to 1 merely
    // touches 2 to 4, which is enough to merge. The empty run at 40 vanishes.
    runs some{{10, 5}, {0, 2}, {12, 10}, {2, 3}, {40, 0}, {30, 1}};
    mmcvol::normalize_runs(some);
    EXPECT_EQ(some, (runs{{0, 5}, {10, 12}, {30, 1}}));
}

struct subtraction_case {
    const char* name;
    runs from, taken, left;
};

// A taken run may reach past what it is taken from: {8, 5} covers blocks 8 to 12, though the run
// ends at 9. One may also span a gap: {2, 10} covers 2 to 11, so it trims the end of the first run
// and the start of the second.
const subtraction_case subtraction_cases[] = {
    {"nothing_taken", {{0, 10}}, {}, {{0, 10}}},
    {"all_taken", {{0, 10}}, {{0, 10}}, {}},
    {"a_hole_in_the_middle", {{0, 10}}, {{3, 2}}, {{0, 3}, {5, 5}}},
    {"both_ends_taken_one_past_the_end", {{0, 10}}, {{0, 3}, {8, 5}}, {{3, 5}}},
    {"one_taken_run_across_two", {{0, 4}, {10, 4}}, {{2, 10}}, {{0, 2}, {12, 2}}},
    {"taken_runs_beside_it", {{5, 5}}, {{0, 2}, {20, 2}}, {{5, 5}}},
    {"a_hole_in_each_run",
     {{0, 3}, {4, 3}, {8, 3}},
     {{1, 1}, {5, 1}, {9, 1}},
     {{0, 1}, {2, 1}, {4, 1}, {6, 1}, {8, 1}, {10, 1}}},
};

class run_subtraction : public ::testing::TestWithParam<subtraction_case> {};

TEST_P(run_subtraction, leaves_the_blocks_not_taken) {
    const subtraction_case& c = GetParam();
    EXPECT_EQ(mmcvol::subtract_runs(c.from, c.taken), c.left);
}

INSTANTIATE_TEST_SUITE_P(block_runs, run_subtraction, ::testing::ValuesIn(subtraction_cases),
                         harness::case_name());

TEST(block_runs, appended_runs_join_when_they_follow_on) {
    runs some;
    mmcvol::append_run(some, 4, 2);
    mmcvol::append_run(some, 6, 3);
    mmcvol::append_run(some, 10, 1);
    // An empty run adds nothing, even at block 11, right where the last run ends.
    mmcvol::append_run(some, 11, 0);
    EXPECT_EQ(some, (runs{{4, 5}, {10, 1}}));
}

TEST(crc32, the_check_value_of_the_nine_digits) {
    const char* digits = "123456789";
    EXPECT_EQ(mmcvol::crc32(reinterpret_cast<const std::uint8_t*>(digits), std::strlen(digits)),
              0xCBF43926u);
    // No bytes give 0, and the null pointer goes with a length of zero.
    EXPECT_EQ(mmcvol::crc32(nullptr, 0), 0u);
}

}  // namespace
