// A whole card laid out afresh as memory cards are laid out when they ship: an MBR with one
// partition, the file system chosen by capacity unless named (FAT12/16 up to 2 GiB, FAT32 up to
// 32 GiB, exFAT above), the partition and the first cluster on the card's erase boundary, the
// cluster size by capacity. Pure: it reads nothing and writes nothing, it says which blocks to
// write with what and which stretches are to read as zeros. Everything outside them is left as it
// is: old file data in the cluster heap is unreachable once the FATs and the bitmap are clear.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "block/block_bytes.h"
#include "volume/block_runs.h"
#include "volume/result.h"
#include "volume/volume.h"

namespace mmcvol {

// Local time of the format, for the FAT label entry.
struct format_time {
    int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

struct format_request {
    std::uint64_t capacity_blocks = 0;
    // The card's own erase boundary in blocks (an SD card's allocation unit, an MMC's erase group);
    // 0 when the card states none. The boundary used is this or the one the capacity calls for,
    // whichever is larger.
    std::uint64_t erase_boundary_blocks = 0;
    // An SDHC or SDXC card: FAT32 up to 32 GiB whatever its size, as such cards ship.
    bool high_capacity = false;
    std::optional<volume_kind> kind;  // none: by capacity
    std::string label;                // UTF-8; empty for none
    std::uint32_t serial = 0;
    format_time time;
};

struct layout_block {
    std::uint64_t block = 0;
    std::array<std::uint8_t, BLOCK_BYTES> bytes{};
};

struct format_layout {
    volume_kind kind = volume_kind::fat32;
    std::uint64_t boundary_blocks = 0;  // what the partition and cluster 2 are aligned to
    std::uint64_t partition_first = 0;
    std::uint64_t partition_blocks = 0;
    std::uint8_t partition_type = 0;  // the MBR's type byte
    std::string label;                // UTF-8, as the volume keeps it (FAT: upper case)
    std::uint64_t cluster_block = 0;  // the card block of cluster 2
    std::uint32_t cluster_blocks = 0;
    std::uint32_t cluster_count = 0;
    // Blocks with something in them, ascending; and the stretches of zeros around them, ascending,
    // neither overlapping the other. Together they run from block 0 to the end of the new
    // volume's own structures.
    std::vector<layout_block> blocks;
    std::vector<block_run> zeros;
    std::uint64_t end_block() const;
};

// The boundary the capacity calls for alone, in blocks: 8 KiB on the smallest cards up to 4 MiB
// on those over 2 GiB and 16 to 64 MiB above 32 GiB.
std::uint64_t capacity_boundary_blocks(std::uint64_t capacity_blocks);

// The kind a card of this capacity gets when none is named.
volume_kind kind_for_capacity(std::uint64_t capacity_blocks, bool high_capacity);

// The layout, or why there is none: a label the kind cannot hold, a kind that cannot fill a card
// of this size (too many or too few clusters at any cluster size it allows), a card too small.
result<format_layout> lay_out_format(const format_request& request);

}  // namespace mmcvol
