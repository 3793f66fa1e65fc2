// What a card scripted on the recording port sends, and the wire it saw: for tests that drive the
// card functions byte by byte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/fake_wire.h"
#include "testing/recording_port.h"

namespace fake {

// n bytes of idle line: the card says nothing.
inline std::vector<std::uint8_t> filler(std::size_t n) {
    return std::vector<std::uint8_t>(n, 0xFF);
}

// The bytes of a, then those of b. Tests take it with `using fake::operator+;`.
// Copied into a vector of the whole size: GCC 12's optimiser mistakes an insert that grows a
// small vector for a copy past its end (-Warray-bounds).
inline std::vector<std::uint8_t> operator+(const std::vector<std::uint8_t>& a,
                                           const std::vector<std::uint8_t>& b) {
    std::vector<std::uint8_t> joined(a.size() + b.size());
    std::copy(a.begin(), a.end(), joined.begin());
    std::copy(b.begin(), b.end(), joined.begin() + static_cast<std::ptrdiff_t>(a.size()));
    return joined;
}

// The wire since the port's last reset, which started from start_register.
inline std::string wire(std::uint8_t start_register = 0x00) {
    return wire_text(decode_wire(port().log, start_register));
}

}  // namespace fake
