// exFAT volumes: the boot sector's geometry checked, folders as entry sets checked by their set
// checksum, contiguous files read without the FAT, names matched through the volume's up-case
// table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "volume/block_cache.h"
#include "volume/volume.h"

namespace mmcvol {

// The exFAT volume whose boot sector (already read) is at first_block, inside block_count blocks.
result<std::unique_ptr<volume>> open_exfat(block_cache& cache, std::uint64_t first_block,
                                           std::uint64_t block_count, const std::uint8_t* boot);

// The checksum an entry set carries in its file entry: over all its entries, that field's two
// bytes left out.
std::uint16_t entry_set_checksum(const std::uint8_t* entries, std::size_t count);

// The checksum of an up-case table, kept in its entry in the root folder.
std::uint32_t upcase_table_checksum(const std::uint8_t* bytes, std::size_t length);

}  // namespace mmcvol
