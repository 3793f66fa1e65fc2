#include "store/write_store.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <utility>

#include "store/map_text.h"
#include "store/sha256.h"

namespace store {

namespace {

using namespace map_text;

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

bool same_image(const image_identity& a, const image_identity& b) {
    return a.bytes == b.bytes && a.content && b.content && *a.content == *b.content;
}

int identify_image(std::FILE* image, image_identity* identity) {
    int error = stream_size(image, &identity->bytes);
    if (error == 0) {
        error = stream_modified(image, &identity->modified);
    }
    sha256_digest digest{};
    if (error == 0) {
        error = sha256_of_file(image, &digest);
    }
    if (error == 0) {
        identity->content = digest;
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
    char image_line[100];
    std::snprintf(image_line, sizeof image_line,
                  "# image: %" PRIu64 " bytes, modified %" PRId64 "\n", map.image.bytes,
                  map.image.modified);
    std::string own = image_line;
    if (map.image.content) {
        own += "# image sha256: " + sha256_text(*map.image.content) + "\n";
    }
    write_heading(out,
                  "# Mapfile of a write of an image onto a card, in GNU ddrescue's format; see "
                  "mmcread(1).\n"
                  "# Block N of the image is block N of the card: + written and read back equal,\n"
                  "# - failed every try, ? not written yet.\n",
                  program_version, map.card, own);
    write_status(out, map.areas.current_block,
                 map.areas.blocks_with(area_status::untried) == 0 ? '+' : '?', 1);
    write_areas(out, map.areas);
    return std::ferror(out) == 0;
}

parsed_write_map read_write_map(std::FILE* in) {
    line_reader r{in, 0, {}};
    heading_values values;
    if (const std::optional<line_fault> fault = read_heading(r, &values)) {
        return failed(fault->line, fault->what);
    }
    card_identity card{};
    bool addressing_known = false;
    image_identity of_image;
    sha256_digest digest{};
    if (card_of_heading(values, &card, &addressing_known) != heading_fault::none ||
        !addressing_known || !values.image || !parse_image(*values.image, &of_image) ||
        image_blocks(of_image.bytes) > card.capacity_blocks) {
        return failed(r.number,
                      "no card and image in its heading (\"# card:\", \"# cid:\", \"# capacity:\", "
                      "\"# addressing:\" and \"# image:\" lines): not a write map of this program");
    }
    if (values.image_sha256) {
        if (!parse_sha256(*values.image_sha256, &digest)) {
            return failed(0, "its \"# image sha256:\" line is not 64 hexadecimal digits");
        }
        of_image.content = digest;
    }
    card_write_map map = new_write_map(card, of_image);

    const int status_line = r.number;
    const std::vector<std::string_view> status = words(r.text);
    std::uint64_t current_pos = 0;
    // At most the end of the image's last block, where a finished write stands.
    const std::uint64_t blocks = map.areas.card().capacity_blocks;
    if (status.size() < 2 || status.size() > 3 || !parse_number(status[0], &current_pos) ||
        current_pos / MAP_BLOCK_BYTES > blocks ||
        (current_pos / MAP_BLOCK_BYTES == blocks && current_pos % MAP_BLOCK_BYTES != 0)) {
        return failed(status_line, "expected the status line: a position within the image, status");
    }
    map.areas.current_block = current_pos / MAP_BLOCK_BYTES;
    if (const std::optional<line_fault> fault = read_areas(r, map.areas)) {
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

write_store::write_store(std::string name, owner_lock lock, card_write_map map, file_ptr image,
                         bool created, std::string version)
    : name_(std::move(name)), map_path_(name_ + ".write.map"), tmp_path_(name_ + ".write.map.tmp"),
      lock_(std::move(lock)), map_(std::move(map)), image_(std::move(image)), created_(created),
      version_(std::move(version)) {}

write_store::~write_store() = default;

write_opened write_store::open(const std::string& name, const card_identity& card,
                               std::string version, write_start start) {
    store_lock owner = lock_store(name);
    if (owner.attempt.status != lock_status::taken) {
        return lock_refusal<write_opened>(owner, write_open_status::in_use,
                                          write_open_status::lock_failed);
    }
    existing_file image = open_existing(name);
    if (!image.file) {
        return refused(write_open_status::image_unreadable, image.error);
    }
    image_identity now;
    int error = identify_image(image.file.get(), &now);
    if (error == 0 && now.bytes == 0) {
        // Nothing to write: an empty file is taken as no image.
        error = EINVAL;
    }
    if (error != 0) {
        return refused(write_open_status::image_unreadable, error);
    }
    write_opened result;
    result.image = now;
    existing_file map_file;
    if (start == write_start::go_on) {
        map_file = open_existing(name + ".write.map");
        if (!map_file.file && map_file.error != ENOENT) {
            result.status = write_open_status::map_unreadable;
            result.error = map_file.error;
            return result;
        }
    }
    if (!map_file.file) {
        result.status = write_open_status::created;
        result.store.reset(new write_store(name, std::move(owner.attempt.lock),
                                           new_write_map(card, now), std::move(image.file), true,
                                           std::move(version)));
        return result;
    }
    parsed_write_map parsed = read_write_map(map_file.file.get());
    map_file.file.reset();
    if (!parsed.map) {
        result.status = write_open_status::map_damaged;
        result.detail = parsed.error;
        return result;
    }
    if (!same_card(parsed.map->card, card)) {
        result.status = write_open_status::other_card;
        result.map_card = parsed.map->card;
        return result;
    }
    if (!same_image(parsed.map->image, now)) {
        result.status = write_open_status::other_image;
        result.map_image = parsed.map->image;
        return result;
    }
    result.status = write_open_status::resumed;
    result.store.reset(new write_store(name, std::move(owner.attempt.lock), std::move(*parsed.map),
                                       std::move(image.file), false, std::move(version)));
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
    const int error = seek_to(image_.get(), begin);
    if (error != 0) {
        return error;
    }
    if (std::fread(data, 1, want, image_.get()) != want) {
        return std::ferror(image_.get()) && errno != 0 ? errno : EIO;
    }
    return 0;
}

void write_store::set_blocks(std::uint64_t first, std::uint64_t count, area_status status) {
    map_.areas.set_blocks(first, count, status);
}

save_result write_store::save() {
    return save_whole(map_path_, tmp_path_, [this](std::FILE* out) {
        return write_write_map(out, map_, version_.c_str());
    });
}

}  // namespace store
