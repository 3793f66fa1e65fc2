#include "console/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "testing/case_table.h"

namespace {

struct number_case {
    const char* name;
    const char* text;
    std::int32_t value;
};

const number_case number_cases[] = {
    {"empty", "", 0},
    {"letter", "x", 0},
    {"one_digit", "1", 1},
    {"leading_white_space", "  \t\n\v\f\r42", 42},
    {"plus_sign", "+7", 7},
    {"minus_sign", "-7", -7},
    {"blank_after_the_minus", "- 7", 0},
    {"two_signs", "+-7", 0},
    {"leading_zero_is_decimal", "08", 8},
    {"hex_prefix_reads_its_0", "0x1F", 0},
    {"digits_then_letters", "12abc", 12},
    {"int32_max", "2147483647", 2147483647},
    {"int32_max_plus_1_wraps", "2147483648", INT32_MIN},
    {"int32_min", "-2147483648", INT32_MIN},
    {"two_pow_32_wraps_to_0", "4294967296", 0},
    {"two_pow_32_plus_1_wraps_to_1", "4294967297", 1},
    {"minus_two_pow_32_plus_1_wraps_to_minus_1", "-4294967297", -1},
};

class parse_number_text : public ::testing::TestWithParam<number_case> {};

TEST_P(parse_number_text, reads_like_atoi_with_wrap_around) {
    const number_case& c = GetParam();
    EXPECT_EQ(parse_number(c.text), c.value);
}

INSTANTIATE_TEST_SUITE_P(parse_number, parse_number_text, ::testing::ValuesIn(number_cases),
                         harness::case_name());

struct count_result {
    bool assigned;
    std::int32_t value;
    std::string rest;
};

// The input is exactly the bytes given, then the end of input: nothing stands in for it.
count_result read_count_from(const std::string& input, std::int32_t before) {
    std::FILE* in = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    std::int32_t value = before;
    const bool assigned = read_count(in, &value);
    std::string rest;
    for (int c = std::getc(in); c != EOF; c = std::getc(in)) {
        rest += static_cast<char>(c);
    }
    std::fclose(in);
    return {assigned, value, rest};
}

struct count_case {
    const char* name;
    const char* input;
    bool assigned;
    std::int32_t value;
    const char* rest;
};

const count_case count_cases[] = {
    {"number_leaves_the_line_end", "2\n", true, 2, "\n"},
    {"blank_lines_before_are_skipped", "\n\n  2\nread\n", true, 2, "\nread\n"},
    {"negative", "-3\n", true, -3, "\n"},
    {"plus_sign_leaves_what_follows", "+4x\n", true, 4, "x\n"},
    {"leaves_the_rest_of_the_line", "3 exit\n", true, 3, " exit\n"},
    {"letter_not_assigned", "x\n", false, 99, "x\n"},
    {"word_not_assigned", "exit\n", false, 99, "exit\n"},
    {"minus_then_letter_takes_the_minus", "-x\n", false, 99, "x\n"},
    {"minus_then_blank_takes_the_minus", "- 5\n", false, 99, " 5\n"},
    {"end_of_input", "", false, 99, ""},
    {"blanks_then_end_of_input", "  ", false, 99, ""},
    {"blank_lines_then_end_of_input", "\n \n", false, 99, ""},
    {"minus_then_end_of_input", "-", false, 99, ""},
    {"plus_then_end_of_input", "+", false, 99, ""},
    {"number_then_end_of_input", "7", true, 7, ""},
    {"negative_then_end_of_input", "\n-12", true, -12, ""},
    {"too_large_then_end_of_input_is_int32_max", "99999999999", true, INT32_MAX, ""},
    {"too_large_is_int32_max", "99999999999\n", true, INT32_MAX, "\n"},
    {"too_small_is_int32_min", "-99999999999\n", true, INT32_MIN, "\n"},
    {"int32_min", "-2147483648\n", true, INT32_MIN, "\n"},
    {"int32_max_plus_1_is_int32_max", "2147483648\n", true, INT32_MAX, "\n"},
};

class read_count_input : public ::testing::TestWithParam<count_case> {};

// What stays unread matters as much as the number: it is the next line the console reads.
TEST_P(read_count_input, reads_like_scanf_d) {
    const count_case& c = GetParam();
    const count_result r = read_count_from(c.input, 99);
    EXPECT_EQ(r.assigned, c.assigned);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.rest, c.rest);
}

INSTANTIATE_TEST_SUITE_P(read_count, read_count_input, ::testing::ValuesIn(count_cases),
                         harness::case_name());

struct u64_case {
    const char* name;
    std::string_view text;
    bool ok;
    std::uint64_t value;
};

const u64_case u64_cases[] = {
    {"zero", "0", true, 0},
    {"one_digit", "7", true, 7},
    {"leading_zeros", "007", true, 7},
    {"past_32_bits", "4294967296", true, 4294967296},
    {"uint64_max", "18446744073709551615", true, UINT64_MAX},
    {"uint64_max_after_zeros", "00000000000000000000018446744073709551615", true, UINT64_MAX},
    {"uint64_max_plus_1", "18446744073709551616", false, 0},
    {"uint64_max_plus_5", "18446744073709551620", false, 0},
    {"twenty_nines", "99999999999999999999", false, 0},
    {"uint64_max_times_10", "184467440737095516150", false, 0},
    {"empty", "", false, 0},
    {"plus_sign", "+1", false, 0},
    {"minus_sign", "-1", false, 0},
    {"minus_zero", "-0", false, 0},
    {"leading_blank", " 1", false, 0},
    {"trailing_blank", "1 ", false, 0},
    {"two_numbers", "1 2", false, 0},
    {"digit_then_letter", "1x", false, 0},
    {"hex_prefix", "0x10", false, 0},
    {"decimal_point", "1.5", false, 0},
    {"leading_tab", "\t1", false, 0},
    // Only the characters given count, not what follows them in memory.
    {"digits_past_the_length_ignored", std::string_view("123456", 3), true, 123},
    {"nul_within_the_length", std::string_view("12\0003", 4), false, 0},
};

class parse_u64_text : public ::testing::TestWithParam<u64_case> {};

// The one parser of block numbers and counts: the map's fields and dump's block number.
TEST_P(parse_u64_text, takes_digits_only_and_refuses_overflow) {
    const u64_case& c = GetParam();
    std::uint64_t value = 99;
    EXPECT_EQ(parse_u64(c.text, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 99);
}

INSTANTIATE_TEST_SUITE_P(parse_u64, parse_u64_text, ::testing::ValuesIn(u64_cases),
                         harness::case_name());

}  // namespace
