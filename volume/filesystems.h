// What a partition holds, told by the signatures in its first blocks: FAT and exFAT opened and
// their labels read, others (NTFS, ext2/3/4 and more) named only.
#pragma once

#include <cstdint>
#include <string>

#include "volume/block_cache.h"

namespace mmcvol {

enum class filesystem_kind : std::uint8_t {
    unknown,
    fat12,
    fat16,
    fat32,
    exfat,
    ntfs,
    ext2,
    ext3,
    ext4,
    xfs,
    f2fs,
    hfs_plus,
    swap,
    luks,
    bitlocker,
    squashfs,
};

struct filesystem_probe {
    filesystem_kind kind = filesystem_kind::unknown;
    std::string name;  // "FAT32", "ext4", "Linux swap"; empty when nothing is known
    std::string label;
    bool readable = false;  // a FAT or exFAT volume that opened
    std::string problem;    // why its blocks could not be read or its FAT or exFAT not opened
};

// Reads the first block of the count blocks from first (and the next seven when it is no FAT,
// exFAT or NTFS boot sector).
filesystem_probe probe_filesystem(block_cache& cache, std::uint64_t first, std::uint64_t count);

// Whether a block is the boot sector of a volume that has no partition table around it.
bool is_boot_sector(const std::uint8_t* block);

}  // namespace mmcvol
