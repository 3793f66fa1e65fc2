/*
 * Formats counts and hex values for messages, with the byte and cluster forms going through
 * count_text.
 */
#include "volume/text.h"

namespace mmcvol {

std::string count_text(std::uint64_t count, const char* thing) {
    return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

std::string bytes_text(std::uint64_t count) {
    return count_text(count, "byte");
}

std::string clusters_text(std::uint64_t count) {
    return count_text(count, "cluster");
}

std::string hex_text(std::uint32_t value, int digits) {
    const char hexdigits[] = "0123456789ABCDEF";
    std::string text = "0x";
    // Works from the highest digit down, zero-padded: 0x1F in four digits gives 0x001F.
    for (int i = digits - 1; i >= 0; --i) {
        text += hexdigits[(value >> (4 * i)) & 15];
    }
    return text;
}

}  // namespace mmcvol
