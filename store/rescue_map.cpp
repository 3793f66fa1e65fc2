#include "store/rescue_map.h"

#include <cinttypes>
#include <cstring>
#include <iterator>
#include <string_view>

#include "store/map_text.h"

namespace store {

namespace {

constexpr std::size_t LINE_SIZE = 200;  // the longest line written is a heading comment of ~80

bool known_area_status(char c) {
    return c == '?' || c == '*' || c == '/' || c == '-' || c == '+';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

namespace map_text {

line_reader::result line_reader::next() {
    char buffer[LINE_SIZE];
    if (std::fgets(buffer, sizeof buffer, in) == nullptr) {
        return result::end;
    }
    ++number;
    std::size_t length = std::strlen(buffer);
    if (length == 0 || buffer[length - 1] != '\n') {
        return result::bad;
    }
    buffer[--length] = '\0';
    if (length > 0 && buffer[length - 1] == '\r') {
        buffer[--length] = '\0';
    }
    text.assign(buffer, length);
    return result::ok;
}

// A number as ddrescue writes it, 0x and hex digits, or decimal; nothing else, no overflow.
bool parse_number(std::string_view text, std::uint64_t* value) {
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return false;
    }
    std::uint64_t v = 0;
    for (const char c : text) {
        const int d = base == 16 ? hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0 || v > (UINT64_MAX - static_cast<unsigned>(d)) / base) {
            return false;
        }
        v = v * base + static_cast<unsigned>(d);
    }
    *value = v;
    return true;
}

// The blank-separated words of a line.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        if (i > start) {
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

bool parse_cid(std::string_view text, std::uint8_t cid[16]) {
    if (text.size() != 32) {
        return false;
    }
    for (int i = 0; i < 16; ++i) {
        const int high = hex_digit(text[2 * i]);
        const int low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        cid[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

std::string cid_hex_text(const std::uint8_t cid[16]) {
    char text[33];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(text + 2 * i, 3, "%02X", cid[i]);
    }
    return text;
}

// "# key: value" heading comments: the value, or nothing.
std::optional<std::string_view> heading(std::string_view line, std::string_view key) {
    if (line.size() < key.size() + 4 || line.substr(0, 2) != "# " ||
        line.substr(2, key.size()) != key || line.substr(2 + key.size(), 2) != ": ") {
        return std::nullopt;
    }
    return line.substr(key.size() + 4);
}

const char BLOCK_NUMBERS[] = "block numbers";
const char BYTE_ADDRESSES[] = "byte addresses";

void write_heading(std::FILE* out, const char* about, const char* program_version,
                   const card_identity& card, const std::string& own_lines) {
    std::fprintf(out,
                 "%s"
                 "# mmcread: %s\n"
                 "# card: %s\n"
                 "# cid: %s\n"
                 "# capacity: %" PRIu64 " blocks\n"
                 "# addressing: %s\n"
                 "%s",
                 about, program_version, card.type.c_str(), cid_hex_text(card.cid).c_str(),
                 card.capacity_blocks, card.block_addressing ? BLOCK_NUMBERS : BYTE_ADDRESSES,
                 own_lines.c_str());
}

void write_status(std::FILE* out, std::uint64_t current_block, char status, int pass) {
    std::fprintf(out,
                 "# current_pos  current_status  current_pass\n"
                 "0x%08" PRIX64 "     %c               %d\n"
                 "#      pos        size  status\n",
                 current_block * MAP_BLOCK_BYTES, status, pass);
}

std::optional<line_fault> read_heading(line_reader& r, heading_values* values) {
    for (;;) {
        const auto got = r.next();
        if (got == line_reader::result::end) {
            return line_fault{0, "ends before its status line"};
        }
        if (got == line_reader::result::bad) {
            return line_fault{r.number, "line too long or cut short"};
        }
        if (r.text.empty() || r.text[0] != '#') {
            return std::nullopt;
        }
        const std::pair<const char*, std::optional<std::string>*> keys[] = {
            {"card", &values->type},         {"cid", &values->cid},
            {"capacity", &values->capacity}, {"addressing", &values->addressing},
            {"image", &values->image},       {"image sha256", &values->image_sha256},
        };
        for (const auto& key : keys) {
            if (const auto v = heading(r.text, key.first)) {
                *key.second = std::string(*v);
                break;
            }
        }
    }
}

heading_fault card_of_heading(const heading_values& values, card_identity* card,
                              bool* addressing_known) {
    *card = card_identity{};
    const std::vector<std::string_view> capacity_words =
        values.capacity ? words(*values.capacity) : std::vector<std::string_view>{};
    if (!values.type || !values.cid || !parse_cid(*values.cid, card->cid) ||
        capacity_words.size() != 2 || capacity_words[1] != "blocks" ||
        !parse_number(capacity_words[0], &card->capacity_blocks) || card->capacity_blocks == 0 ||
        card->capacity_blocks > UINT64_MAX / MAP_BLOCK_BYTES) {
        return heading_fault::missing;
    }
    card->type = *values.type;
    const std::optional<std::string>& addressing = values.addressing;
    if (addressing && *addressing != BLOCK_NUMBERS && *addressing != BYTE_ADDRESSES) {
        return heading_fault::bad_addressing;
    }
    card->block_addressing = addressing && *addressing == BLOCK_NUMBERS;
    *addressing_known = addressing.has_value();
    return heading_fault::none;
}

std::optional<line_fault> read_areas(line_reader& r, rescue_map& map) {
    std::uint64_t expected = 0;
    for (;;) {
        const auto got = r.next();
        if (got == line_reader::result::end) {
            break;
        }
        if (got == line_reader::result::bad) {
            return line_fault{r.number, "line too long or cut short"};
        }
        if (r.text.empty() || r.text[0] == '#') {
            continue;
        }
        const std::vector<std::string_view> w = words(r.text);
        std::uint64_t pos = 0;
        std::uint64_t size = 0;
        if (w.size() != 3 || !parse_number(w[0], &pos) || !parse_number(w[1], &size) ||
            w[2].size() != 1 || !known_area_status(w[2][0])) {
            return line_fault{r.number, "expected an area: position, size, status"};
        }
        if (pos != expected || size == 0 || pos % MAP_BLOCK_BYTES != 0 ||
            size % MAP_BLOCK_BYTES != 0 || size > map.capacity_bytes() - pos) {
            return line_fault{
                r.number, "areas must follow one another in whole blocks from 0 to the card's end"};
        }
        map.set_blocks(pos / MAP_BLOCK_BYTES, size / MAP_BLOCK_BYTES,
                       static_cast<area_status>(w[2][0]));
        expected = pos + size;
    }
    if (expected != map.capacity_bytes()) {
        return line_fault{r.number, "the areas end before the card's end"};
    }
    return std::nullopt;
}

void write_areas(std::FILE* out, const rescue_map& map) {
    for (const area& a : map.areas()) {
        std::fprintf(out, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", a.pos, a.size,
                     static_cast<char>(a.status));
    }
}

}  // namespace map_text

namespace {

using namespace map_text;

const char OLD_MAGIC[] = "mmcread-image-map 1";

bool known_phase(char c) {
    // ddrescue's own: copying, trimming, scraping, retrying, filling, generating, finished.
    return c == '?' || c == '*' || c == '/' || c == '-' || c == 'F' || c == 'G' || c == '+';
}

parsed_map failed(int line, const std::string& what) {
    parsed_map result;
    result.error = line > 0 ? "line " + std::to_string(line) + ": " + what : what;
    return result;
}

// The map of the earlier format, one line a field and the unreadable blocks listed.
parsed_map read_old_map(line_reader& r) {
    auto field = [&](const char* key, std::string_view* value) {
        while (true) {
            const auto got = r.next();
            if (got != line_reader::result::ok) {
                return false;
            }
            if (!r.text.empty() && r.text[0] == '#') {
                continue;
            }
            const std::string_view line = r.text;
            const std::size_t n = std::strlen(key);
            if (key[0] != '\0' &&
                (line.substr(0, n) != key || line.size() <= n || line[n] != ' ')) {
                return false;
            }
            *value = key[0] != '\0' ? line.substr(n + 1) : line;
            return true;
        }
    };
    std::string_view value;
    card_identity card{};
    if (!field("cid", &value) || !parse_cid(value, card.cid)) {
        return failed(r.number, "expected \"cid\" and 32 hexadecimal digits");
    }
    if (!field("capacity", &value) || !parse_number(value, &card.capacity_blocks) ||
        card.capacity_blocks == 0 || card.capacity_blocks > UINT64_MAX / MAP_BLOCK_BYTES) {
        return failed(r.number, "expected \"capacity\" and a number of blocks");
    }
    if (!field("phase", &value) || (value != "copy" && value != "retry" && value != "done")) {
        return failed(r.number, "expected \"phase\" and copy, retry or done");
    }
    const std::string phase(value);
    std::uint64_t next = 0;
    if (!field("next", &value) || !parse_number(value, &next) || next > card.capacity_blocks) {
        return failed(r.number, "expected \"next\" and a block number within the card");
    }
    std::uint64_t count = 0;
    if (!field("unreadable", &value) || !parse_number(value, &count) ||
        count > card.capacity_blocks) {
        return failed(r.number, "expected \"unreadable\" and a count of blocks");
    }
    rescue_map map(card);
    const std::uint64_t copied = phase == "copy" ? next : card.capacity_blocks;
    if (copied > 0) {
        map.set_blocks(0, copied, area_status::copied);
    }
    std::uint64_t previous = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t block = 0;
        if (!field("", &value) || !parse_number(value, &block) || block >= copied ||
            (i > 0 && block <= previous)) {
            return failed(r.number,
                          "expected an unreadable block's number, ascending, of a block copied");
        }
        map.set_blocks(block, 1, area_status::bad);
        previous = block;
    }
    if (!field("", &value) || value != "end") {
        return failed(r.number, "expected \"end\"");
    }
    if (r.next() != line_reader::result::end) {
        return failed(r.number, "text after \"end\"");
    }
    map.phase = phase == "copy"    ? rescue_phase::copying
                : phase == "retry" ? rescue_phase::retrying
                                   : rescue_phase::finished;
    map.current_block = phase == "done" ? card.capacity_blocks : next;
    parsed_map result;
    result.map = std::move(map);
    return result;
}

}  // namespace

rescue_map::rescue_map(card_identity card) : card_(std::move(card)) {
    areas_.emplace(0, area{0, capacity_bytes(), area_status::untried});
    bytes_of(area_status::untried) = capacity_bytes();
}

std::size_t rescue_map::status_index(area_status status) {
    switch (status) {
    case area_status::untried:
        return 0;
    case area_status::untrimmed:
        return 1;
    case area_status::unscraped:
        return 2;
    case area_status::bad:
        return 3;
    case area_status::copied:
        break;
    }
    return 4;
}

std::vector<area> rescue_map::areas() const {
    std::vector<area> out;
    out.reserve(areas_.size());
    for (const auto& entry : areas_) {
        out.push_back(entry.second);
    }
    return out;
}

// The area that holds byte pos, which lies within the card.
std::map<std::uint64_t, area>::iterator rescue_map::area_at(std::uint64_t pos) {
    auto it = areas_.upper_bound(pos);
    return --it;
}

// Splits the area holding pos so that an area starts at pos (pos within the card, or its end).
void rescue_map::split_at(std::uint64_t pos) {
    if (pos >= capacity_bytes()) {
        return;
    }
    const auto it = area_at(pos);
    if (it->first == pos) {
        return;
    }
    area& left = it->second;
    const area right{pos, left.pos + left.size - pos, left.status};
    left.size = pos - left.pos;
    areas_.emplace(pos, right);
}

void rescue_map::set_blocks(std::uint64_t first, std::uint64_t count, area_status status) {
    if (count == 0 || first >= card_.capacity_blocks) {
        return;
    }
    if (count > card_.capacity_blocks - first) {
        count = card_.capacity_blocks - first;
    }
    const std::uint64_t begin = first * MAP_BLOCK_BYTES;
    const std::uint64_t end = begin + count * MAP_BLOCK_BYTES;
    split_at(begin);
    split_at(end);
    auto it = areas_.find(begin);
    const auto last = areas_.lower_bound(end);
    for (auto a = it; a != last; ++a) {
        bytes_of(a->second.status) -= a->second.size;
    }
    bytes_of(status) += end - begin;
    it = areas_.erase(it, last);
    it = areas_.emplace_hint(it, begin, area{begin, end - begin, status});
    // Neighbours of one status become one area.
    const auto next = std::next(it);
    if (next != areas_.end() && next->second.status == status) {
        it->second.size += next->second.size;
        areas_.erase(next);
    }
    if (it != areas_.begin()) {
        const auto previous = std::prev(it);
        if (previous->second.status == status) {
            previous->second.size += it->second.size;
            areas_.erase(it);
        }
    }
}

area_status rescue_map::block_status(std::uint64_t block) const {
    auto it = areas_.upper_bound(block * MAP_BLOCK_BYTES);
    return (--it)->second.status;
}

std::optional<mmcvol::block_run> rescue_map::find(area_status status, std::uint64_t from) const {
    const std::uint64_t pos = from * MAP_BLOCK_BYTES;
    if (pos >= capacity_bytes()) {
        return std::nullopt;
    }
    auto it = areas_.upper_bound(pos);
    for (--it; it != areas_.end(); ++it) {
        const area& a = it->second;
        if (a.status != status) {
            continue;
        }
        const std::uint64_t start = a.pos > pos ? a.pos : pos;
        return mmcvol::block_run{start / MAP_BLOCK_BYTES,
                                 (a.pos + a.size - start) / MAP_BLOCK_BYTES};
    }
    return std::nullopt;
}

std::uint64_t rescue_map::blocks_with(area_status status) const {
    return bytes_[status_index(status)] / MAP_BLOCK_BYTES;
}

bool write_map(std::FILE* out, const rescue_map& map, const char* program_version) {
    write_heading(out,
                  "# Mapfile of a card image, in GNU ddrescue's format; see mmcread(1).\n"
                  "# Block N of the card is at byte N x 512 of the image.\n",
                  program_version, map.card(), "");
    write_status(out, map.current_block, static_cast<char>(map.phase), map.pass);
    write_areas(out, map);
    return std::ferror(out) == 0;
}

parsed_map read_map(std::FILE* in) {
    line_reader r{in, 0, {}};
    heading_values values;
    if (const std::optional<line_fault> fault = read_heading(r, &values)) {
        return failed(fault->line, fault->what);
    }
    if (r.text == OLD_MAGIC) {
        return read_old_map(r);
    }
    card_identity card{};
    bool addressing_known = false;
    switch (card_of_heading(values, &card, &addressing_known)) {
    case heading_fault::missing:
        return failed(r.number,
                      "no card in its heading (\"# card:\", \"# cid:\" and \"# capacity:\" "
                      "lines): not a map of this program");
    case heading_fault::bad_addressing:
        return failed(0, std::string("its \"# addressing:\" line names neither ") + BLOCK_NUMBERS +
                             " nor " + BYTE_ADDRESSES);
    case heading_fault::none:
        break;
    }
    // Faults after the heading: the card it names goes with them.
    const auto damaged = [&](int line, const std::string& what) {
        parsed_map result = failed(line, what);
        result.heading_card = card;
        result.addressing_known = addressing_known;
        return result;
    };

    // The status line: current_pos current_status [current_pass].
    const int status_line = r.number;
    const std::vector<std::string_view> status = words(r.text);
    std::uint64_t current_pos = 0;
    std::uint64_t pass = 1;
    if (status.size() < 2 || status.size() > 3 || !parse_number(status[0], &current_pos) ||
        status[1].size() != 1 || !known_phase(status[1][0]) ||
        (status.size() == 3 && (!parse_number(status[2], &pass) || pass == 0 || pass > 100))) {
        return damaged(status_line, "expected the status line: position, status, pass");
    }
    rescue_map map(card);
    const char phase = status[1][0];
    map.phase = phase == '*' || phase == '/' ? rescue_phase::trimming
                : phase == '-'               ? rescue_phase::retrying
                : phase == '+'               ? rescue_phase::finished
                                             : rescue_phase::copying;
    map.current_block = current_pos / MAP_BLOCK_BYTES;
    map.pass = static_cast<int>(pass);
    if (map.current_block > card.capacity_blocks) {
        return damaged(status_line, "the current position is beyond the card");
    }

    if (const std::optional<line_fault> fault = read_areas(r, map)) {
        return damaged(fault->line, fault->what);
    }
    parsed_map result;
    result.map = std::move(map);
    result.addressing_known = addressing_known;
    return result;
}

bool same_card(const card_identity& a, const card_identity& b) {
    return std::memcmp(a.cid, b.cid, sizeof a.cid) == 0 && a.capacity_blocks == b.capacity_blocks &&
           a.block_addressing == b.block_addressing;
}

}  // namespace store
