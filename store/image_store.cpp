#include "store/image_store.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/os.h"

namespace store {

namespace {

// The bytes the map says are in the image: up to the end of its last copied or unreadable area.
std::uint64_t vouched_bytes(const rescue_map& map) {
    std::uint64_t end = 0;
    for (const area& a : map.areas()) {
        if (a.status == area_status::copied || a.status == area_status::bad) {
            end = a.pos + a.size;
        }
    }
    return end;
}

// The map read from a file, with the card's type and addressing as identification names them now:
// the earlier formats did not keep them.
rescue_map with_card(const rescue_map& read, const card_identity& card) {
    if (read.card().type == card.type && read.card().block_addressing == card.block_addressing) {
        return read;
    }
    rescue_map map(card);
    for (const area& a : read.areas()) {
        map.set_blocks(a.pos / MAP_BLOCK_BYTES, a.size / MAP_BLOCK_BYTES, a.status);
    }
    map.phase = read.phase;
    map.current_block = read.current_block;
    map.pass = read.pass;
    return map;
}

opened refused(open_status status, int error = 0) {
    opened result;
    result.status = status;
    result.error = error;
    return result;
}

}  // namespace

std::string cid_text(const std::uint8_t cid[16]) {
    char text[33];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(text + 2 * i, 3, "%02X", cid[i]);
    }
    return text;
}

image_store::image_store(std::string name, owner_lock lock, rescue_map map, file_ptr image,
                         bool created, std::string version)
    : name_(std::move(name)), map_path_(name_ + ".map"), tmp_path_(name_ + ".map.tmp"),
      lock_path_(name_ + ".lock"), lock_(std::move(lock)), map_(std::move(map)),
      image_(std::move(image)), created_(created), version_(std::move(version)) {
    std::setvbuf(image_.get(), nullptr, _IONBF, 0);
}

image_store::~image_store() {
    close();
}

opened image_store::open(const std::string& name, const card_identity& card, std::string version) {
    store_lock owner = lock_store(name);
    if (owner.attempt.status != lock_status::taken) {
        return lock_refusal<opened>(owner, open_status::in_use, open_status::lock_failed);
    }
    existing_file map_file = open_existing(name + ".map");
    if (!map_file.file && map_file.error != ENOENT) {
        return refused(open_status::map_unreadable, map_file.error);
    }
    if (!map_file.file) {
        std::FILE* created = nullptr;
        const int error = create_new_file(name.c_str(), &created);
        if (error != 0) {
            return refused(error == EEXIST ? open_status::exists_without_map
                                           : open_status::not_created,
                           error);
        }
        opened result;
        result.status = open_status::created;
        result.store.reset(new image_store(name, std::move(owner.attempt.lock), rescue_map(card),
                                           file_ptr(created), true, std::move(version)));
        return result;
    }
    parsed_map parsed = read_map(map_file.file.get());
    map_file.file.reset();
    // The card the map names, its addressing taken from this card where the map did not keep it.
    // Another card's map is that before it is anything else.
    const std::optional<card_identity> named =
        parsed.map ? std::optional<card_identity>(parsed.map->card()) : parsed.heading_card;
    if (named) {
        card_identity of_map = *named;
        if (!parsed.addressing_known) {
            of_map.block_addressing = card.block_addressing;
        }
        if (!same_card(of_map, card)) {
            opened result = refused(open_status::other_card);
            result.map_card = of_map;
            return result;
        }
    }
    if (!parsed.map) {
        opened result = refused(open_status::map_damaged);
        result.detail = parsed.error;
        return result;
    }
    existing_file image = open_existing(name, "r+b");
    if (!image.file) {
        return refused(open_status::image_missing, image.error);
    }
    std::uint64_t size = 0;
    const int error = stream_size(image.file.get(), &size);
    const std::uint64_t needed = vouched_bytes(*parsed.map);
    const std::uint64_t card_bytes = parsed.map->capacity_bytes();
    if (error != 0 || size < needed || size > card_bytes) {
        opened result =
            refused(size > card_bytes ? open_status::image_long : open_status::image_short, error);
        result.image_bytes = size;
        result.needed_bytes = needed;
        return result;
    }
    opened result;
    result.status = open_status::resumed;
    result.store.reset(new image_store(name, std::move(owner.attempt.lock),
                                       with_card(*parsed.map, card), std::move(image.file), false,
                                       std::move(version)));
    return result;
}

int image_store::write_blocks(std::uint64_t first, std::uint64_t count, const std::uint8_t* data,
                              area_status status) {
    if (status != area_status::copied && status != area_status::bad) {
        return EINVAL;
    }
    const std::size_t bytes = static_cast<std::size_t>(count * MAP_BLOCK_BYTES);
    int error = seek_to(image_.get(), first * MAP_BLOCK_BYTES);
    if (error == 0) {
        if (std::fwrite(data, 1, bytes, image_.get()) != bytes) {
            // A failed write sets errno on POSIX and in Windows' C library; EIO should it not.
            error = errno != 0 ? errno : EIO;
        }
    }
    if (error == 0) {
        map_.set_blocks(first, count, status);
    }
    return error;
}

int image_store::read_blocks(std::uint64_t first, std::uint64_t count, std::uint8_t* data) {
    const std::size_t bytes = static_cast<std::size_t>(count * MAP_BLOCK_BYTES);
    const int error = seek_to(image_.get(), first * MAP_BLOCK_BYTES);
    if (error != 0) {
        return error;
    }
    if (std::fread(data, 1, bytes, image_.get()) != bytes) {
        return std::ferror(image_.get()) && errno != 0 ? errno : EIO;
    }
    return 0;
}

bool image_store::mark_blocks(std::uint64_t first, std::uint64_t count, area_status status) {
    if (status == area_status::copied || status == area_status::bad) {
        return false;
    }
    map_.set_blocks(first, count, status);
    return true;
}

void image_store::set_position(rescue_phase phase, std::uint64_t block) {
    map_.phase = phase;
    map_.current_block = block;
}

save_result image_store::save() {
    if (!image_file_still_linked(image_.get())) {
        return {save_status::image_removed, 0};
    }
    const int error = flush_to_disk(image_.get());
    if (error != 0) {
        return {save_status::image_not_saved, error};
    }
    const save_result saved = save_whole(map_path_, tmp_path_, [this](std::FILE* out) {
        return write_map(out, map_, version_.c_str());
    });
    saved_once_ = saved_once_ || saved.status == save_status::saved;
    return saved;
}

bool image_store::discard_if_never_saved() {
    if (!created_ || saved_once_) {
        return false;
    }
    close();
    remove_named_file(name_.c_str());
    remove_named_file(map_path_.c_str());
    lock_.release();
    return true;
}

int image_store::close() {
    if (!image_) {
        return 0;
    }
    return std::fclose(image_.release()) == 0 ? 0 : errno;
}

}  // namespace store
