// FAT12, FAT16 and FAT32 volumes: the boot sector's BPB checked against itself and the partition,
// the FAT type found by cluster count, folders with their long names.
#pragma once

#include <cstdint>
#include <memory>

#include "volume/block_cache.h"
#include "volume/volume.h"

namespace mmcvol {

// Whether a block is a FAT boot sector rather than a partition table: the jump instruction, the
// 0x55AA signature and BPB fields that each lie in their range.
bool looks_like_fat_boot_sector(const std::uint8_t* block);

// The FAT volume whose boot sector (already read) is at first_block, inside block_count blocks.
result<std::unique_ptr<volume>> open_fat(block_cache& cache, std::uint64_t first_block,
                                         std::uint64_t block_count, const std::uint8_t* boot);

// The checksum of an 8.3 name that its long name entries carry.
std::uint8_t short_name_checksum(const std::uint8_t* name11);

}  // namespace mmcvol
