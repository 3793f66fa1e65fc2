// The blocks a session has read, kept so that each block comes from the card once while the card
// is unchanged, and the one door through which the volume layer reads. Missing blocks that follow
// each other are asked of the device as one run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "volume/block_device.h"

namespace mmcvol {

// The longest run asked of the device in one call: 64 KiB, one buffer of a file copy.
constexpr std::uint32_t MAX_RUN_BLOCKS = 128;
// 4 MiB: the FAT blocks and folders of a listing session, with room to spare.
constexpr std::size_t DEFAULT_CACHE_BLOCKS = 8192;

// What the device was asked for, for benchmarks and tests that check what a listing reads.
struct device_counts {
    std::uint64_t calls = 0;
    std::uint64_t blocks = 0;
};

class block_cache {
  public:
    explicit block_cache(block_device device, std::size_t capacity = DEFAULT_CACHE_BLOCKS);

    std::uint64_t block_count() const { return device_.block_count; }

    // Reads count blocks from first into into. Blocks kept from earlier reads come from memory;
    // the rest from the device, in runs of at most MAX_RUN_BLOCKS. With keep, the blocks read are
    // kept (the least recently used go first when full); file contents pass with keep false so
    // that a big copy does not push out the FATs and folders. Blocks that could not be read,
    // including any beyond the device's end, are zeros in into and returned, ascending; they are
    // not kept, so a later read tries them again.
    std::vector<block_failure> read(std::uint64_t first, std::uint64_t count, std::uint8_t* into,
                                    bool keep = true);

    // The blocks from first on, given to take one at a time as read gives them, up to count or
    // the block take stops at; the blocks after it are not read. Kept blocks come from memory, the
    // rest as the device's stream gives them (a device without one is read in short runs).
    void read_each(std::uint64_t first, std::uint64_t count, const block_taker& take);

    // The card was changed or initialised again: nothing read so far holds.
    void forget();
    // Counts the calls of forget, so that a reader keeping a block of its own knows it is stale.
    std::uint64_t generation() const { return generation_; }

    const device_counts& counts() const { return counts_; }
    std::size_t kept() const { return index_.size(); }

  private:
    struct slot {
        std::uint64_t block;
        std::array<std::uint8_t, BLOCK_BYTES> bytes;
    };

    bool take_kept(std::uint64_t block, std::uint8_t* into);
    // The failure of a block past the device's end.
    block_failure beyond_end(std::uint64_t block) const;
    // How many blocks from block on, at most left of them, none kept, can be read in one run:
    // up to the device's end and MAX_RUN_BLOCKS.
    std::uint64_t run_from(std::uint64_t block, std::uint64_t left) const;
    void keep_block(std::uint64_t block, const std::uint8_t* bytes);
    void read_device(std::uint64_t first, std::uint32_t count, std::uint8_t* into, bool keep,
                     std::vector<block_failure>& failures);

    block_device device_;
    std::size_t capacity_;
    std::list<slot> slots_;  // most recently used first
    std::unordered_map<std::uint64_t, std::list<slot>::iterator> index_;
    device_counts counts_;
    std::uint64_t generation_ = 0;
};

}  // namespace mmcvol
