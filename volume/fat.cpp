/*
 * Opens a FAT12, FAT16 or FAT32 volume from its boot sector and then lists folders and maps used
 * blocks through one volume object. open_fat checks the geometry step by step, turns sector
 * numbers into blocks and hands the resulting layout to the volume, whose methods rely on those
 * checks. Listing and label lookup share one scan, which feeds folder blocks in 32-byte steps to a
 * parser. The parser carries long name state from entry to entry, so entries must arrive in disk
 * order and lost blocks must be announced to it. Mapping walks the FAT itself instead of the
 * folders.
 */
#include "volume/fat.h"

#include <algorithm>
#include <cstring>

#include "volume/bytes.h"
#include "volume/clusters.h"
#include "volume/names.h"
#include "volume/timestamps.h"

namespace mmcvol {

namespace {

// Boot sector fields (BPB).
constexpr int BPB_BYTES_PER_SECTOR = 11;
constexpr int BPB_SECTORS_PER_CLUSTER = 13;
constexpr int BPB_RESERVED_SECTORS = 14;
constexpr int BPB_FAT_COUNT = 16;
constexpr int BPB_ROOT_ENTRIES = 17;
constexpr int BPB_TOTAL_SECTORS_16 = 19;
constexpr int BPB_MEDIA = 21;
constexpr int BPB_FAT_SECTORS_16 = 22;
constexpr int BPB_TOTAL_SECTORS_32 = 32;
constexpr int BPB_FAT_SECTORS_32 = 36;  // FAT32 from here on
constexpr int BPB_EXT_FLAGS = 40;
constexpr int BPB_ROOT_CLUSTER = 44;
// Lies within the four bytes of the FAT32 layout's FAT size at 36, so open_fat reads one or the
// other according to the layout.
constexpr int BS16_SIGNATURE = 38;  // 0x29: serial number and label follow
constexpr int BS32_SIGNATURE = 66;
constexpr std::uint8_t EXTENDED_BOOT_SIGNATURE = 0x29;

// Folder entry fields.
constexpr int DIR_ATTRIBUTES = 11;
constexpr int DIR_CASE = 12;  // bit 3: base name in lower case, bit 4: extension
constexpr int DIR_CREATE_TIME = 14;
constexpr int DIR_CREATE_DATE = 16;
constexpr int DIR_CLUSTER_HIGH = 20;
constexpr int DIR_WRITE_TIME = 22;
constexpr int DIR_WRITE_DATE = 24;
constexpr int DIR_CLUSTER_LOW = 26;
constexpr int DIR_SIZE = 28;
constexpr std::uint8_t ATTR_VOLUME_LABEL = 0x08;
constexpr std::uint8_t ATTR_LONG_NAME = 0x0F;  // read-only, hidden, system and label at once
constexpr std::uint8_t ENTRY_END = 0x00;
constexpr std::uint8_t ENTRY_DELETED = 0xE5;
constexpr std::uint8_t ENTRY_E5_ESCAPE = 0x05;  // a first name byte 0xE5 is stored as 0x05
constexpr int ENTRY_BYTES = 32;

// Long name entries: 13 UTF-16 units each, at most 20 of them for 255 characters.
constexpr int LFN_ORDINAL_LAST = 0x40;
constexpr int LFN_UNITS = 13;
constexpr int LFN_MAX_ENTRIES = 20;
constexpr int LFN_CHECKSUM = 13;
// The units are not contiguous: the gaps at bytes 11 to 13 and 26 to 27 hold the attributes, a
// type byte, the checksum and the cluster field, where a short entry has fields of its own.
constexpr int lfn_unit_offsets[LFN_UNITS] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Below 4085 clusters a volume is FAT12, below 65525 FAT16, else FAT32.
constexpr std::uint32_t FAT12_MAX_CLUSTERS = 4084;
constexpr std::uint32_t FAT16_MAX_CLUSTERS = 65524;
// Clusters are numbered from 2, so this count makes the highest number 0x0FFFFFF6, just below the
// bad-cluster mark 0x0FFFFFF7.
constexpr std::uint32_t FAT32_MAX_CLUSTERS = 0x0FFFFFF5;
constexpr std::uint32_t MAX_CLUSTER_BYTES = 256 * 1024;

bool valid_sector_size(std::uint32_t bytes) {
    return bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096;
}

// Zero needs its own test because 0 & (0 - 1) is 0 too. For 8, 8 & 7 is 0; for 6, 6 & 5 leaves 4.
bool power_of_two(std::uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// Drops the space padding of fixed-width name fields. Leading and inner spaces stay, and a field
// of spaces alone becomes an empty string.
std::string trimmed(const std::string& text) {
    const std::size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

class fat_volume final : public cluster_volume {
  public:
    fat_volume(block_cache& cache, const heap_layout& layout, volume_kind kind,
               std::uint64_t reserved_blocks, block_run root_region, std::uint32_t root_cluster,
               std::string boot_label, std::uint32_t serial)
        : cluster_volume(cache, layout), kind_(kind), reserved_blocks_(reserved_blocks),
          root_region_(root_region), root_cluster_(root_cluster),
          boot_label_(std::move(boot_label)), serial_(serial) {}

    volume_kind kind() const override { return kind_; }

    // The root has no folder entry of its own on disk, so one is made up here. On FAT32 it is an
    // ordinary cluster chain; on FAT12 and FAT16 it is the fixed region between the FATs and the
    // first cluster, which has no cluster number.
    entry root() const override {
        entry folder;
        folder.name = "/";
        folder.folder = true;
        folder.attributes = ATTR_FOLDER;
        if (kind_ == volume_kind::fat32) {
            folder.data.first_cluster = root_cluster_;
        } else {
            folder.data.fixed_root = true;
        }
        return folder;
    }

    // The label entry in the root folder wins over the copy in the boot sector. The sink accepts
    // every entry so that the scan goes on until a label has been met, wherever it stands. A boot
    // label of "NO NAME" means unlabelled and yields an empty string.
    std::string label() override {
        std::string found;
        scan(root(), &found, [](entry&&) { return true; });
        if (found.empty() && boot_label_ != "NO NAME") {
            return boot_label_;
        }
        return found;
    }

    std::vector<std::string> list_each(const entry& folder, const entry_sink& take) override {
        return scan(folder, nullptr, take);
    }

    // A file can be asked for by its long or its short name, both compared under the volume's
    // folding rules.
    bool matches(const entry& found, const std::string& name) override {
        return rules_.same(found.name, name) ||
               (!found.short_name.empty() && rules_.same(found.short_name, name));
    }

    const upcase_table& name_folding() override { return rules_; }

    used_blocks map_blocks() override;

  protected:
    block_run fixed_root_region() const override { return root_region_; }
    std::uint64_t folder_max_bytes() const override { return FAT_FOLDER_MAX_BYTES; }
    std::uint32_t serial() const override { return serial_; }

  private:
    // Shared by label and list_each: entries go to take, the return value holds the problems met,
    // and label may be null when no label is wanted.
    std::vector<std::string> scan(const entry& folder, std::string* label, const entry_sink& take);

    volume_kind kind_;
    std::uint64_t reserved_blocks_;
    block_run root_region_;
    std::uint32_t root_cluster_;
    std::string boot_label_;
    std::uint32_t serial_;
    upcase_table rules_;
};

// Folder entries one at a time: long name entries gathered until the short entry they belong
// to, whose checksum they must carry.
class entry_parser {
  public:
    entry_parser(const fat_volume& volume, const cluster_heap& heap, const entry_sink& take,
                 std::string* label)
        : volume_(volume), heap_(heap), take_(take), label_(label) {}

    // False at the folder's end mark, or once take has said stop.
    bool feed(const std::uint8_t* bytes);

    // Entries missing (a block that could not be read): a long name in progress is lost.
    void gap() { pending_ = false; }

  private:
    void long_name_entry(const std::uint8_t* bytes);
    void short_entry(const std::uint8_t* bytes);

    // The parser keeps references to its arguments and does not own them, so the volume, heap and
    // sink must outlive it; scan creates it on the stack for one folder.
    const fat_volume& volume_;
    const cluster_heap& heap_;
    const entry_sink& take_;
    std::string* label_;
    bool stopped_ = false;

    bool pending_ = false;  // long name entries gathered
    bool broken_ = false;   // long name entries came out of order since the last short entry
    int entries_ = 0;       // the long name's entry count, from its last entry
    int expected_ = 0;      // the ordinal that comes next
    std::uint8_t checksum_ = 0;
    // Room for 20 entries of 13 units, 260 in all. The entries come last part first, so this fills
    // from the back of the name to its front.
    std::uint16_t units_[LFN_MAX_ENTRIES * LFN_UNITS] = {};
};

bool entry_parser::feed(const std::uint8_t* bytes) {
    if (bytes[0] == ENTRY_END) {
        return false;
    }
    // A deleted entry between long name entries and a short entry breaks their link, so the
    // gathered name is dropped, but the folder goes on.
    if (bytes[0] == ENTRY_DELETED) {
        pending_ = false;
        return true;
    }
    const std::uint8_t attributes = bytes[DIR_ATTRIBUTES];
    // This test must come before the label test: a long name entry has the label bit 0x08 set as
    // well and would be taken for a label. The mask ignores the top two attribute bits.
    if ((attributes & 0x3F) == ATTR_LONG_NAME) {
        long_name_entry(bytes);
        return true;
    }
    if ((attributes & ATTR_VOLUME_LABEL) != 0 && (attributes & ATTR_FOLDER) == 0) {
        // The first label found is kept; later ones are passed over. Label entries are not handed
        // to the sink.
        if (label_ != nullptr && label_->empty()) {
            *label_ = trimmed(oem_to_utf8(bytes, 11));
        }
        pending_ = false;
        return true;
    }
    short_entry(bytes);
    return !stopped_;
}

// Gathers one part of a long name. The part flagged 0x40 is stored first and gives the entry
// count: a first byte of 0x43 announces three entries, fills units 26 to 38 and makes 2 the next
// ordinal expected, then 1. A part that has the wrong ordinal or checksum ends the gathering, and
// the short name will be used.
void entry_parser::long_name_entry(const std::uint8_t* bytes) {
    const int ordinal = bytes[0] & 0x1F;
    if (bytes[0] & LFN_ORDINAL_LAST) {
        if (pending_) {
            broken_ = true;
        }
        pending_ = ordinal >= 1 && ordinal <= LFN_MAX_ENTRIES;
        if (!pending_) {
            broken_ = true;
            return;
        }
        entries_ = ordinal;
        checksum_ = bytes[LFN_CHECKSUM];
        // Clears what an earlier, perhaps longer, name left behind.
        std::fill(std::begin(units_), std::end(units_), 0xFFFF);
    } else if (!pending_ || ordinal != expected_ || bytes[LFN_CHECKSUM] != checksum_) {
        pending_ = false;
        broken_ = true;
        return;
    }
    for (int i = 0; i < LFN_UNITS; ++i) {
        units_[(ordinal - 1) * LFN_UNITS + i] = le16(bytes + lfn_unit_offsets[i]);
    }
    // Reaches 0 after the part with ordinal 1, which short_entry takes as the sign that the name
    // is complete.
    expected_ = ordinal - 1;
}

// Turns a short entry, with any long name gathered before it, into one entry for the sink. Damage
// is recorded in the entry's problem text and the entry is still delivered, so a damaged file
// stays visible in listings.
void entry_parser::short_entry(const std::uint8_t* bytes) {
    entry found;
    std::uint8_t base[8], extension[3];
    std::memcpy(base, bytes, 8);
    std::memcpy(extension, bytes + 8, 3);
    // Changes the copy only. The checksum below is defined over the name bytes as stored, with
    // 0x05 still in place and the letters in upper case.
    if (base[0] == ENTRY_E5_ESCAPE) {
        base[0] = ENTRY_DELETED;
    }
    const std::uint8_t case_flags = bytes[DIR_CASE];
    for (int i = 0; i < 8; ++i) {
        // Only A to Z are shifted, 0x41 to 0x61 for example; bytes of other characters depend on
        // the code page and are left alone.
        if ((case_flags & 0x08) && base[i] >= 'A' && base[i] <= 'Z') {
            base[i] = static_cast<std::uint8_t>(base[i] + 0x20);
        }
    }
    for (int i = 0; i < 3; ++i) {
        if ((case_flags & 0x10) && extension[i] >= 'A' && extension[i] <= 'Z') {
            extension[i] = static_cast<std::uint8_t>(extension[i] + 0x20);
        }
    }
    found.short_name = trimmed(oem_to_utf8(base, 8));
    const std::string ext = trimmed(oem_to_utf8(extension, 3));
    if (!ext.empty()) {
        found.short_name += "." + ext;
    }
    found.name = found.short_name;

    // A long name counts only if all its parts came, down to ordinal 1, and its checksum fits this
    // short name. Software that knows no long names can replace the short entry and leave the old
    // parts in front of it, which the checksum reveals.
    if (pending_ && expected_ == 0) {
        const std::uint8_t sum = short_name_checksum(bytes);
        if (sum == checksum_) {
            int length = 0;
            // A name that fills its last entry exactly has no terminating zero, so the entry count
            // must bound the search: 26 characters take two entries and leave no unit for the
            // zero.
            while (length < entries_ * LFN_UNITS && units_[length] != 0x0000) {
                ++length;
            }
            if (length > 0) {
                found.name = utf16_to_utf8(units_, static_cast<std::size_t>(length));
            }
        } else {
            found.problem = "its long name's checksum " + hex_text(checksum_, 2) +
                            " is not that of its short name (" + hex_text(sum, 2) +
                            "): the short name is shown";
        }
    } else if (pending_ || broken_) {
        found.problem = "its long name entries are incomplete or out of order: the short name "
                        "is shown";
    }
    // Reset for the next entry, so that one file's long name trouble is not reported for its
    // neighbour.
    pending_ = false;
    broken_ = false;

    found.attributes = bytes[DIR_ATTRIBUTES];
    found.folder = (found.attributes & ATTR_FOLDER) != 0;
    found.dot = found.folder && (found.short_name == "." || found.short_name == "..");
    found.modified = fat_timestamp(le16(bytes + DIR_WRITE_DATE), le16(bytes + DIR_WRITE_TIME));
    found.created = fat_timestamp(le16(bytes + DIR_CREATE_DATE), le16(bytes + DIR_CREATE_TIME));
    std::uint32_t cluster = le16(bytes + DIR_CLUSTER_LOW);
    // Only FAT32 has cluster numbers that need the upper half: high 0x0001 and low 0x0002 give
    // cluster 65538. On FAT12 and FAT16 these bytes are not part of the number and are ignored.
    if (volume_.kind() == volume_kind::fat32) {
        cluster |= static_cast<std::uint32_t>(le16(bytes + DIR_CLUSTER_HIGH)) << 16;
    }
    if (found.folder) {
        if (cluster == 0 && found.short_name == "..") {
            found.data = volume_.root().data;  // ".." of a folder in the root
        } else {
            found.data.first_cluster = cluster;
        }
    } else {
        // Taken for files only; a folder's length comes from its cluster chain.
        found.size = le32(bytes + DIR_SIZE);
        found.data.first_cluster = cluster;
        found.data.size = found.size;
        found.data.valid_size = found.size;
    }
    // The entry holds a single problem text, so a cluster problem replaces one about the long
    // name. Cluster 0 is legal for an empty file and for a dot entry, hence the separate cases
    // below.
    if (cluster != 0 && !heap_.valid_cluster(cluster)) {
        found.problem = "its first cluster " + std::to_string(cluster) + " is out of range (" +
                        heap_.cluster_range() + ")";
    } else if (cluster == 0 && found.folder && !found.dot) {
        found.problem = "it is a folder without clusters";
    } else if (cluster == 0 && found.size != 0) {
        found.problem = "its size is " + bytes_text(found.size) + " but it has no clusters";
    }
    // The sink's answer is remembered here and passed on by feed, which ends the scan.
    stopped_ = !take_(std::move(found));
}

std::vector<std::string> fat_volume::scan(const entry& folder, std::string* label,
                                          const entry_sink& take) {
    std::vector<std::string> problems;
    if (!folder.folder) {
        problems.push_back("not a folder");
        return problems;
    }
    // One parser serves the whole folder because a long name can start in one block and have its
    // short entry in the next.
    entry_parser parser(*this, heap_, take, label);
    read_folder_blocks(
        folder, FAT_FOLDER_MAX_BYTES,
        [&parser](const std::uint8_t* block) {
            for (std::uint32_t at = 0; at < BLOCK_BYTES; at += ENTRY_BYTES) {
                if (!parser.feed(block + at)) {
                    return false;
                }
            }
            return true;
        },
        [&parser] { parser.gap(); }, problems);
    return problems;
}

// Sorts the volume's blocks into metadata and allocated data. Reserved sectors, FATs, the fixed
// root and folder blocks are metadata; data comes from the FAT, so clusters that are allocated but
// belong to no file are included too.
used_blocks fat_volume::map_blocks() {
    used_blocks used;
    const heap_layout& layout = heap_.layout();
    add_volume_run(used.metadata, 0, reserved_blocks_);
    add_volume_run(used.metadata, layout.fat_block,
                   static_cast<std::uint64_t>(layout.fat_copies) * layout.fat_blocks);
    add_volume_run(used.metadata, root_region_.first, root_region_.count);
    add_folder_blocks(used.metadata, used.problems);

    // Every cluster whose FAT entry is not free is allocated; a bad one holds nothing to save.
    // 96 blocks hold a whole number of entries of every FAT width.
    constexpr std::uint64_t CHUNK_BLOCKS = 96;
    // One chunk of the FAT at a time, so memory use does not grow with the volume.
    std::vector<std::uint8_t> buffer(CHUNK_BLOCKS * BLOCK_BYTES);
    const int bits = layout.entry_bits;
    // FAT32 entries are described as 28 bits, the part that counts, but each takes 32 bits on
    // disk, and positions need the stored width.
    const std::uint64_t entry_bits = bits == 28 ? 32 : static_cast<std::uint64_t>(bits);
    const std::uint64_t entries_per_chunk = CHUNK_BLOCKS * BLOCK_BYTES * 8 / entry_bits;
    const std::uint64_t last = heap_.last_cluster();
    std::vector<block_run> data;
    for (std::uint64_t chunk_first = 0; chunk_first <= last; chunk_first += entries_per_chunk) {
        // Exact, with no remainder, since each chunk starts on a block boundary of the FAT.
        const std::uint64_t chunk_block = chunk_first * entry_bits / 8 / BLOCK_BYTES;
        // The last chunk may be shorter. The subtraction cannot wrap because open_fat has made
        // sure that the FAT holds an entry for the last cluster.
        const std::uint64_t blocks = std::min(CHUNK_BLOCKS, layout.fat_blocks - chunk_block);
        bool read = false;
        // Starts at the active FAT and goes on to the other copies only if a read fails: with FAT
        // 1 of 2 active, the order is 1, then 0.
        for (std::uint32_t k = 0; k < layout.fat_copies && !read; ++k) {
            const std::uint32_t copy = (layout.active_fat + k) % layout.fat_copies;
            read = heap_
                       .read(layout.fat_block + copy * layout.fat_blocks + chunk_block, blocks,
                             buffer.data(), false)
                       .empty();
        }
        const std::uint64_t end = std::min(last + 1, chunk_first + entries_per_chunk);
        if (!read) {
            used.problems.push_back("FAT blocks for clusters " + std::to_string(chunk_first) +
                                    " to " + std::to_string(end - 1) +
                                    " could not be read in any copy: all counted as allocated");
        }
        // Entries 0 and 1 of the FAT describe no cluster, so the first chunk starts at 2.
        for (std::uint64_t cluster = std::max<std::uint64_t>(chunk_first, 2); cluster < end;
             ++cluster) {
            // Stays true when no copy of this part of the FAT could be read: counting a free
            // cluster as used costs space, while the reverse would lose data.
            bool allocated = true;
            if (read) {
                const std::uint64_t index = cluster - chunk_first;
                std::uint32_t value = 0;
                if (bits == 12) {
                    // Two 12-bit entries share three bytes. Cluster 4 starts at byte 6 and uses
                    // the low 12 bits of the word there; cluster 5 starts at byte 7 and uses the
                    // high 12. Chunks begin at an even cluster, so the cluster's parity is also
                    // that of its index.
                    const std::uint16_t word = le16(buffer.data() + index * 3 / 2);
                    value = (cluster & 1) ? word >> 4 : word & 0x0FFF;
                    allocated = value != 0 && value != 0xFF7;
                } else if (bits == 16) {
                    value = le16(buffer.data() + index * 2);
                    allocated = value != 0 && value != 0xFFF7;
                } else {
                    // The top four bits are reserved and may hold anything, so they must not make
                    // a free entry look used.
                    value = le32(buffer.data() + index * 4) & 0x0FFFFFFF;
                    allocated = value != 0 && value != 0x0FFFFFF7;
                }
            }
            if (allocated) {
                // The cluster's block is relative to the volume; first_block makes it a block of
                // the whole device.
                append_run(data,
                           layout.first_block +
                               heap_.cluster_block(static_cast<std::uint32_t>(cluster)),
                           layout.cluster_blocks);
            }
        }
    }
    normalize_runs(used.metadata);
    normalize_runs(data);
    // Clusters of folders are allocated in the FAT and are already listed as metadata; subtracting
    // them keeps a block from appearing in both lists.
    used.data = subtract_runs(data, used.metadata);
    return used;
}

}  // namespace

// Rotates the sum right by one bit and adds the next byte, modulo 256. For a name starting "AB",
// 0x41 rotates to 0xA0 and adding 0x42 gives 0xE2. The name must be 11 bytes, padded and without a
// dot, as stored in the entry.
std::uint8_t short_name_checksum(const std::uint8_t* name11) {
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) {
        sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    }
    return sum;
}

// A quick plausibility test on one block, without messages or geometry arithmetic. It also wants a
// jump instruction and a valid media byte, which open_fat does not ask for, so a sector refused
// here may still open there.
bool looks_like_fat_boot_sector(const std::uint8_t* block) {
    const bool jump = block[0] == 0xEB || block[0] == 0xE9;
    const std::uint32_t sectors_per_cluster = block[BPB_SECTORS_PER_CLUSTER];
    const std::uint8_t media = block[BPB_MEDIA];
    const bool total =
        le16(block + BPB_TOTAL_SECTORS_16) != 0 || le32(block + BPB_TOTAL_SECTORS_32) != 0;
    const bool fat_size =
        le16(block + BPB_FAT_SECTORS_16) != 0 || le32(block + BPB_FAT_SECTORS_32) != 0;
    return jump && block[510] == 0x55 && block[511] == 0xAA &&
           valid_sector_size(le16(block + BPB_BYTES_PER_SECTOR)) &&
           power_of_two(sectors_per_cluster) && le16(block + BPB_RESERVED_SECTORS) != 0 &&
           block[BPB_FAT_COUNT] != 0 && (media == 0xF0 || media >= 0xF8) && total && fat_size;
}

// The order of the checks matters: each value is validated before it is used as a divisor or
// subtracted. A refusal names the field and the value found. boot must hold the sector already
// read, and first_block is where the volume begins on the device.
result<std::unique_ptr<volume>> open_fat(block_cache& cache, std::uint64_t first_block,
                                         std::uint64_t block_count, const std::uint8_t* boot) {
    using opened = result<std::unique_ptr<volume>>;
    const auto lie = [](const std::string& what) {
        return opened::failure("boot sector: " + what);
    };
    if (boot[510] != 0x55 || boot[511] != 0xAA) {
        return opened::failure("no FAT or exFAT boot sector: its signature 0x55AA is missing");
    }
    const std::uint32_t sector_bytes = le16(boot + BPB_BYTES_PER_SECTOR);
    if (!valid_sector_size(sector_bytes)) {
        return lie(std::to_string(sector_bytes) +
                   " bytes per sector (512, 1024, 2048 or 4096 are valid)");
    }
    // The boot sector counts in its own sectors, while the layout counts in cache blocks. Every
    // sector number below is multiplied by this before it goes into the layout.
    const std::uint32_t sector_blocks = sector_bytes / BLOCK_BYTES;
    const std::uint32_t cluster_sectors = boot[BPB_SECTORS_PER_CLUSTER];
    if (!power_of_two(cluster_sectors)) {
        return lie(std::to_string(cluster_sectors) +
                   " sectors per cluster (a power of two from 1 to 128 is valid)");
    }
    // At most 128 sectors of 4096 bytes, 512 KiB, can reach this line, so the product fits 32
    // bits.
    if (cluster_sectors * sector_bytes > MAX_CLUSTER_BYTES) {
        return lie("clusters of " + bytes_text(cluster_sectors * sector_bytes) +
                   ", more than 256 KiB");
    }
    const std::uint64_t reserved = le16(boot + BPB_RESERVED_SECTORS);
    if (reserved == 0) {
        return lie("no reserved sectors, though the boot sector is one");
    }
    const std::uint32_t fats = boot[BPB_FAT_COUNT];
    if (fats == 0) {
        return lie("no FAT");
    }
    const std::uint32_t root_entries = le16(boot + BPB_ROOT_ENTRIES);
    const std::uint16_t total16 = le16(boot + BPB_TOTAL_SECTORS_16);
    // The 16-bit total is used when it is set; zero there means that the count is in the 32-bit
    // field.
    const std::uint64_t total = total16 != 0 ? total16 : le32(boot + BPB_TOTAL_SECTORS_32);
    const std::uint16_t fat_sectors16 = le16(boot + BPB_FAT_SECTORS_16);
    const bool fat32_layout = fat_sectors16 == 0;
    const std::uint64_t fat_sectors =
        fat32_layout ? le32(boot + BPB_FAT_SECTORS_32) : fat_sectors16;
    if (total == 0) {
        return lie("a volume of 0 sectors");
    }
    if (fat_sectors == 0) {
        return lie("FATs of 0 sectors");
    }

    // Rounded up to whole sectors: 224 entries take 7168 bytes, 14 sectors of 512. It is 0 when
    // there are no root entries, as on FAT32.
    const std::uint64_t root_sectors = (root_entries * 32ull + sector_bytes - 1) / sector_bytes;
    const std::uint64_t data_sector = reserved + fats * fat_sectors + root_sectors;
    // Must come before the subtraction below, which is unsigned and would wrap to a huge cluster
    // count.
    if (data_sector >= total) {
        return lie("its reserved sectors, FATs and root folder take " +
                   std::to_string(data_sector) + " of its " + std::to_string(total) +
                   " sectors, leaving no room for data");
    }
    // Sectors left over after the last whole cluster are unused. A floppy of 2880 sectors with 1
    // reserved, two FATs of 9 and 14 for the root starts its data at sector 33 and has 2847
    // clusters of one sector, which makes it FAT12.
    const std::uint64_t clusters = (total - data_sector) / cluster_sectors;
    if (clusters == 0) {
        return lie("no room for a single cluster");
    }
    if (clusters > FAT32_MAX_CLUSTERS) {
        return lie(clusters_text(clusters) + ", more than FAT32 can number");
    }
    // The cluster count alone decides the kind. The layout of the boot sector is then required to
    // agree, since a mismatch would have the FAT entries read at the wrong width.
    const volume_kind kind = clusters <= FAT12_MAX_CLUSTERS   ? volume_kind::fat12
                             : clusters <= FAT16_MAX_CLUSTERS ? volume_kind::fat16
                                                              : volume_kind::fat32;
    if (fat32_layout && kind != volume_kind::fat32) {
        return lie("the FAT32 layout (no 16-bit FAT size), but " + clusters_text(clusters) +
                   " make it " + volume_kind_name(kind));
    }
    if (!fat32_layout && kind == volume_kind::fat32) {
        return lie(clusters_text(clusters) + " make it FAT32, but it has the FAT12/16 layout");
    }
    if (kind != volume_kind::fat32 && root_entries == 0) {
        return lie(std::string(volume_kind_name(kind)) + " without room for root folder entries");
    }
    if (kind == volume_kind::fat32 && root_entries != 0) {
        return lie("FAT32 with room for " + std::to_string(root_entries) +
                   " root folder entries, where FAT32 has none");
    }
    const int bits = kind == volume_kind::fat12 ? 12 : kind == volume_kind::fat16 ? 16 : 32;
    // Rounded down, as a partial entry is no use: 9 sectors of 512 bytes hold 3072 entries of 12
    // bits. The two extra entries required below are the ones numbered 0 and 1.
    const std::uint64_t fat_entries = fat_sectors * sector_bytes * 8 / bits;
    if (fat_entries < clusters + 2) {
        return lie("FATs of " + count_text(fat_sectors, "sector") + " hold " +
                   std::to_string(fat_entries) + " entries, fewer than the " +
                   std::to_string(clusters + 2) + " its " + clusters_text(clusters) + " need");
    }

    heap_layout layout;
    layout.first_block = first_block;
    layout.block_count = total * sector_blocks;
    // A volume longer than its place is read as far as its place goes.
    layout.present_blocks = std::min(layout.block_count, block_count);
    layout.fat_block = reserved * sector_blocks;
    layout.fat_blocks = fat_sectors * sector_blocks;
    layout.fat_copies = fats;
    // 28 marks the bits that carry a cluster number; map_blocks turns it back into the stored 32.
    layout.entry_bits = kind == volume_kind::fat32 ? 28 : bits;
    layout.data_block = data_sector * sector_blocks;
    layout.cluster_blocks = cluster_sectors * sector_blocks;
    layout.cluster_count = static_cast<std::uint32_t>(clusters);

    std::uint32_t root_cluster = 0;
    std::uint32_t serial = 0;
    std::string boot_label;
    int signature = BS16_SIGNATURE;
    if (kind == volume_kind::fat32) {
        signature = BS32_SIGNATURE;
        root_cluster = le32(boot + BPB_ROOT_CLUSTER);
        // The test for less than 2 comes first because the unsigned subtraction after it would
        // wrap for 0 and 1.
        if (root_cluster < 2 || root_cluster - 2 >= clusters) {
            return lie("its root folder's cluster " + std::to_string(root_cluster) +
                       " is out of range (clusters are 2 to " + std::to_string(clusters + 1) + ")");
        }
        // Bit 7: the FATs are not mirrored; bits 0-3 name the one in use.
        const std::uint16_t flags = le16(boot + BPB_EXT_FLAGS);
        if (flags & 0x80) {
            layout.active_fat = flags & 0x0F;
            if (layout.active_fat >= fats) {
                return lie("FAT " + std::to_string(layout.active_fat) + " named active of " +
                           std::to_string(fats));
            }
        }
    }
    // Without this mark the bytes that follow are not a serial number and label, so the serial
    // stays 0 and the label empty.
    if (boot[signature] == EXTENDED_BOOT_SIGNATURE) {
        serial = le32(boot + signature + 1);
        boot_label = trimmed(oem_to_utf8(boot + signature + 5, 11));
    }
    // The root folder region follows the last FAT directly. Its count is 0 on FAT32, so map_blocks
    // can add it for every kind.
    const block_run root_region{(reserved + fats * fat_sectors) * sector_blocks,
                                root_sectors * sector_blocks};
    return std::unique_ptr<volume>(
        std::make_unique<fat_volume>(cache, layout, kind, reserved * sector_blocks, root_region,
                                     root_cluster, std::move(boot_label), serial));
}

}  // namespace mmcvol
