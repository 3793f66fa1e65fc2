#include "card/crc.h"

std::uint8_t crc7(const std::uint8_t* bytes, std::size_t length) {
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const int in = (bytes[i] >> bit) & 1;
            const int top = (crc >> 6) & 1;
            crc = static_cast<std::uint8_t>((crc << 1) & 0x7F);
            if (in != top) {
                crc ^= 0x09;  // x^3 + 1
            }
        }
    }
    return crc;
}

std::uint16_t crc16(const std::uint8_t* bytes, std::size_t length) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (bytes[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}
