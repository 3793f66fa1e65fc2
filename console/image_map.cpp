#include "console/image_map.h"

#include <cerrno>
#include <cstring>

#include "console/numbers.h"
#include "platform/os.h"

namespace {

const char MAGIC[] = "mmcread-image-map 1";
constexpr int LINE_SIZE = 80;  // the longest valid line is the CID's, 36 characters

const char* phase_name(map_phase phase) {
    switch (phase) {
    case map_phase::copy:
        return "copy";
    case map_phase::retry:
        return "retry";
    case map_phase::done:
        return "done";
    }
    return "?";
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

// The lines of a map, comments ("#" first) skipped, each without its line end.
struct line_reader {
    std::FILE* in;
    int number;
    char text[LINE_SIZE];
};

enum class line_result { ok, end_of_file, too_long };

line_result next_line(line_reader* r) {
    for (;;) {
        if (std::fgets(r->text, LINE_SIZE, r->in) == nullptr) {
            return line_result::end_of_file;
        }
        ++r->number;
        const std::size_t length = std::strlen(r->text);
        if (length == 0 || r->text[length - 1] != '\n') {
            // A last line without a line end is cut short, as a torn file would be.
            return line_result::too_long;
        }
        r->text[length - 1] = '\0';
        if (length >= 2 && r->text[length - 2] == '\r') {
            r->text[length - 2] = '\0';
        }
        if (r->text[0] != '#') {
            return line_result::ok;
        }
    }
}

// "key value": the value after the key and one blank, or nullptr.
const char* value_of(const char* line, const char* key) {
    const std::size_t n = std::strlen(key);
    if (std::strncmp(line, key, n) != 0 || line[n] != ' ') {
        return nullptr;
    }
    return line + n + 1;
}

bool fail(char* why, std::size_t why_size, int line, const char* what) {
    if (line > 0) {
        std::snprintf(why, why_size, "line %d: %s", line, what);
    } else {
        std::snprintf(why, why_size, "%s", what);
    }
    return false;
}

}  // namespace

void map_start(image_map* map, const std::uint8_t cid[16], std::uint64_t capacity_blocks) {
    std::memcpy(map->cid, cid, 16);
    map->capacity_blocks = capacity_blocks;
    map->phase = map_phase::copy;
    map->next = 0;
    map->unreadable_count = 0;
}

void cid_text(const std::uint8_t cid[16], char text[33]) {
    for (int i = 0; i < 16; ++i) {
        std::snprintf(text + 2 * i, 3, "%02X", cid[i]);
    }
}

bool map_write(std::FILE* out, const image_map& map) {
    char cid[33];
    cid_text(map.cid, cid);
    std::fprintf(out,
                 "# Map of an image made by mmcread's image command; see mmcread(1).\n"
                 "# Block N of the card is at byte N x 512 of the image.\n"
                 "%s\n"
                 "cid %s\n"
                 "capacity %llu\n"
                 "phase %s\n"
                 "next %llu\n"
                 "unreadable %lu\n",
                 MAGIC, cid, static_cast<unsigned long long>(map.capacity_blocks),
                 phase_name(map.phase), static_cast<unsigned long long>(map.next),
                 static_cast<unsigned long>(map.unreadable_count));
    for (std::uint32_t i = 0; i < map.unreadable_count; ++i) {
        std::fprintf(out, "%llu\n", static_cast<unsigned long long>(map.unreadable[i]));
    }
    std::fputs("end\n", out);
    return std::ferror(out) == 0;
}

bool map_parse(std::FILE* in, image_map* map, char* why, std::size_t why_size) {
    line_reader r{in, 0, {}};
    auto line = [&](const char* what) {
        const line_result got = next_line(&r);
        if (got == line_result::ok) {
            return true;
        }
        if (got == line_result::too_long) {
            return fail(why, why_size, r.number, "line too long or cut short");
        }
        char text[64];
        std::snprintf(text, sizeof text, "ends before the %s line", what);
        return fail(why, why_size, 0, text);
    };

    if (!line("first")) {
        return false;
    }
    if (std::strcmp(r.text, MAGIC) != 0) {
        return fail(why, why_size, r.number, "not the first line of an mmcread image map");
    }

    if (!line("cid")) {
        return false;
    }
    const char* cid = value_of(r.text, "cid");
    if (cid == nullptr || std::strlen(cid) != 32) {
        return fail(why, why_size, r.number, "expected \"cid\" and 32 hexadecimal digits");
    }
    for (int i = 0; i < 16; ++i) {
        const int high = hex_digit(cid[2 * i]);
        const int low = hex_digit(cid[2 * i + 1]);
        if (high < 0 || low < 0) {
            return fail(why, why_size, r.number, "expected \"cid\" and 32 hexadecimal digits");
        }
        map->cid[i] = static_cast<std::uint8_t>(high << 4 | low);
    }

    if (!line("capacity")) {
        return false;
    }
    const char* capacity = value_of(r.text, "capacity");
    if (capacity == nullptr || !parse_u64(capacity, &map->capacity_blocks) ||
        map->capacity_blocks == 0) {
        return fail(why, why_size, r.number, "expected \"capacity\" and a number of blocks");
    }

    if (!line("phase")) {
        return false;
    }
    const char* phase = value_of(r.text, "phase");
    if (phase != nullptr && std::strcmp(phase, "copy") == 0) {
        map->phase = map_phase::copy;
    } else if (phase != nullptr && std::strcmp(phase, "retry") == 0) {
        map->phase = map_phase::retry;
    } else if (phase != nullptr && std::strcmp(phase, "done") == 0) {
        map->phase = map_phase::done;
    } else {
        return fail(why, why_size, r.number, "expected \"phase\" and copy, retry or done");
    }

    if (!line("next")) {
        return false;
    }
    const char* next = value_of(r.text, "next");
    if (next == nullptr || !parse_u64(next, &map->next) || map->next > map->capacity_blocks) {
        return fail(why, why_size, r.number,
                    "expected \"next\" and a block number within the card");
    }

    if (!line("unreadable")) {
        return false;
    }
    const char* count_text = value_of(r.text, "unreadable");
    std::uint64_t count = 0;
    if (count_text == nullptr || !parse_u64(count_text, &count) || count > MAP_MAX_UNREADABLE) {
        return fail(why, why_size, r.number, "expected \"unreadable\" and a count of blocks");
    }
    map->unreadable_count = static_cast<std::uint32_t>(count);
    // Below next in the copy phase: the copy has not been past any other block yet.
    const std::uint64_t limit = map->phase == map_phase::copy ? map->next : map->capacity_blocks;
    for (std::uint32_t i = 0; i < map->unreadable_count; ++i) {
        if (!line("unreadable block")) {
            return false;
        }
        std::uint64_t block = 0;
        if (!parse_u64(r.text, &block) || block >= limit ||
            (i > 0 && block <= map->unreadable[i - 1])) {
            return fail(why, why_size, r.number,
                        "expected an unreadable block's number, ascending, of a block copied");
        }
        map->unreadable[i] = block;
    }

    if (!line("end")) {
        return false;
    }
    if (std::strcmp(r.text, "end") != 0) {
        return fail(why, why_size, r.number, "expected \"end\"");
    }
    if (next_line(&r) != line_result::end_of_file) {
        return fail(why, why_size, r.number, "text after \"end\"");
    }
    return true;
}

map_save_result map_save(const image_map& map, std::FILE* image, const char* tmp_path,
                         const char* map_path) {
    if (!image_file_still_linked(image)) {
        return {map_save_status::image_removed, 0};
    }
    int error = flush_to_disk(image);
    if (error != 0) {
        return {map_save_status::image_not_saved, error};
    }
    std::FILE* f = std::fopen(tmp_path, "wb");
    if (f == nullptr) {
        return {map_save_status::tmp_not_created, errno};
    }
    // A failed fprintf sets errno; EIO stands in should one not have.
    error = map_write(f, map) ? flush_to_disk(f) : (errno != 0 ? errno : EIO);
    if (std::fclose(f) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0) {
        error = replace_file(tmp_path, map_path);
    }
    if (error != 0) {
        std::remove(tmp_path);
        return {map_save_status::map_not_saved, error};
    }
    return {map_save_status::saved, 0};
}

bool map_add_unreadable(image_map* map, std::uint64_t block) {
    std::uint32_t i = 0;
    while (i < map->unreadable_count && map->unreadable[i] < block) {
        ++i;
    }
    if (i < map->unreadable_count && map->unreadable[i] == block) {
        return true;
    }
    if (map->unreadable_count == MAP_MAX_UNREADABLE) {
        return false;
    }
    std::memmove(&map->unreadable[i + 1], &map->unreadable[i],
                 (map->unreadable_count - i) * sizeof map->unreadable[0]);
    map->unreadable[i] = block;
    ++map->unreadable_count;
    return true;
}

void map_remove_unreadable(image_map* map, std::uint64_t block) {
    for (std::uint32_t i = 0; i < map->unreadable_count; ++i) {
        if (map->unreadable[i] == block) {
            std::memmove(&map->unreadable[i], &map->unreadable[i + 1],
                         (map->unreadable_count - i - 1) * sizeof map->unreadable[0]);
            --map->unreadable_count;
            return;
        }
    }
}

bool map_is_unreadable(const image_map& map, std::uint64_t block) {
    for (std::uint32_t i = 0; i < map.unreadable_count; ++i) {
        if (map.unreadable[i] == block) {
            return true;
        }
    }
    return false;
}
