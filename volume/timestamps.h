// Dates and times as FAT and exFAT store them. Internal to the volume layer.
#pragma once

#include <cstdint>

#include "volume/volume.h"

namespace mmcvol {

// FAT's date (years from 1980, month, day) and time (hours, minutes, two-second units) words.
timestamp fat_timestamp(std::uint16_t date, std::uint16_t time);

// exFAT's timestamp (the two FAT words as one, date high), its 10 ms increment (0 to 199, the odd
// second among them) and its UTC offset byte (bit 7: valid; bits 0-6: a signed count of 15
// minutes).
timestamp exfat_timestamp(std::uint32_t stamp, std::uint8_t ten_ms, std::uint8_t utc_offset);

}  // namespace mmcvol
