// Words for the volume layer's messages. Internal to the volume layer.
#pragma once

#include <cstdint>
#include <string>

namespace mmcvol {

// "N things", "1 thing".
std::string count_text(std::uint64_t count, const char* thing);

// "N bytes", "1 byte".
std::string bytes_text(std::uint64_t count);

// "N clusters", "1 cluster".
std::string clusters_text(std::uint64_t count);

// "0x" and digits hex digits, upper case.
std::string hex_text(std::uint32_t value, int digits);

}  // namespace mmcvol
