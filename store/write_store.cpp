#include "store/write_store.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <utility>

#include "store/map_text.h"

namespace store {

namespace {

using namespace map_text;

constexpr char BLOCK_NUMBERS[] = "block numbers";
constexpr char BYTE_ADDRESSES[] = "byte addresses";

card_identity domain_of(const card_identity& card, const image_identity& image) {
    card_identity domain = card;
    domain.capacity_blocks = image_blocks(image.bytes);
    return domain;
}

parsed_write_map failed(int line, const std::string& what) {
    parsed_write_map result;
    result.error = line > 0 ? "line " + std::to_string(line) + ": " + what : what;
    return result;
}

// "N bytes, modified T" of the "# image:" line.
bool parse_image(std::string_view text, image_identity* image) {
    const std::vector<std::string_view> w = words(text);
    std::uint64_t bytes = 0;
    std::uint64_t modified = 0;
    bool negative = w.size() == 4 && !w[3].empty() && w[3][0] == '-';
    if (w.size() != 4 || w[1] != "bytes," || w[2] != "modified" || !parse_number(w[0], &bytes) ||
        !parse_number(negative ? w[3].substr(1) : w[3], &modified) ||
        modified > static_cast<std::uint64_t>(INT64_MAX) || bytes == 0) {
        return false;
    }
    image->bytes = bytes;
    image->modified =
        negative ? -static_cast<std::int64_t>(modified) : static_cast<std::int64_t>(modified);
    return true;
}

write_opened refused(write_open_status status, int error = 0) {
    write_opened result;
    result.status = status;
    result.error = error;
    return result;
}

}  // namespace

bool operator==(const image_identity& a, const image_identity& b) {
    return a.bytes == b.bytes && a.modified == b.modified;
}

int identify_image(std::FILE* image, image_identity* identity) {
    int error = stream_size(image, &identity->bytes);
    if (error == 0) {
        error = stream_modified(image, &identity->modified);
    }
    return error;
}

std::uint64_t image_blocks(std::uint64_t bytes) {
    return bytes / MAP_BLOCK_BYTES + (bytes % MAP_BLOCK_BYTES != 0 ? 1 : 0);
}

card_write_map new_write_map(const card_identity& card, const image_identity& image) {
    return card_write_map{card, image, rescue_map(domain_of(card, image))};
}

bool write_write_map(std::FILE* out, const card_write_map& map, const char* program_version) {
    const card_identity& card = map.card;
    const rescue_map& areas = map.areas;
    std::fprintf(out,
                 "# Mapfile of a write of an image onto a card, in GNU ddrescue's format; see "
                 "mmcread(1).\n"
                 "# Block N of the image is block N of the card: + written and read back equal,\n"
                 "# - failed every try, ? not written yet.\n"
                 "# mmcread: %s\n"
                 "# card: %s\n"
                 "# cid: %s\n"
                 "# capacity: %" PRIu64 " blocks\n"
                 "# addressing: %s\n"
                 "# image: %" PRIu64 " bytes, modified %" PRId64 "\n"
                 "# current_pos  current_status  current_pass\n"
                 "0x%08" PRIX64 "     %c               1\n"
                 "#      pos        size  status\n",
                 program_version, card.type.c_str(), cid_hex_text(card.cid).c_str(),
                 card.capacity_blocks, card.block_addressing ? BLOCK_NUMBERS : BYTE_ADDRESSES,
                 map.image.bytes, map.image.modified, areas.current_block * MAP_BLOCK_BYTES,
                 areas.blocks_with(area_status::untried) == 0 ? '+' : '?');
    write_areas(out, areas);
    return std::ferror(out) == 0;
}

parsed_write_map read_write_map(std::FILE* in) {
    line_reader r{in, 0, {}};
    std::optional<std::string> type;
    std::optional<std::string> cid;
    std::optional<std::string> capacity;
    std::optional<std::string> addressing;
    std::optional<std::string> image;
    for (;;) {
        const auto got = r.next();
        if (got == line_reader::result::end) {
            return failed(0, "ends before its status line");
        }
        if (got == line_reader::result::bad) {
            return failed(r.number, "line too long or cut short");
        }
        if (r.text.empty() || r.text[0] != '#') {
            break;
        }
        if (const auto v = heading(r.text, "card")) {
            type = std::string(*v);
        } else if (const auto v = heading(r.text, "cid")) {
            cid = std::string(*v);
        } else if (const auto v = heading(r.text, "capacity")) {
            capacity = std::string(*v);
        } else if (const auto v = heading(r.text, "addressing")) {
            addressing = std::string(*v);
        } else if (const auto v = heading(r.text, "image")) {
            image = std::string(*v);
        }
    }
    card_identity card{};
    const std::vector<std::string_view> capacity_words =
        capacity ? words(*capacity) : std::vector<std::string_view>{};
    image_identity of_image;
    if (!type || !cid || !parse_cid(*cid, card.cid) || capacity_words.size() != 2 ||
        capacity_words[1] != "blocks" || !parse_number(capacity_words[0], &card.capacity_blocks) ||
        card.capacity_blocks == 0 || card.capacity_blocks > UINT64_MAX / MAP_BLOCK_BYTES ||
        !addressing || (*addressing != BLOCK_NUMBERS && *addressing != BYTE_ADDRESSES) || !image ||
        !parse_image(*image, &of_image) || image_blocks(of_image.bytes) > card.capacity_blocks) {
        return failed(r.number,
                      "no card and image in its heading (\"# card:\", \"# cid:\", \"# capacity:\", "
                      "\"# addressing:\" and \"# image:\" lines): not a write map of this program");
    }
    card.type = *type;
    card.block_addressing = *addressing == BLOCK_NUMBERS;
    card_write_map map = new_write_map(card, of_image);

    const int status_line = r.number;
    const std::vector<std::string_view> status = words(r.text);
    std::uint64_t current_pos = 0;
    if (status.size() < 2 || status.size() > 3 || !parse_number(status[0], &current_pos) ||
        current_pos / MAP_BLOCK_BYTES > map.areas.card().capacity_blocks) {
        return failed(status_line, "expected the status line: a position within the image, status");
    }
    map.areas.current_block = current_pos / MAP_BLOCK_BYTES;
    if (const std::optional<area_fault> fault = read_areas(r, map.areas)) {
        return failed(fault->line, fault->what);
    }
    if (map.areas.blocks_with(area_status::untrimmed) != 0 ||
        map.areas.blocks_with(area_status::unscraped) != 0) {
        return failed(0, "a write map has written, failed and untried areas only");
    }
    parsed_write_map result;
    result.map = std::move(map);
    return result;
}

write_store::write_store(std::string name, owner_lock lock, card_write_map map, std::FILE* image,
                         bool created, std::string version)
    : name_(std::move(name)), map_path_(name_ + ".write.map"), tmp_path_(name_ + ".write.map.tmp"),
      lock_(std::move(lock)), map_(std::move(map)), image_(image), created_(created),
      version_(std::move(version)) {}

write_store::~write_store() {
    std::fclose(image_);
}

write_opened write_store::open(const std::string& name, const card_identity& card,
                               std::string version) {
    const std::string lock_path = name + ".lock";
    lock_attempt owner = take_owner_lock(lock_path);
    if (owner.status != lock_status::taken) {
        write_opened result =
            refused(owner.status == lock_status::held ? write_open_status::in_use
                                                      : write_open_status::lock_failed,
                    owner.error);
        result.lock_path = lock_path;
        result.holder = owner.holder;
        return result;
    }
    const opened_file image_file = open_named_file(name.c_str(), "rb");
    std::FILE* image = image_file.stream;
    if (image == nullptr) {
        return refused(write_open_status::image_unreadable, not_opened_error(image_file));
    }
    image_identity now;
    int error = identify_image(image, &now);
    if (error == 0 && now.bytes == 0) {
        // Nothing to write: an empty file is taken as no image.
        error = EINVAL;
    }
    if (error != 0) {
        std::fclose(image);
        return refused(write_open_status::image_unreadable, error);
    }
    const std::string map_path = name + ".write.map";
    const opened_file map_file = open_named_file(map_path.c_str(), "rb");
    std::FILE* f = map_file.stream;
    if (f == nullptr && map_file.error != ENOENT) {
        std::fclose(image);
        write_opened result =
            refused(write_open_status::map_unreadable, not_opened_error(map_file));
        result.image = now;
        return result;
    }
    if (f == nullptr) {
        write_opened result;
        result.status = write_open_status::created;
        result.image = now;
        result.store.reset(new write_store(name, std::move(owner.lock), new_write_map(card, now),
                                           image, true, std::move(version)));
        return result;
    }
    parsed_write_map parsed = read_write_map(f);
    std::fclose(f);
    write_opened result;
    result.image = now;
    if (!parsed.map) {
        std::fclose(image);
        result.status = write_open_status::map_damaged;
        result.detail = parsed.error;
        return result;
    }
    if (!same_card(parsed.map->card, card)) {
        std::fclose(image);
        result.status = write_open_status::other_card;
        result.map_card = parsed.map->card;
        return result;
    }
    if (!(parsed.map->image == now)) {
        std::fclose(image);
        result.status = write_open_status::other_image;
        result.map_image = parsed.map->image;
        return result;
    }
    result.status = write_open_status::resumed;
    result.store.reset(new write_store(name, std::move(owner.lock), std::move(*parsed.map), image,
                                       false, std::move(version)));
    return result;
}

int write_store::read_image(std::uint64_t first, std::uint64_t count, std::uint8_t* data) {
    const std::size_t bytes = static_cast<std::size_t>(count * MAP_BLOCK_BYTES);
    std::memset(data, 0, bytes);
    const std::uint64_t begin = first * MAP_BLOCK_BYTES;
    if (begin >= map_.image.bytes) {
        return EIO;
    }
    const std::uint64_t there = map_.image.bytes - begin;
    const std::size_t want = there < bytes ? static_cast<std::size_t>(there) : bytes;
    const int error = seek_to(image_, begin);
    if (error != 0) {
        return error;
    }
    if (std::fread(data, 1, want, image_) != want) {
        return std::ferror(image_) && errno != 0 ? errno : EIO;
    }
    return 0;
}

void write_store::set_blocks(std::uint64_t first, std::uint64_t count, area_status status) {
    map_.areas.set_blocks(first, count, status);
}

save_result write_store::save() {
    const opened_file tmp_file = open_named_file(tmp_path_.c_str(), "wb");
    std::FILE* f = tmp_file.stream;
    if (f == nullptr) {
        return {save_status::tmp_not_created, not_opened_error(tmp_file)};
    }
    errno = 0;
    int error =
        write_write_map(f, map_, version_.c_str()) ? flush_to_disk(f) : (errno != 0 ? errno : EIO);
    if (std::fclose(f) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0) {
        error = replace_file(tmp_path_.c_str(), map_path_.c_str());
    }
    if (error != 0) {
        remove_named_file(tmp_path_.c_str());
        return {save_status::map_not_saved, error};
    }
    return {save_status::saved, 0};
}

}  // namespace store
