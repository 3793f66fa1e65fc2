// A FAT12, FAT16, FAT32 or exFAT volume, read only: its folders, its files' contents and the
// blocks it uses. Everything read from the volume is outside input: a fault is reported in words
// naming the structure, and every chain and count is bounded by what the volume can hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "volume/block_cache.h"
#include "volume/block_runs.h"
#include "volume/names.h"
#include "volume/result.h"

namespace mmcvol {

enum class volume_kind : std::uint8_t { fat12, fat16, fat32, exfat };

// "FAT12", "FAT16", "FAT32", "exFAT".
const char* volume_kind_name(volume_kind kind);

// A date and time as the volume stores it: local time of the machine that wrote it. The fields
// are as stored even when they make no date (valid false), as an entry that never had one holds
// 1980-00-00 00:00.
struct timestamp {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool valid = false;
    // exFAT only: how far that local time was from UTC, when the writer said so.
    bool utc_offset_known = false;
    int utc_offset_minutes = 0;
};

// "YYYY-MM-DD HH:MM".
std::string format_timestamp(const timestamp& time);

// Where an entry's bytes lie on the volume.
struct extent {
    std::uint32_t first_cluster = 0;  // 0: no clusters
    std::uint64_t size = 0;           // bytes the entry holds; a FAT folder's is unknown, 0
    std::uint64_t valid_size = 0;     // exFAT: bytes written; past them up to size reads zeros
    bool contiguous = false;          // exFAT's NoFatChain: clusters in a row, no FAT chain
    bool fixed_root = false;          // the FAT12/16 root folder, a region of its own
};

// Entry attributes.
constexpr std::uint16_t ATTR_READ_ONLY = 0x01;
constexpr std::uint16_t ATTR_HIDDEN = 0x02;
constexpr std::uint16_t ATTR_SYSTEM = 0x04;
constexpr std::uint16_t ATTR_FOLDER = 0x10;
constexpr std::uint16_t ATTR_ARCHIVE = 0x20;

struct entry {
    std::string name;        // the long name as UTF-8; the short name when there is no good one
    std::string short_name;  // FAT: the 8.3 name as "NAME.EXT", in its stored case; exFAT: empty
    bool folder = false;
    bool dot = false;  // FAT's "." and ".." entries, which name folders already known
    std::uint16_t attributes = 0;
    std::uint64_t size = 0;  // bytes; 0 for folders
    timestamp modified, created;
    extent data;
    std::string problem;  // a fault of this entry alone, as a long name whose checksum is wrong
};

// Takes the next entry of a folder; false stops the listing.
using entry_sink = std::function<bool(entry&& found)>;

// The most entries list gathers: more than FAT allows (65,536) in any folder.
constexpr std::size_t MAX_LISTED_ENTRIES = 100000;

struct folder_listing {
    std::vector<entry> entries;         // in the folder's own order
    std::vector<std::string> problems;  // faults of the folder: its chain, unreadable blocks,
                                        // entry sets cut short or failing their checksum
};

// A byte range of a file given as zeros because its blocks could not be read: neighbouring blocks
// that failed for one reason are one range.
struct file_damage {
    std::uint64_t offset, length;
    std::string reason;         // the blocks and why: "block 1557: ...", "blocks 1557 to 1600: ..."
    std::uint64_t first_block;  // on the card
    std::uint64_t block_count;
    std::string why;  // the reason without its blocks
};

struct file_read_report {
    std::uint64_t bytes = 0;         // bytes given to the sink, zeros included
    std::vector<file_damage> zeros;  // ascending
    std::string problem;             // a fault of the chain or the size: the file ends early
    bool stopped = false;            // the sink asked to stop
};

// Takes the next bytes of a file, at offset; returns false to stop.
using file_sink =
    std::function<bool(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count)>;

// The blocks a volume uses, in card blocks: its own structures (boot region, FATs, allocation
// bitmap, up-case table, fixed root folder, every folder) and, apart from them, every other
// allocated cluster.
struct used_blocks {
    std::vector<block_run> metadata;
    std::vector<block_run> data;
    std::vector<std::string> problems;
};

struct volume_geometry {
    std::uint64_t first_block = 0;    // on the card
    std::uint64_t block_count = 0;    // the volume's, as its boot sector says
    std::uint64_t cluster_block = 0;  // the card block where cluster 2 starts
    std::uint32_t cluster_bytes = 0;
    std::uint32_t cluster_count = 0;  // clusters 2 to cluster_count + 1
    std::uint32_t serial = 0;
};

class volume {
  public:
    virtual ~volume() = default;
    volume() = default;
    volume(const volume&) = delete;
    volume& operator=(const volume&) = delete;

    virtual volume_kind kind() const = 0;
    virtual volume_geometry geometry() const = 0;
    // The volume label: exFAT's label entry, FAT's label entry in the root folder or else the
    // boot sector's. Empty when there is none. Reads the root folder's first blocks.
    virtual std::string label() = 0;

    // The root folder, as an entry to list.
    virtual entry root() const = 0;

    // The entries of a folder, each given to take as it is read, so that memory stays the same
    // whatever the folder's size; take returns false to stop the listing there. Only the blocks up
    // to its end mark (or the entry take stopped at) are read, and the FAT blocks of the clusters
    // they lie in. Returns the faults of the folder.
    virtual std::vector<std::string> list_each(const entry& folder, const entry_sink& take) = 0;

    // The same gathered, up to MAX_LISTED_ENTRIES; a folder that holds more is cut short there,
    // which its problems say.
    folder_listing list(const entry& folder);

    // Whether a name typed by the operator names this entry: the long or short name, without
    // regard to case as the file system compares them.
    virtual bool matches(const entry& found, const std::string& name) = 0;

    // The same for a pattern of '*' and '?' (is_pattern), its long or short name fitting it.
    bool fits(const entry& found, const std::string& pattern);

    // The case folding names are matched with: exFAT's up-case table, loaded on first use, or
    // the built-in rules.
    virtual const upcase_table& name_folding() = 0;

    // A file's bytes in order, read as runs of contiguous clusters, the FAT read only where the
    // chain needs it. Blocks that cannot be read are given as zeros and named in the report; a
    // chain that breaks off or is shorter than the size ends the file there, named as its problem.
    virtual file_read_report read_file(const entry& file, const file_sink& sink) = 0;

    // The card blocks of the clusters an entry's chain holds (a file's or a folder's), in order,
    // without reading them; the FAT12/16 root folder's region. Error when its chain is broken.
    virtual result<std::vector<block_run>> blocks_of(const entry& found) = 0;

    // Every block the volume uses, for an image that takes files first. Reads the whole FAT or
    // allocation bitmap and every folder.
    virtual used_blocks map_blocks() = 0;

    // Faults of the volume met so far that belong to no listing or file, as an exFAT up-case
    // table that cannot be used (names are then matched by the built-in rules).
    virtual std::vector<std::string> problems() const { return {}; }
};

// Opens the FAT or exFAT volume whose boot sector is at first_block, in a partition (or a card)
// of block_count blocks, which its geometry must fit. The cache must outlive the volume.
result<std::unique_ptr<volume>> open_volume(block_cache& cache, std::uint64_t first_block,
                                            std::uint64_t block_count);

}  // namespace mmcvol
