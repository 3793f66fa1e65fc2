#include <array>

#include "sim/crc.h"

namespace mmcsim {

namespace {

constexpr std::uint8_t CRC7_POLYNOMIAL = 0x09;      // x^7 + x^3 + 1
constexpr std::uint16_t CRC16_POLYNOMIAL = 0x1021;  // x^16 + x^12 + x^5 + 1 (CCITT)

// A block's CRC is computed once per block read; the table keeps that to one step per byte.
constexpr std::array<std::uint16_t, 256> make_crc16_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        unsigned crc = byte << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? (crc << 1) ^ CRC16_POLYNOMIAL : crc << 1;
        }
        table[byte] = static_cast<std::uint16_t>(crc);
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> CRC16_TABLE = make_crc16_table();

}  // namespace

std::uint8_t crc7(const std::uint8_t* bytes, std::size_t length) {
    unsigned crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const unsigned in = (bytes[i] >> bit) & 1;
            const unsigned top = (crc >> 6) & 1;
            crc = (crc << 1) & 0x7F;
            if (in ^ top) {
                crc ^= CRC7_POLYNOMIAL;
            }
        }
    }
    return static_cast<std::uint8_t>(crc);
}

std::uint16_t crc16(const std::uint8_t* bytes, std::size_t length) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ CRC16_TABLE[((crc >> 8) ^ bytes[i]) & 0xFF]);
    }
    return crc;
}

}  // namespace mmcsim
