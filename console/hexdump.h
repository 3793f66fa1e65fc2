// Bytes shown as `hexdump -C` shows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Prints length bytes (a multiple of 16) as `hexdump -C -s offset -n length` prints them from a
// file: lines of 16 bytes headed by their offset (at least 8 hex digits, more past 4 GiB), a
// line equal to the one before it shown once as "*", and a last line with the offset after the
// data.
void print_hexdump(std::FILE* out, const std::uint8_t* bytes, std::size_t length,
                   std::uint64_t offset);
