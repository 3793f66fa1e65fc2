// An image file and the map beside it (NAME and NAME.map), as a rescue keeps them: opened and
// checked against the card, written block by block, the map saved after the data it vouches for.
// Every change of the map's areas goes through here, so the map never says a block is in the image
// that is not.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/os.h"
#include "store/rescue_map.h"
#include "store/store_files.h"

namespace store {

// How an open went. Apart from created and resumed nothing is opened, created or changed.
enum class open_status : std::uint8_t {
    created,             // no map: a new, empty image of which nothing is tried yet
    resumed,             // the image and the map of an earlier rescue of this card
    map_unreadable,      // the map is there but cannot be read (error)
    map_damaged,         // the map is not one this program reads (detail: the line at fault)
    other_card,          // the map is of another card (map_card)
    image_missing,       // the image the map describes cannot be opened (error)
    image_short,         // the image holds fewer bytes than the map vouches for
    image_long,          // the image holds more bytes than the card: not an image of it
    exists_without_map,  // a file of that name without a map: perhaps someone's work
    not_created,         // the image could not be created (error)
    in_use,              // another store, in any process, has NAME open (holder, lock_path)
    lock_failed,         // the lock file cannot be made, opened or locked (error, lock_path)
};

class image_store;

struct opened {
    open_status status;
    std::unique_ptr<image_store> store;  // created and resumed only
    int error = 0;
    std::string detail;
    std::optional<card_identity> map_card;
    std::uint64_t image_bytes = 0;   // image_short, image_long
    std::uint64_t needed_bytes = 0;  // image_short: the bytes the map vouches for
    std::string lock_path;           // in_use, lock_failed
    lock_holder holder;              // in_use: who has NAME open, as it named itself
};

class image_store {
  public:
    // NAME and NAME.map for a rescue of card. First NAME.lock is locked, so that no other store,
    // in this process or another, has them open at the same time: the lock holds until this store
    // is destroyed or discarded, and the lock file is removed then. With a map: the map read, its
    // card checked against this one, the image's length against what the map vouches for (the end
    // of its last copied or unreadable area) and against the card. Without one: NAME created,
    // never overwritten. version goes into the heading of every map saved.
    static opened open(const std::string& name, const card_identity& card, std::string version);

    ~image_store();
    image_store(const image_store&) = delete;
    image_store& operator=(const image_store&) = delete;

    const std::string& name() const { return name_; }
    const std::string& map_path() const { return map_path_; }
    const std::string& tmp_path() const { return tmp_path_; }
    const std::string& lock_path() const { return lock_path_; }
    const rescue_map& map() const { return map_; }
    // True when this store created the image: there was no map before.
    bool created() const { return created_; }

    // Writes count blocks of data (count x 512 bytes) at first, and only once they reached the
    // system marks them status: copied, or bad for the zeros of blocks that failed every try.
    // 0, or errno with the map unchanged (a partial write leaves those blocks as they were).
    int write_blocks(std::uint64_t first, std::uint64_t count, const std::uint8_t* data,
                     area_status status);
    // Reads count blocks at first from the image into data (count x 512 bytes): what the map says
    // was copied is there. 0, or errno (EIO for a short read).
    int read_blocks(std::uint64_t first, std::uint64_t count, std::uint8_t* data);
    // Marks blocks with a status that vouches for no data: untried, untrimmed or unscraped.
    // False, with nothing marked, for another status.
    bool mark_blocks(std::uint64_t first, std::uint64_t count, area_status status);
    area_status block_status(std::uint64_t block) const { return map_.block_status(block); }
    // What the rescue is doing and the block it goes on from: the map's status line.
    void set_position(rescue_phase phase, std::uint64_t block);
    // 1 while an image takes the files first, 2 for the rest of the card: the status line's third.
    void map_pass(int pass) { map_.pass = pass; }

    // The image's data first, then the map that vouches for it: image put on the disk, the map
    // written whole to NAME.map.tmp, put on the disk, and renamed over NAME.map. A reader of
    // NAME.map finds the old map or the new one, never a torn one.
    save_result save();
    // Once a save of a store that created its image has never succeeded, no map vouches for the
    // image: the image (and a map a half-done save left) is removed, so that nothing of the run
    // remains to be mistaken for work, and the lock is let go. True when it removed them.
    bool discard_if_never_saved();
    // Closes the image. 0 or errno. The lock holds on until the store is destroyed (or discarded):
    // what its owner does with NAME after the close, such as removing an image it made, is still
    // its own.
    int close();
    // This process as the lock's holder: for the child that serves after nbdkit forked. 0 or
    // errno.
    int held_by_this_process() { return lock_.held_by_this_process(); }

  private:
    image_store(std::string name, owner_lock lock, rescue_map map, file_ptr image, bool created,
                std::string version);

    std::string name_;
    std::string map_path_;
    std::string tmp_path_;
    std::string lock_path_;
    owner_lock lock_;  // destroyed after the image is closed
    rescue_map map_;
    file_ptr image_;  // unbuffered, so that a failed write is known at its block
    bool created_;
    bool saved_once_ = false;
    std::string version_;
};

// The CID as 32 hexadecimal digits.
std::string cid_text(const std::uint8_t cid[16]);

}  // namespace store
