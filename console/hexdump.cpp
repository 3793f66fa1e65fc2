#include "console/hexdump.h"

#include <cinttypes>
#include <cstring>

namespace {

constexpr std::size_t LINE_BYTES = 16;

}  // namespace

void print_hexdump(std::FILE* out, const std::uint8_t* bytes, std::size_t length,
                   std::uint64_t offset) {
    static const char digits[] = "0123456789abcdef";
    bool squeezing = false;
    for (std::size_t at = 0; at + LINE_BYTES <= length; at += LINE_BYTES) {
        const std::uint8_t* line = bytes + at;
        if (at > 0 && std::memcmp(line, line - LINE_BYTES, LINE_BYTES) == 0) {
            if (!squeezing) {
                std::fputs("*\n", out);
                squeezing = true;
            }
            continue;
        }
        squeezing = false;
        // "oooooooo  xx xx xx xx xx xx xx xx  xx xx xx xx xx xx xx xx  |cccccccccccccccc|"
        char text[100];
        int n = std::snprintf(text, sizeof text, "%08" PRIx64 " ", offset + at);
        for (std::size_t i = 0; i < LINE_BYTES; ++i) {
            if (i % 8 == 0) {
                text[n++] = ' ';
            }
            text[n++] = digits[line[i] >> 4];
            text[n++] = digits[line[i] & 0x0F];
            text[n++] = ' ';
        }
        text[n++] = ' ';
        text[n++] = '|';
        for (std::size_t i = 0; i < LINE_BYTES; ++i) {
            text[n++] = (line[i] >= 0x20 && line[i] < 0x7F) ? static_cast<char>(line[i]) : '.';
        }
        text[n++] = '|';
        text[n++] = '\n';
        text[n] = '\0';
        std::fputs(text, out);
    }
    std::fprintf(out, "%08" PRIx64 "\n", offset + length);
}
