// The blocks of a card worth saving first: its partition tables, every FAT and exFAT volume's
// own structures and folders, then the clusters those volumes have allocated. A partition whose
// file system is not read counts whole.
#pragma once

#include "volume/block_cache.h"
#include "volume/partitions.h"
#include "volume/volume.h"

namespace mmcvol {

// Metadata: the table's blocks and each volume's; data: every other block in use. Both ascending
// and disjoint; problems name the partition they come from.
used_blocks map_card_blocks(block_cache& cache, const partition_table& table);

}  // namespace mmcvol
