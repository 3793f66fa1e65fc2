#include "console/numbers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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

// What stays unread matters as much as the number: it is the next line the console reads.
TEST(read_count, reads_like_scanf_d) {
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

}  // namespace
