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
// What is wrong with a map's text and the line it is on (0: the file as a whole).
struct line_fault {
    int line;
    std::string what;
};

// "# key: value" heading comments: the value, or nothing.
std::optional<std::string_view> heading(std::string_view line, std::string_view key);

// The heading of a map, both kinds: the comments about it, the program's version, the card
// (type, CID, capacity, addressing), then lines of the map's own ("# image: ..."), each written
// whole with its line end.
void write_heading(std::FILE* out, const char* about, const char* program_version,
                   const card_identity& card, const std::string& own_lines);
// The status line with the comment line before it and the areas' comment line after it.
void write_status(std::FILE* out, std::uint64_t current_block, char status, int pass);

// The "# key: value" lines of a heading, the last of each key kept.
struct heading_values {
    std::optional<std::string> type;
    std::optional<std::string> cid;
    std::optional<std::string> capacity;
    std::optional<std::string> addressing;
    std::optional<std::string> image;
    std::optional<std::string> image_sha256;
};
// The heading up to the status line, left in r.text; a fault when the file ends before it or a
// line is too long or cut short.
std::optional<line_fault> read_heading(line_reader& r, heading_values* values);

enum class heading_fault : std::uint8_t {
    none,
    missing,         // no card, CID or capacity, or one of them not as written
    bad_addressing,  // an addressing line that names neither kind
};
// The card a heading names; addressing_known false when it has no addressing line, as maps of
// earlier versions do not (then block_addressing is false).
heading_fault card_of_heading(const heading_values& values, card_identity* card,
                              bool* addressing_known);
// The words of the addressing line.
extern const char BLOCK_NUMBERS[];
extern const char BYTE_ADDRESSES[];

// The areas after the status line up to the end of the file into map, which must be untried
// whole: they must cover it from 0 to its end in whole blocks, contiguous, of known status.
std::optional<line_fault> read_areas(line_reader& r, rescue_map& map);
// The areas of map, one line each.
void write_areas(std::FILE* out, const rescue_map& map);

}  // namespace store::map_text
