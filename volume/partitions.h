// The card's partition table: MBR with its extended partition's logical ones, or GPT checked by
// its CRC32s with the backup at the card's end standing in for a damaged primary; or none, when
// block 0 is itself a volume's boot sector.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "volume/block_cache.h"
#include "volume/block_runs.h"
#include "volume/filesystems.h"

namespace mmcvol {

enum class table_kind : std::uint8_t {
    none,  // block 0 is a boot sector: the whole card is one volume
    mbr,
    gpt,
    unknown,  // block 0 holds neither a table nor a boot sector, or the GPT is lost
};

struct partition {
    // MBR: 1 to 4 for the primary entries, 5 on for logical partitions in the order of their
    // chain; GPT: the entry's index + 1; 0 for the whole card of a card without a table.
    int number = 0;
    std::uint64_t first_block = 0;
    std::uint64_t block_count = 0;
    bool extended = false;  // an MBR extended partition, holding the logical ones
    bool logical = false;
    std::uint8_t mbr_type = 0;
    std::string type_guid;  // GPT, as "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
    std::string type_name;  // the MBR id's or the GPT type's usual name; empty when unknown
    std::string gpt_name;   // the name the GPT gives the partition
    std::string unique_guid;
    filesystem_probe filesystem;  // not probed for extended partitions
    std::string problem;          // what is wrong with this entry
};

struct partition_table {
    table_kind kind = table_kind::unknown;
    std::uint64_t card_blocks = 0;
    std::vector<partition> partitions;
    std::vector<std::string> problems;  // what is wrong with the table as a whole
    // Block 0 all 0x00 or all 0xFF bytes, as a card fresh from the factory or erased reads: no
    // table and no volume, and nothing damaged either.
    std::optional<std::uint8_t> blank;
    bool backup_gpt_used = false;
    std::vector<block_run> table_blocks;  // MBR, EBRs, GPT headers and entry arrays read
};

// Reads the table and probes the file system of every partition.
partition_table read_partition_table(block_cache& cache);

// The partition that `N:` names (number > 0), or without a number the first that holds a FAT or
// exFAT volume (the whole card when there is no table); null with the reason in error.
const partition* choose_partition(const partition_table& table, int number, std::string& error);

// For a table whose block 0 is blank: "the card is blank: block 0 is all zeros (0x00), ...".
std::string blank_words(const partition_table& table);

// The usual name of an MBR partition type id, empty when unknown.
std::string mbr_type_name(std::uint8_t type);

// The usual name of a GPT partition type, from its GUID as text; empty when unknown.
std::string gpt_type_name(const std::string& guid);

// A GUID as stored (the first three fields little-endian) in its usual text form, upper case.
std::string guid_text(const std::uint8_t* bytes);

}  // namespace mmcvol
