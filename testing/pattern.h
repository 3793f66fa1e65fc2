// The content of the test cards: every block differs from the others and every byte from its
// neighbours, so a shifted, repeated or missing block shows. Plain C++, for the benchmark and the
// fuzz target too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace harness {

inline std::vector<std::uint8_t> pattern_bytes(std::size_t blocks) {
    std::vector<std::uint8_t> bytes(blocks * 512);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 7) ^ (i / 512) * 29 ^ (i >> 8));
    }
    return bytes;
}

}  // namespace harness
