// The map beside an image: which card the image is of, how far the copy got, and which blocks
// could not be read. Plain text, so a person can read it and another tool can use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The list of unreadable blocks has a fixed bound, as all storage of the console does. A copy that
// would need more stops and says so; the map then still describes everything up to there. Eight
// unreadable blocks in a row already end a copy, so a card this damaged is far gone.
constexpr std::uint32_t MAP_MAX_UNREADABLE = 4096;

enum class map_phase : std::uint8_t {
    copy,   // blocks below next are in the image, read or written as zeros and listed
    retry,  // every block is in the image; listed blocks below next were tried once more
    done,   // nothing left to try
};

struct image_map {
    std::uint8_t cid[16];
    std::uint64_t capacity_blocks;
    map_phase phase;
    std::uint64_t next;
    std::uint32_t unreadable_count;
    std::uint64_t unreadable[MAP_MAX_UNREADABLE];  // ascending
};

// A fresh map of a card: nothing copied yet.
void map_start(image_map* map, const std::uint8_t cid[16], std::uint64_t capacity_blocks);

// Writes the map's text. False when the stream reports an error.
bool map_write(std::FILE* out, const image_map& map);

// Reads a map written by map_write. On anything else false, with a one-line reason in why (the
// line number and what is wrong with it); map is then not to be used.
bool map_parse(std::FILE* in, image_map* map, char* why, std::size_t why_size);

// How a save of the map ended; error is the system's reason (errno), 0 when there is none.
enum class map_save_status : std::uint8_t {
    saved,
    image_removed,    // the image has no name left in the file system: no map is written for it
    image_not_saved,  // the image's data did not reach the disk
    tmp_not_created,  // the new map's file could not be created
    map_not_saved,    // the new map could not be written, put on the disk or renamed into place
};

struct map_save_result {
    map_save_status status;
    int error;
};

// The image's data first, then the map that vouches for it, so that a map on the disk never claims
// a block the image does not hold: image put on the disk, the map written whole to tmp_path, put
// on the disk, and renamed over map_path. A reader of map_path finds the old map or the new one,
// never a torn one.
map_save_result map_save(const image_map& map, std::FILE* image, const char* tmp_path,
                         const char* map_path);

// Keeps the list ascending and without repeats. False when the list is full.
bool map_add_unreadable(image_map* map, std::uint64_t block);
void map_remove_unreadable(image_map* map, std::uint64_t block);
bool map_is_unreadable(const image_map& map, std::uint64_t block);

// The CID as 32 hexadecimal digits and a terminator.
void cid_text(const std::uint8_t cid[16], char text[33]);
