// The simulated card's content: an image in memory or in a file, and what the card wrote over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mmcsim {

constexpr std::uint32_t BLOCK_BYTES = 512;  // READ_BL_LEN of the modelled card

// The card's content. Copies share the same content and the same writes. Writes are kept in
// memory over the content, block by block (erases as runs of blocks), so that a card of any size
// costs only what was written; on an image opened writable they go to the file instead, which
// grow_to makes as large as the card.
class card_image {
  public:
    // The built-in sample: a FAT volume made in memory (see sample_card.h), default size.
    static card_image sample();
    static card_image sample(int size_mib);
    // For tests; the size is rounded down to whole blocks.
    static card_image from_bytes(std::vector<std::uint8_t> bytes);
    // Opens path, read-only unless writable; the capacity is its size in whole blocks. Nothing is
    // ever written to a file opened read-only. A writable one is locked (the platform's owner lock
    // on path.lock) for as long as the image lives, and refused while another holds that lock. On
    // failure *error (when not null) says what went wrong, naming the file and, for a lock
    // held, its holder.
    static std::optional<card_image> open_file(const std::string& path, std::string* error,
                                               bool writable = false);

    std::uint64_t blocks() const { return blocks_; }
    // Blocks that hold the content; blocks() - content_blocks() are the pattern below.
    std::uint64_t content_blocks() const { return content_blocks_; }

    // The same content on a card of the given capacity: blocks past the content read as a
    // pattern that names the block, each 16-byte line of block N being the text "block " and N in
    // ten decimal digits ("block 0000000042"), so a card of any size needs no file that big. A
    // capacity below the content's hides the rest.
    card_image with_capacity(std::uint64_t blocks) const;

    // Copies length bytes from byte offset into out. False when they are not all inside the
    // capacity or the file cannot be read.
    bool read(std::uint64_t offset, std::uint8_t* out, std::size_t length) const;

    // Stores the block of BLOCK_BYTES at block. False when it is past the capacity or the file
    // could not be written.
    bool write(std::uint64_t block, const std::uint8_t* data);
    // Blocks first to first + count - 1 read as fill bytes from now on. False when they are not
    // all inside the capacity or the file could not be written.
    bool erase(std::uint64_t first, std::uint64_t count, std::uint8_t fill);
    // A writable image file made blocks long when it is shorter, so that every block the card
    // takes lands in the file; the added blocks read as zeros. False, with *error naming the file
    // and the reason, when the file cannot grow. Nothing done for other images.
    bool grow_to(std::uint64_t blocks, std::string* error);
    // Writes reach the image file.
    bool writable() const;
    // Hands the file's writes to the system; false, with *error naming the file and the reason,
    // when that fails or an earlier write did. True for content that has no file.
    bool flush(std::string* error) const;

  private:
    struct source;
    card_image(std::shared_ptr<source> content, std::uint64_t blocks);
    bool read_content(std::uint64_t offset, std::uint8_t* out, std::size_t length) const;

    std::shared_ptr<source> source_;
    std::uint64_t blocks_ = 0;
    std::uint64_t content_blocks_ = 0;
};

}  // namespace mmcsim
