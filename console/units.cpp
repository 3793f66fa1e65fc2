#include "console/units.h"

#include <cstdio>

#include "card/protocol.h"

std::string size_text(std::uint64_t blocks) {
    const double bytes = static_cast<double>(blocks) * BLOCK_BYTES;
    char text[32];
    if (bytes >= 1024.0 * 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
    }
    return text;
}

std::string duration_text(double seconds) {
    char text[32];
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%.1f s", seconds);
        return text;
    }
    const auto s = static_cast<unsigned long>(seconds + 0.5);
    std::snprintf(text, sizeof text, "%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
    return text;
}
