// The ways the console reads a decimal number: typed by the operator, or read from a file it wrote.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

// The number at the start of text, read as atoi reads it in the C locale: leading white space, one
// optional sign, then decimal digits up to the first other character (none give 0). The value wraps
// around in 32 bits instead of overflowing.
std::int32_t parse_number(const char* text);

// Reads a number from in as scanf's "%d" does: white space (line ends included) is skipped, then
// one optional sign and the digits. The first character that is not part of the number stays
// unread. With no digit, value is left as it was and false is returned; only the white space and
// the sign are consumed. A number beyond the 32-bit range reads as the nearest end of that range.
bool read_count(std::FILE* in, std::int32_t* value);

// The whole of text as a decimal number of 64 bits: digits only, at least one, no sign, no blank.
// False, with value left as it was, for anything else and for a number past 2^64 - 1.
bool parse_u64(std::string_view text, std::uint64_t* value);
