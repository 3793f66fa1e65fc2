// CRC32 as GPT checks its header and partition entries with it: the IEEE 802.3 polynomial
// 0x04C11DB7 bit-reversed (0xEDB88320), initial value 0xFFFFFFFF, result inverted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mmcvol {

std::uint32_t crc32(const std::uint8_t* bytes, std::size_t length);

}  // namespace mmcvol
