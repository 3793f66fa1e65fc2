// The text of this program's mapfiles, shared by the rescue map and the write map: lines as read,
// numbers as ddrescue writes them, heading comments, and the areas after the status line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/rescue_map.h"

namespace store::map_text {

// The lines of a file, each without its line end; a line too long or cut short (no line end) is
// an error, as a torn file would give.
struct line_reader {
    std::FILE* in;
    int number = 0;
    std::string text;

    enum class result { ok, end, bad };
    result next();
};

// A number as ddrescue writes it, 0x and hex digits, or decimal; nothing else, no overflow.
bool parse_number(std::string_view text, std::uint64_t* value);
// The blank-separated words of a line.
std::vector<std::string_view> words(std::string_view line);
// 32 hexadecimal digits into cid.
bool parse_cid(std::string_view text, std::uint8_t cid[16]);
std::string cid_hex_text(const std::uint8_t cid[16]);
// "# key: value" heading comments: the value, or nothing.
std::optional<std::string_view> heading(std::string_view line, std::string_view key);

struct area_fault {
    int line;
    std::string what;
};
// The areas after the status line up to the end of the file into map, which must be untried
// whole: they must cover it from 0 to its end in whole blocks, contiguous, of known status.
std::optional<area_fault> read_areas(line_reader& r, rescue_map& map);
// The areas of map, one line each.
void write_areas(std::FILE* out, const rescue_map& map);

}  // namespace store::map_text
