// The card's own checksums: CRC7 of command frames and CRC16 of data blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mmcsim {

// CRC7 of a command frame's first bytes (the frame's last byte is this shifted left, OR the end
// bit).
std::uint8_t crc7(const std::uint8_t* bytes, std::size_t length);
// CRC16-CCITT of a data block: polynomial 0x1021, initial value 0, sent high byte first.
std::uint16_t crc16(const std::uint8_t* bytes, std::size_t length);

}  // namespace mmcsim
