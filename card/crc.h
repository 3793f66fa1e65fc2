// The host's checksums: CRC7 of command frames and card registers, CRC16 of data blocks.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC7 over length bytes, polynomial x^7 + x^3 + 1, initial value 0. A command frame's last byte
// and a CSD's or CID's last byte are this value shifted left by one, OR the end bit 1.
std::uint8_t crc7(const std::uint8_t* bytes, std::size_t length);

// CRC16-CCITT over length bytes, polynomial x^16 + x^12 + x^5 + 1, initial value 0: the checksum
// that follows every data block, sent high byte first.
std::uint16_t crc16(const std::uint8_t* bytes, std::size_t length);
