// The blocks a capacity probe is about to overwrite, kept on the disk until every one of them is
// back on the card: the card's CID and stated capacity, the run's mark key, then each block with
// its number, and a checksum over all of it. Saved whole each time (a new file, on the disk, then
// renamed over the old), so that a probe stopped by Ctrl-C, a pulled card or a kill leaves a file
// the next probe can put back from, and never half of one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "block/block_bytes.h"

namespace store {

// More blocks than any probe touches (about twice the square root of a card of 2^32 blocks): a
// file that says more is not one of ours.
constexpr std::uint32_t UNDO_MAX_BLOCKS = 135168;

struct undo_block {
    std::uint64_t block;
    std::array<std::uint8_t, BLOCK_BYTES> data;
};

struct probe_undo {
    std::uint8_t cid[16];
    std::uint64_t capacity_blocks;
    std::uint64_t key;  // the marks the probe wrote carry it
    std::vector<undo_block> blocks;
};

// "probe-<the CID in 32 hex digits>.undo", in the current folder: one name per card, so that a
// file left for another card is never read for this one.
std::string probe_undo_path(const std::uint8_t cid[16]);

// Writes undo into path + ".tmp", made afresh and never through a link there, has it on the disk,
// and renames it over path. 0 or errno; on a failure path is as it was and no temporary file of
// ours is left. More than UNDO_MAX_BLOCKS: EINVAL.
int save_probe_undo(const std::string& path, const probe_undo& undo);

enum class undo_status : std::uint8_t {
    loaded,
    missing,     // no file of that name
    unreadable,  // there, but it cannot be opened or read (error)
    damaged,     // not a whole undo file: wrong heading, length, count or checksum
};

struct undo_loaded {
    undo_status status = undo_status::missing;
    int error = 0;
    probe_undo undo{};
};

// The undo file at path, taken only when its checksum holds.
undo_loaded load_probe_undo(const std::string& path);

}  // namespace store
