/*
 * Turns decimal text into integers, with one parser for each way of treating a number that is too
 * large: parse_number wraps, read_count clamps and parse_u64 refuses. They share two character
 * tests that compare against fixed characters, so the current locale has no effect on them.
 */
#include "console/numbers.h"

#include <climits>

namespace {

bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::int32_t parse_number(const char* text) {
    while (is_space(static_cast<unsigned char>(*text))) {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    // Unsigned arithmetic wraps where a signed int would overflow.
    std::uint32_t value = 0;
    while (is_digit(*text)) {
        value = value * 10u + static_cast<std::uint32_t>(*text - '0');
        ++text;
    }
    // Negating in unsigned keeps INT32_MIN reachable: for "-2147483648" the value 2147483648 is
    // its own negation modulo 2^32.
    if (negative) {
        value = 0u - value;
    }
    return static_cast<std::int32_t>(value);
}

bool read_count(std::FILE* in, std::int32_t* value) {
    int c = std::getc(in);
    while (c != EOF && is_space(c)) {
        c = std::getc(in);
    }
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = std::getc(in);
    }
    if (!is_digit(c)) {
        // EOF is not a character and cannot be pushed back.
        if (c != EOF) {
            std::ungetc(c, in);
        }
        return false;
    }
    // Magnitude of INT_MIN; anything larger is clamped, and further digits are still consumed.
    constexpr std::int64_t limit = static_cast<std::int64_t>(INT32_MAX) + 1;
    std::int64_t magnitude = 0;
    while (is_digit(c)) {
        // Below the limit, one more step gives at most 2147483647 * 10 + 9 = 21474836479, far
        // inside 64 bits; from the limit on, digits are read but no longer added.
        if (magnitude < limit) {
            magnitude = magnitude * 10 + (c - '0');
        }
        c = std::getc(in);
    }
    if (c != EOF) {
        std::ungetc(c, in);
    }
    if (magnitude > limit) {
        magnitude = limit;
    }
    std::int64_t signed_value = negative ? -magnitude : magnitude;
    if (signed_value > INT32_MAX) {
        signed_value = INT32_MAX;
    }
    *value = static_cast<std::int32_t>(signed_value);
    return true;
}

bool parse_u64(std::string_view text, std::uint64_t* value) {
    if (text.empty()) {
        return false;
    }
    std::uint64_t v = 0;
    for (const char c : text) {
        if (!is_digit(c)) {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests v * 10 + digit against the maximum without computing it. For v =
        // 1844674407370955161 a digit of 5 gives a bound equal to v and passes; a 6 gives a bound
        // one lower and is refused.
        if (v > (UINT64_MAX - digit) / 10) {
            return false;
        }
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}
