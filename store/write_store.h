// A write of a raw image onto a card as it is kept between runs: the image NAME opened for
// reading, and the map NAME.write.map beside it, a GNU ddrescue mapfile over the image's blocks
// (block N of the image goes to block N of the card) whose heading names the card and the image,
// so that a write goes on only on the same card with the same image. The map is saved as the
// rescue map is (written whole, put on the disk, renamed into place), and NAME.lock makes the one
// owner of NAME across processes that image has.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/os.h"
#include "store/image_store.h"
#include "store/rescue_map.h"
#include "store/sha256.h"
#include "store/store_files.h"

namespace store {

// What a write map knows of its image. Its length and time say nothing of its bytes (a file
// rewritten in place keeps its length, and touch -r puts its time back): it is the same image only
// when its content hash is the same.
struct image_identity {
    std::uint64_t bytes = 0;
    std::int64_t modified = 0;             // its modification time, nanoseconds since 1970
    std::optional<sha256_digest> content;  // none in the maps of earlier versions
};

// Whether a and b are the one image: the same length and the same content hash. Never when either
// has no hash.
bool same_image(const image_identity& a, const image_identity& b);

// The identity of the file open in image: its length, its time, and the hash of all its bytes,
// read at the disk's speed. 0 or errno.
int identify_image(std::FILE* image, image_identity* identity);

// The blocks of BLOCK_BYTES an image of bytes fills, a last part block counted whole.
std::uint64_t image_blocks(std::uint64_t bytes);

// The write map: areas over the image's blocks (+ written and read back equal, - failed every try,
// ? not yet), and the card and image it is of.
struct card_write_map {
    card_identity card;
    image_identity image;
    rescue_map areas;  // its card's capacity is the image's blocks
};

// A map of a write of image onto card of which nothing is written yet.
card_write_map new_write_map(const card_identity& card, const image_identity& image);

bool write_write_map(std::FILE* out, const card_write_map& map, const char* program_version);

struct parsed_write_map {
    std::optional<card_write_map> map;
    std::string error;  // with no map: the line and what is wrong with it
};
parsed_write_map read_write_map(std::FILE* in);

enum class write_open_status : std::uint8_t {
    created,           // no write map: a write from the start
    resumed,           // the map of an earlier write of this image onto this card
    image_unreadable,  // NAME cannot be opened or its length found (error)
    map_unreadable,    // NAME.write.map is there but cannot be read (error)
    map_damaged,       // NAME.write.map is not one this program reads (detail)
    other_card,        // the map is of another card (map_card)
    other_image,       // NAME is not the image the map was made of, or the map does not say what
                       // that was, made by an earlier version (map_image, image)
    in_use,            // another store, in any process, has NAME open (holder, lock_path)
    lock_failed,       // the lock file cannot be made, opened or locked (error, lock_path)
};

class write_store;

// Whether an open takes up a write map that is there.
enum class write_start : std::uint8_t {
    go_on,   // the map of an earlier write of this image onto this card is taken up
    afresh,  // a map that is there is not read: every block is written again, and the map is
             // replaced at the first save
};

struct write_opened {
    write_open_status status;
    std::unique_ptr<write_store> store;  // created and resumed only
    int error = 0;
    std::string detail;
    std::optional<card_identity> map_card;
    std::optional<image_identity> map_image;
    image_identity image;  // the image as it is now, once it was opened
    std::string lock_path;
    lock_holder holder;
};

class write_store {
  public:
    // NAME.lock taken first (refused while another store has NAME), then NAME opened for reading
    // and identified, its whole content hashed, and NAME.write.map read, when there is one and
    // start is go_on, and checked against card and the image. Nothing is written until the first
    // save.
    static write_opened open(const std::string& name, const card_identity& card,
                             std::string version, write_start start = write_start::go_on);

    ~write_store();
    write_store(const write_store&) = delete;
    write_store& operator=(const write_store&) = delete;

    const std::string& name() const { return name_; }
    const std::string& map_path() const { return map_path_; }
    const std::string& tmp_path() const { return tmp_path_; }
    const card_write_map& map() const { return map_; }
    const rescue_map& areas() const { return map_.areas; }
    std::uint64_t image_blocks() const { return map_.areas.card().capacity_blocks; }
    bool created() const { return created_; }
    // True when no block of the image is left untried.
    bool finished() const { return map_.areas.blocks_with(area_status::untried) == 0; }

    // count blocks of the image at first into data (count x 512 bytes); the bytes of a last part
    // block past the image's end are zeros. 0, or errno (EIO for a short read).
    int read_image(std::uint64_t first, std::uint64_t count, std::uint8_t* data);
    // Blocks first to first + count - 1 are written (copied) or failed (bad).
    void set_blocks(std::uint64_t first, std::uint64_t count, area_status status);
    // Where the write goes on from, the status line's position.
    void set_position(std::uint64_t block) { map_.areas.current_block = block; }

    // The map written whole to NAME.write.map.tmp (made afresh, never through a link), put on the
    // disk, renamed over NAME.write.map.
    save_result save();

  private:
    write_store(std::string name, owner_lock lock, card_write_map map, file_ptr image, bool created,
                std::string version);

    std::string name_;
    std::string map_path_;
    std::string tmp_path_;
    owner_lock lock_;
    card_write_map map_;
    file_ptr image_;
    bool created_;
    std::string version_;
};

}  // namespace store
