// The sizes and times the console shows, in the one form every command uses.
#pragma once

#include <cstdint>
#include <string>

// Blocks as a size: "4.0 MiB", "29.7 GiB".
std::string size_text(std::uint64_t blocks);

// A time: "1.5 s" under a minute, else "0:12:40".
std::string duration_text(double seconds);
