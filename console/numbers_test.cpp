/*
 * Checks the three number parsers against tables of inputs and expected results. The text parsers
 * are called directly, while read_count goes through a helper that puts the input in a temporary
 * file and collects what is left unread. Where a parser must leave its output alone on failure,
 * the variable starts at 99, so an unwanted write shows up as a different value.
 */
#include "console/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

// The last rows pin the wrap: 4294967297 is 2^32 + 1 and comes out as 1, and its negative as -1.
// In "- 7" and "+-7" no digit follows the first sign directly, so the result is 0.
TEST(parse_number, reads_like_atoi_with_wrap_around) {
    const struct {
        const char* text;
        std::int32_t value;
    } cases[] = {
        {"", 0},
        {"x", 0},
        {"1", 1},
        {"  \t\n\v\f\r42", 42},
        {"+7", 7},
        {"-7", -7},
        {"- 7", 0},
        {"+-7", 0},
        {"08", 8},
        {"0x1F", 0},
        {"12abc", 12},
        {"2147483647", 2147483647},
        {"2147483648", INT32_MIN},
        {"-2147483648", INT32_MIN},
        {"4294967296", 0},
        {"4294967297", 1},
        {"-4294967297", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_number(c.text), c.value) << '"' << c.text << '"';
    }
}

// What one call of read_count left behind: its return value, the output variable and the bytes
// still in the stream.
struct count_result {
    bool assigned;
    std::int32_t value;
    std::string rest;
};

// The input is exactly the bytes given, then the end of input: nothing stands in for it.
count_result read_count_from(const std::string& input, std::int32_t before) {
    std::FILE* in = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    // A stream open for update needs a repositioning between writing and reading; this one also
    // goes back to the first byte.
    std::rewind(in);
    std::int32_t value = before;
    const bool assigned = read_count(in, &value);
    std::string rest;
    // Reading on through the same stream returns a character that read_count pushed back before
    // the rest, just as the console's next read would see it.
    for (int c = std::getc(in); c != EOF; c = std::getc(in)) {
        rest += static_cast<char>(c);
    }
    std::fclose(in);
    return {assigned, value, rest};
}

// What stays unread matters as much as the number: it is the next line the console reads.
TEST(read_count, reads_like_scanf_d) {
    // In the rows that fail, 99 is the starting value left untouched. "-x" leaves "x" and not
    // "-x", because just the one character after the sign is put back. The rows with 99999999999
    // show that digits past the clamp are consumed too: nothing but the line end remains.
    const struct {
        const char* input;
        bool assigned;
        std::int32_t value;
        const char* rest;
    } cases[] = {
        {"2\n", true, 2, "\n"},
        {"\n\n  2\nread\n", true, 2, "\nread\n"},
        {"-3\n", true, -3, "\n"},
        {"+4x\n", true, 4, "x\n"},
        {"3 exit\n", true, 3, " exit\n"},
        {"x\n", false, 99, "x\n"},
        {"exit\n", false, 99, "exit\n"},
        {"-x\n", false, 99, "x\n"},
        {"- 5\n", false, 99, " 5\n"},
        {"", false, 99, ""},
        {"  ", false, 99, ""},
        {"\n \n", false, 99, ""},
        {"-", false, 99, ""},
        {"+", false, 99, ""},
        {"7", true, 7, ""},
        {"\n-12", true, -12, ""},
        {"99999999999", true, INT32_MAX, ""},
        {"99999999999\n", true, INT32_MAX, "\n"},
        {"-99999999999\n", true, INT32_MIN, "\n"},
        {"-2147483648\n", true, INT32_MIN, "\n"},
        {"2147483648\n", true, INT32_MAX, "\n"},
    };
    for (const auto& c : cases) {
        const count_result r = read_count_from(c.input, 99);
        EXPECT_EQ(r.assigned, c.assigned) << '"' << c.input << '"';
        EXPECT_EQ(r.value, c.value) << '"' << c.input << '"';
        EXPECT_EQ(r.rest, c.rest) << '"' << c.input << '"';
    }
}

// The one parser of block numbers and counts: the map's fields and dump's block number.
TEST(parse_u64, takes_digits_only_and_refuses_overflow) {
    // The limit is tried from both sides: 18446744073709551615 passes and the same number plus one
    // fails. The long row of leading zeros passes because they keep the running value at 0, so the
    // value decides and not the number of digits. In the last row the octal escape ends after
    // three digits, which makes the text 1, 2, a null character and 3; the null is refused like
    // any other non-digit.
    const struct {
        std::string_view text;
        bool ok;
        std::uint64_t value;
    } cases[] = {
        {"0", true, 0},
        {"7", true, 7},
        {"007", true, 7},
        {"4294967296", true, 4294967296},
        {"18446744073709551615", true, UINT64_MAX},
        {"00000000000000000000018446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"18446744073709551620", false, 0},
        {"99999999999999999999", false, 0},
        {"184467440737095516150", false, 0},
        {"", false, 0},
        {"+1", false, 0},
        {"-1", false, 0},
        {"-0", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1 2", false, 0},
        {"1x", false, 0},
        {"0x10", false, 0},
        {"1.5", false, 0},
        {"\t1", false, 0},
        // Only the characters given count, not what follows them in memory.
        {std::string_view("123456", 3), true, 123},
        {std::string_view("12\0003", 4), false, 0},
    };
    for (const auto& c : cases) {
        std::uint64_t value = 99;
        EXPECT_EQ(parse_u64(c.text, &value), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(value, c.ok ? c.value : 99) << '"' << c.text << '"';
    }
}

}  // namespace
