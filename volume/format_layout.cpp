#include "volume/format_layout.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "volume/exfat.h"
#include "volume/names.h"

namespace mmcvol {

namespace {

constexpr std::uint64_t MIB_BLOCKS = 1024 * 1024 / BLOCK_BYTES;
constexpr std::uint64_t GIB_BLOCKS = 1024 * MIB_BLOCKS;

// Cluster size and boundary by capacity, in blocks: the sizes memory cards are formatted with as
// they ship, the boundary their flash erases by.
struct capacity_row {
    std::uint64_t up_to;  // capacity in blocks, inclusive
    std::uint32_t cluster;
    std::uint64_t boundary;
};
constexpr capacity_row CAPACITY_ROWS[] = {
    {8 * MIB_BLOCKS, 16, 16},       {64 * MIB_BLOCKS, 32, 32},      {256 * MIB_BLOCKS, 32, 64},
    {1 * GIB_BLOCKS, 32, 128},      {2 * GIB_BLOCKS, 64, 128},      {32 * GIB_BLOCKS, 64, 8192},
    {128 * GIB_BLOCKS, 256, 32768}, {512 * GIB_BLOCKS, 512, 65536}, {UINT64_MAX, 1024, 131072},
};

const capacity_row& row_for(std::uint64_t capacity) {
    for (const capacity_row& row : CAPACITY_ROWS) {
        if (capacity <= row.up_to) {
            return row;
        }
    }
    return CAPACITY_ROWS[sizeof CAPACITY_ROWS / sizeof CAPACITY_ROWS[0] - 1];
}

// The cluster counts each FAT kind is defined for: a reader tells the kinds apart by the count.
constexpr std::uint64_t FAT12_MOST_CLUSTERS = 4084;
constexpr std::uint64_t FAT16_MOST_CLUSTERS = 65524;
constexpr std::uint64_t FAT32_MOST_CLUSTERS = 0x0FFFFFF5 - 2;
constexpr std::uint64_t EXFAT_MOST_CLUSTERS = 0xFFFFFFF5 - 2;
// FAT clusters are at most 64 KiB, exFAT's 32 MiB.
constexpr std::uint32_t FAT_MOST_CLUSTER_BLOCKS = 128;
constexpr std::uint32_t EXFAT_MOST_CLUSTER_BLOCKS = 65536;
// The MBR's sector count and start are 32 bits.
constexpr std::uint64_t MBR_MOST_BLOCKS = 0xFFFFFFFF;

constexpr std::uint32_t FAT_ROOT_ENTRIES = 512;  // FAT12/16: a root folder of 32 blocks
constexpr std::uint32_t DIR_ENTRY_BYTES = 32;
constexpr std::uint32_t FAT32_RESERVED_LEAST = 32;
constexpr std::uint32_t FAT32_FSINFO_BLOCK = 1;
constexpr std::uint32_t FAT32_BACKUP_BOOT_BLOCK = 6;
constexpr std::uint32_t MOST_RESERVED = 0xFFFF;  // BPB_RsvdSecCnt is 16 bits
constexpr std::uint8_t MEDIA_FIXED = 0xF8;
constexpr std::uint8_t ATTR_VOLUME_ID = 0x08;
constexpr std::size_t LABEL_UNITS = 11;

// exFAT's boot region: the boot sector, 8 extended boot sectors, OEM parameters, a reserved
// sector and the checksum sector; then its backup; the FAT no earlier.
constexpr std::uint64_t EXFAT_BOOT_REGION = 12;
constexpr std::uint64_t EXFAT_CHECKSUM_SECTOR = 11;
constexpr std::uint64_t EXFAT_LEAST_VOLUME = 2048;  // 1 MiB
constexpr std::uint8_t EXFAT_LABEL_ENTRY = 0x83;
constexpr std::uint8_t EXFAT_BITMAP_ENTRY = 0x81;
constexpr std::uint8_t EXFAT_UPCASE_ENTRY = 0x82;

// MBR partition types.
constexpr std::uint8_t TYPE_FAT12 = 0x01;
constexpr std::uint8_t TYPE_FAT16_SMALL = 0x04;  // fewer than 65,536 sectors
constexpr std::uint8_t TYPE_FAT16 = 0x06;
constexpr std::uint8_t TYPE_FAT32_CHS = 0x0B;
constexpr std::uint8_t TYPE_FAT32_LBA = 0x0C;
constexpr std::uint8_t TYPE_EXFAT = 0x07;
// 1024 cylinders of 255 heads of 63 sectors: past this a partition is found by LBA only.
constexpr std::uint64_t CHS_LIMIT = 1024ULL * 255 * 63;

std::uint64_t align_up(std::uint64_t value, std::uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

std::uint64_t divide_up(std::uint64_t value, std::uint64_t by) {
    return (value + by - 1) / by;
}

void put16(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(std::uint8_t* at, std::uint64_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void put64(std::uint8_t* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::string size_words(std::uint64_t blocks) {
    const std::uint64_t mib = blocks / MIB_BLOCKS;
    if (mib == 0) {
        return std::to_string(blocks * BLOCK_BYTES / 1024) + " KiB";
    }
    return mib >= 1024 ? std::to_string(mib / 1024) + " GiB" : std::to_string(mib) + " MiB";
}

// Heads and sectors a track for the MBR's CHS fields, by capacity, as cards are shipped with.
struct chs_shape {
    std::uint32_t heads, sectors;
};
chs_shape shape_for(std::uint64_t capacity) {
    struct row {
        std::uint64_t up_to;
        chs_shape shape;
    };
    static constexpr row ROWS[] = {
        {2 * MIB_BLOCKS, {2, 16}},      {16 * MIB_BLOCKS, {2, 32}},
        {32 * MIB_BLOCKS, {4, 32}},     {128 * MIB_BLOCKS, {8, 32}},
        {256 * MIB_BLOCKS, {16, 32}},   {504 * MIB_BLOCKS, {16, 63}},
        {1008 * MIB_BLOCKS, {32, 63}},  {2016 * MIB_BLOCKS, {64, 63}},
        {4032 * MIB_BLOCKS, {128, 63}},
    };
    for (const row& r : ROWS) {
        if (capacity <= r.up_to) {
            return r.shape;
        }
    }
    return {255, 63};
}

void put_chs(std::uint8_t* at, std::uint64_t lba, chs_shape shape) {
    std::uint64_t cylinder = lba / (shape.heads * shape.sectors);
    std::uint64_t head = lba / shape.sectors % shape.heads;
    std::uint64_t sector = lba % shape.sectors + 1;
    if (cylinder > 1023) {
        cylinder = 1023;
        head = 254;
        sector = 63;
    }
    at[0] = static_cast<std::uint8_t>(head);
    at[1] = static_cast<std::uint8_t>(sector | ((cylinder >> 8) << 6));
    at[2] = static_cast<std::uint8_t>(cylinder);
}

// The blocks being made, by number.
class block_map {
  public:
    std::uint8_t* at(std::uint64_t block) { return blocks_[block].data(); }
    void into(format_layout& layout, std::uint64_t end) {
        std::uint64_t next = 0;
        for (auto& [number, bytes] : blocks_) {
            if (number > next) {
                layout.zeros.push_back({next, number - next});
            }
            layout_block b;
            b.block = number;
            b.bytes = bytes;
            layout.blocks.push_back(b);
            next = number + 1;
        }
        if (end > next) {
            layout.zeros.push_back({next, end - next});
        }
    }

  private:
    std::map<std::uint64_t, std::array<std::uint8_t, BLOCK_BYTES>> blocks_;
};

// The label as FAT keeps it: 11 bytes, upper case, spaces after; "NO NAME" for none. Only
// printable ASCII: other characters would be stored in a code page the reader may not share.
result<std::array<std::uint8_t, LABEL_UNITS>> fat_label(const std::string& label) {
    std::array<std::uint8_t, LABEL_UNITS> out;
    out.fill(' ');
    if (label.empty()) {
        std::memcpy(out.data(), "NO NAME", 7);
        return out;
    }
    if (label.size() > LABEL_UNITS) {
        return result<std::array<std::uint8_t, LABEL_UNITS>>::failure(
            "a FAT label holds at most 11 characters; \"" + label + "\" has " +
            std::to_string(utf8_to_utf16(label).size()));
    }
    if (label[0] == ' ') {
        return result<std::array<std::uint8_t, LABEL_UNITS>>::failure(
            "a FAT label cannot begin with a blank");
    }
    for (std::size_t i = 0; i < label.size(); ++i) {
        const auto c = static_cast<unsigned char>(label[i]);
        if (c < 0x20 || c > 0x7E || std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr) {
            return result<std::array<std::uint8_t, LABEL_UNITS>>::failure(
                "a FAT label takes letters A to Z, digits, blanks and ! # $ % & ' ( ) - @ ^ _ ` "
                "{ } ~ only; \"" +
                label + "\" has " +
                (c >= 0x80               ? std::string("a character outside ASCII")
                 : c < 0x20 || c == 0x7F ? std::string("a control character")
                                         : "'" + std::string(1, static_cast<char>(c)) + "'"));
        }
        out[i] = static_cast<std::uint8_t>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
    }
    return out;
}

// The label as exFAT keeps it: up to 11 UTF-16 units, no control characters nor "*/:<>?\|.
result<std::u16string> exfat_label(const std::string& label) {
    const std::u16string units = utf8_to_utf16(label);
    if (units.size() > LABEL_UNITS) {
        return result<std::u16string>::failure("an exFAT label holds at most 11 UTF-16 units; \"" +
                                               label + "\" has " + std::to_string(units.size()));
    }
    for (const char16_t u : units) {
        if (u < 0x20 || u == 0xFFFD ||
            (u < 0x80 && std::strchr("\"*/:<>?\\|", static_cast<int>(u)) != nullptr)) {
            return result<std::u16string>::failure(
                "an exFAT label cannot hold control characters, bytes that are not UTF-8 nor any "
                "of \" * / : < > ? \\ |; \"" +
                label + "\" does");
        }
    }
    return units;
}

void put_mbr(block_map& blocks, const format_layout& l, std::uint64_t capacity,
             std::uint32_t serial) {
    std::uint8_t* mbr = blocks.at(0);
    put32(mbr + 440, serial);  // the disk signature
    std::uint8_t* entry = mbr + 446;
    entry[0] = 0x00;  // not marked active
    const chs_shape shape = shape_for(capacity);
    put_chs(entry + 1, l.partition_first, shape);
    entry[4] = l.partition_type;
    put_chs(entry + 5, l.partition_first + l.partition_blocks - 1, shape);
    put32(entry + 8, l.partition_first);
    put32(entry + 12, l.partition_blocks);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
}

// ---- FAT12, FAT16, FAT32 ----

struct fat_shape {
    std::uint32_t reserved = 0;
    std::uint32_t fat_blocks = 0;
    std::uint32_t root_blocks = 0;
    std::uint64_t clusters = 0;
    std::uint64_t data_first = 0;  // card block of cluster 2
};

std::uint64_t fat_blocks_for(volume_kind kind, std::uint64_t clusters) {
    const std::uint64_t entries = clusters + 2;
    const std::uint64_t bytes = kind == volume_kind::fat12   ? divide_up(entries * 3, 2)
                                : kind == volume_kind::fat16 ? entries * 2
                                                             : entries * 4;
    return divide_up(bytes, BLOCK_BYTES);
}

// The reserved area grows to put cluster 2 on the boundary; past what its 16-bit count holds, the
// FATs grow instead.
std::optional<fat_shape> fat_shape_for(volume_kind kind, std::uint64_t first, std::uint64_t length,
                                       std::uint64_t boundary, std::uint32_t cluster) {
    fat_shape s;
    s.root_blocks =
        kind == volume_kind::fat32 ? 0 : FAT_ROOT_ENTRIES * DIR_ENTRY_BYTES / BLOCK_BYTES;
    const std::uint32_t least = kind == volume_kind::fat32 ? FAT32_RESERVED_LEAST : 1;
    std::uint64_t fat = 1;
    for (int round = 0; round < 64; ++round) {
        const std::uint64_t data = align_up(first + least + 2 * fat + s.root_blocks, boundary);
        const std::uint64_t reserved = data - first - 2 * fat - s.root_blocks;
        if (reserved > MOST_RESERVED) {
            fat += divide_up(reserved - MOST_RESERVED, 2);
            continue;
        }
        if (data >= first + length) {
            return std::nullopt;
        }
        const std::uint64_t clusters = (first + length - data) / cluster;
        const std::uint64_t need = fat_blocks_for(kind, clusters);
        if (need > fat) {
            fat = need;
            continue;
        }
        s.reserved = static_cast<std::uint32_t>(reserved);
        s.fat_blocks = static_cast<std::uint32_t>(fat);
        s.clusters = clusters;
        s.data_first = data;
        return s;
    }
    return std::nullopt;
}

std::uint64_t fat_least_clusters(volume_kind kind) {
    return kind == volume_kind::fat12   ? 1
           : kind == volume_kind::fat16 ? FAT12_MOST_CLUSTERS + 1
                                        : FAT16_MOST_CLUSTERS + 1;
}

std::uint64_t fat_most_clusters(volume_kind kind) {
    return kind == volume_kind::fat12   ? FAT12_MOST_CLUSTERS
           : kind == volume_kind::fat16 ? FAT16_MOST_CLUSTERS
                                        : FAT32_MOST_CLUSTERS;
}

void put_fat_time(std::uint8_t* at, const format_time& t) {
    put16(at, static_cast<std::uint32_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2)));
    put16(at + 2, static_cast<std::uint32_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day));
}

void put_fat_boot(std::uint8_t* b, const format_layout& l, const fat_shape& s,
                  const std::array<std::uint8_t, LABEL_UNITS>& label, std::uint32_t serial,
                  std::uint64_t capacity) {
    const bool fat32 = l.kind == volume_kind::fat32;
    b[0] = 0xEB;
    b[1] = fat32 ? 0x58 : 0x3C;
    b[2] = 0x90;
    std::memcpy(b + 3, "MSWIN4.1", 8);
    put16(b + 11, BLOCK_BYTES);
    b[13] = static_cast<std::uint8_t>(l.cluster_blocks);
    put16(b + 14, s.reserved);
    b[16] = 2;  // FATs
    put16(b + 17, fat32 ? 0 : FAT_ROOT_ENTRIES);
    put16(b + 19, !fat32 && l.partition_blocks < 0x10000 ? l.partition_blocks : 0);
    b[21] = MEDIA_FIXED;
    put16(b + 22, fat32 ? 0 : s.fat_blocks);
    const chs_shape shape = shape_for(capacity);
    put16(b + 24, shape.sectors);
    put16(b + 26, shape.heads);
    put32(b + 28, l.partition_first);  // hidden sectors: those before the volume
    put32(b + 32, !fat32 && l.partition_blocks < 0x10000 ? 0 : l.partition_blocks);
    std::uint8_t* ext = b + 36;
    if (fat32) {
        put32(b + 36, s.fat_blocks);
        put16(b + 40, 0);  // both FATs kept alike
        put16(b + 42, 0);  // version 0.0
        put32(b + 44, 2);  // root folder's cluster
        put16(b + 48, FAT32_FSINFO_BLOCK);
        put16(b + 50, FAT32_BACKUP_BOOT_BLOCK);
        ext = b + 64;
    }
    ext[0] = 0x80;  // drive number
    ext[2] = 0x29;  // the serial, label and type follow
    put32(ext + 3, serial);
    std::memcpy(ext + 7, label.data(), LABEL_UNITS);
    std::memcpy(ext + 18,
                l.kind == volume_kind::fat12   ? "FAT12   "
                : l.kind == volume_kind::fat16 ? "FAT16   "
                                               : "FAT32   ",
                8);
    b[510] = 0x55;
    b[511] = 0xAA;
}

void put_fat_entry(std::uint8_t* fat, volume_kind kind, std::uint32_t cluster,
                   std::uint32_t value) {
    if (kind == volume_kind::fat12) {
        std::uint8_t* at = fat + cluster * 3 / 2;
        if (cluster % 2 == 0) {
            at[0] = static_cast<std::uint8_t>(value);
            at[1] = static_cast<std::uint8_t>((at[1] & 0xF0) | ((value >> 8) & 0x0F));
        } else {
            at[0] = static_cast<std::uint8_t>((at[0] & 0x0F) | ((value << 4) & 0xF0));
            at[1] = static_cast<std::uint8_t>(value >> 4);
        }
    } else if (kind == volume_kind::fat16) {
        put16(fat + cluster * 2, value);
    } else {
        put32(fat + cluster * 4, value);
    }
}

result<format_layout> fat_layout(const format_request& r, volume_kind kind,
                                 std::uint64_t boundary) {
    format_layout l;
    l.kind = kind;
    l.boundary_blocks = boundary;
    const auto label = fat_label(r.label);
    if (!label) {
        return result<format_layout>::failure(label.error());
    }
    if (!r.label.empty()) {
        l.label.assign(label->begin(), label->end());
        l.label.erase(l.label.find_last_not_of(' ') + 1);
    }
    l.partition_first = boundary;
    if (r.capacity_blocks <= boundary) {
        return result<format_layout>::failure("the card (" + std::to_string(r.capacity_blocks) +
                                              " blocks) is too small");
    }
    l.partition_blocks = std::min(r.capacity_blocks - boundary, MBR_MOST_BLOCKS);
    // From the capacity's cluster size, halved or doubled until the count fits the kind.
    std::uint32_t cluster = std::min(row_for(r.capacity_blocks).cluster, FAT_MOST_CLUSTER_BLOCKS);
    std::optional<fat_shape> shape;
    for (;;) {
        shape = fat_shape_for(kind, l.partition_first, l.partition_blocks, boundary, cluster);
        if (shape && shape->clusters > fat_most_clusters(kind) &&
            cluster < FAT_MOST_CLUSTER_BLOCKS) {
            cluster *= 2;
            continue;
        }
        if ((!shape || shape->clusters < fat_least_clusters(kind)) && cluster > 1) {
            const auto smaller =
                fat_shape_for(kind, l.partition_first, l.partition_blocks, boundary, cluster / 2);
            if (smaller && smaller->clusters <= fat_most_clusters(kind)) {
                cluster /= 2;
                shape = smaller;
                if (shape->clusters < fat_least_clusters(kind)) {
                    continue;
                }
            }
        }
        break;
    }
    const std::string name = volume_kind_name(kind);
    if (!shape || shape->clusters < fat_least_clusters(kind)) {
        return result<format_layout>::failure(
            "the card (" + size_words(r.capacity_blocks) + ") is too small for " + name +
            ", which needs at least " + std::to_string(fat_least_clusters(kind)) +
            " clusters after its structures on the card's " + size_words(boundary) + " boundary");
    }
    if (shape->clusters > fat_most_clusters(kind)) {
        return result<format_layout>::failure(
            "the card (" + size_words(r.capacity_blocks) + ") is too large for " + name +
            ", which holds at most " + std::to_string(fat_most_clusters(kind)) +
            " clusters of 64 KiB");
    }
    l.cluster_blocks = cluster;
    l.cluster_count = static_cast<std::uint32_t>(shape->clusters);
    l.cluster_block = shape->data_first;
    l.partition_type = kind == volume_kind::fat12 ? TYPE_FAT12
                       : kind == volume_kind::fat16
                           ? (l.partition_blocks < 0x10000 ? TYPE_FAT16_SMALL : TYPE_FAT16)
                       : l.partition_first + l.partition_blocks <= CHS_LIMIT ? TYPE_FAT32_CHS
                                                                             : TYPE_FAT32_LBA;

    block_map blocks;
    put_mbr(blocks, l, r.capacity_blocks, r.serial);
    const std::uint64_t first = l.partition_first;
    put_fat_boot(blocks.at(first), l, *shape, label.value(), r.serial, r.capacity_blocks);
    const bool fat32 = kind == volume_kind::fat32;
    if (fat32) {
        std::memcpy(blocks.at(first + FAT32_BACKUP_BOOT_BLOCK), blocks.at(first), BLOCK_BYTES);
        for (const std::uint64_t at :
             {first + FAT32_FSINFO_BLOCK, first + FAT32_BACKUP_BOOT_BLOCK + FAT32_FSINFO_BLOCK}) {
            std::uint8_t* info = blocks.at(at);
            put32(info, 0x41615252);
            put32(info + 484, 0x61417272);
            put32(info + 488, l.cluster_count - 1);  // all free but the root folder's
            put32(info + 492, 3);                    // the first free cluster
            put32(info + 508, 0xAA550000);
        }
    }
    // Both FATs: the media byte and end marks in entries 0 and 1 (the clean-shutdown bits set),
    // and on FAT32 the root folder's one cluster.
    const std::uint32_t end_mark = kind == volume_kind::fat12   ? 0xFFF
                                   : kind == volume_kind::fat16 ? 0xFFFF
                                                                : 0x0FFFFFFF;
    for (int copy = 0; copy < 2; ++copy) {
        std::uint8_t* fat =
            blocks.at(first + shape->reserved + std::uint64_t{shape->fat_blocks} * copy);
        put_fat_entry(fat, kind, 0, (end_mark & ~0xFFu) | MEDIA_FIXED);
        put_fat_entry(fat, kind, 1, end_mark);
        if (fat32) {
            put_fat_entry(fat, kind, 2, end_mark);
        }
    }
    const std::uint64_t root =
        fat32 ? l.cluster_block : first + shape->reserved + 2ULL * shape->fat_blocks;
    if (!r.label.empty()) {
        std::uint8_t* entry = blocks.at(root);
        std::memcpy(entry, label->data(), LABEL_UNITS);
        entry[11] = ATTR_VOLUME_ID;
        put_fat_time(entry + 22, r.time);
    }
    const std::uint64_t end = fat32 ? l.cluster_block + cluster : l.cluster_block;
    blocks.into(l, end);
    return l;
}

// ---- exFAT ----

// The rotating sum exFAT checks its boot region with, block by block.
std::uint32_t boot_sum(std::uint32_t sum, const std::uint8_t* bytes, bool boot_sector) {
    for (std::size_t i = 0; i < BLOCK_BYTES; ++i) {
        // VolumeFlags and PercentInUse change as the volume is used: left out of the sum.
        if (boot_sector && (i == 106 || i == 107 || i == 112)) {
            continue;
        }
        sum = ((sum & 1) != 0 ? 0x80000000u : 0u) + (sum >> 1) + bytes[i];
    }
    return sum;
}

// The up-case table of upcase_unit's rules, a run of units mapped to themselves kept as 0xFFFF
// and its length.
std::vector<std::uint8_t> upcase_table_bytes() {
    std::vector<std::uint16_t> units;
    std::uint32_t u = 0;
    while (u <= 0xFFFF) {
        std::uint32_t same = 0;
        while (u + same <= 0xFFFF &&
               upcase_unit(static_cast<std::uint16_t>(u + same)) == u + same) {
            ++same;
        }
        if (same > 2) {
            units.push_back(0xFFFF);
            units.push_back(static_cast<std::uint16_t>(same));
            u += same;
            continue;
        }
        units.push_back(upcase_unit(static_cast<std::uint16_t>(u)));
        ++u;
    }
    std::vector<std::uint8_t> bytes(units.size() * 2);
    for (std::size_t i = 0; i < units.size(); ++i) {
        put16(&bytes[i * 2], units[i]);
    }
    return bytes;
}

std::uint32_t exfat_cluster_for(std::uint64_t capacity) {
    if (capacity <= 256 * MIB_BLOCKS) {
        return 8;
    }
    if (capacity <= 32 * GIB_BLOCKS) {
        return 64;
    }
    return row_for(capacity).cluster;
}

void put_exfat_chain(block_map& blocks, std::uint64_t fat_first, std::uint32_t first,
                     std::uint32_t count) {
    for (std::uint32_t c = first; c < first + count; ++c) {
        const std::uint64_t at = std::uint64_t{c} * 4;
        put32(blocks.at(fat_first + at / BLOCK_BYTES) + at % BLOCK_BYTES,
              c + 1 < first + count ? c + 1 : 0xFFFFFFFF);
    }
}

result<format_layout> exfat_layout(const format_request& r, std::uint64_t boundary) {
    format_layout l;
    l.kind = volume_kind::exfat;
    l.boundary_blocks = boundary;
    l.partition_type = TYPE_EXFAT;
    const auto label = exfat_label(r.label);
    if (!label) {
        return result<format_layout>::failure(label.error());
    }
    l.label = r.label;
    l.partition_first = boundary;
    if (r.capacity_blocks <= boundary || r.capacity_blocks - boundary < EXFAT_LEAST_VOLUME) {
        return result<format_layout>::failure("the card (" + size_words(r.capacity_blocks) +
                                              ") is too small for exFAT");
    }
    l.partition_blocks = std::min(r.capacity_blocks - boundary, MBR_MOST_BLOCKS);
    std::uint32_t cluster = exfat_cluster_for(r.capacity_blocks);
    const std::uint64_t fat_offset = std::max(2 * EXFAT_BOOT_REGION, boundary / 2);
    std::uint64_t fat_length = 1;
    std::uint64_t heap = 0;  // from the partition's start
    std::uint64_t clusters = 0;
    for (;;) {
        heap = align_up(l.partition_first + fat_offset + fat_length, boundary) - l.partition_first;
        if (heap >= l.partition_blocks) {
            return result<format_layout>::failure("the card (" + size_words(r.capacity_blocks) +
                                                  ") is too small for exFAT");
        }
        clusters = (l.partition_blocks - heap) / cluster;
        if (clusters > EXFAT_MOST_CLUSTERS && cluster < EXFAT_MOST_CLUSTER_BLOCKS) {
            cluster *= 2;
            continue;
        }
        const std::uint64_t need = divide_up((clusters + 2) * 4, BLOCK_BYTES);
        if (need <= fat_length) {
            break;
        }
        fat_length = need;
    }
    const std::uint64_t cluster_bytes = std::uint64_t{cluster} * BLOCK_BYTES;
    const std::vector<std::uint8_t> upcase = upcase_table_bytes();
    const std::uint64_t bitmap_bytes = divide_up(clusters, 8);
    const auto bitmap_clusters = static_cast<std::uint32_t>(divide_up(bitmap_bytes, cluster_bytes));
    const auto upcase_clusters =
        static_cast<std::uint32_t>(divide_up(upcase.size(), cluster_bytes));
    const std::uint32_t used = bitmap_clusters + upcase_clusters + 1;
    if (clusters < used + 1) {
        return result<format_layout>::failure("the card (" + size_words(r.capacity_blocks) +
                                              ") is too small for exFAT");
    }
    l.cluster_blocks = cluster;
    l.cluster_count = static_cast<std::uint32_t>(clusters);
    l.cluster_block = l.partition_first + heap;
    const std::uint32_t bitmap_cluster = 2;
    const std::uint32_t upcase_cluster = bitmap_cluster + bitmap_clusters;
    const std::uint32_t root_cluster = upcase_cluster + upcase_clusters;
    const auto cluster_at = [&](std::uint32_t c) {
        return l.cluster_block + std::uint64_t{c - 2} * cluster;
    };

    block_map blocks;
    put_mbr(blocks, l, r.capacity_blocks, r.serial);
    const std::uint64_t first = l.partition_first;
    std::uint8_t* boot = blocks.at(first);
    boot[0] = 0xEB;
    boot[1] = 0x76;
    boot[2] = 0x90;
    std::memcpy(boot + 3, "EXFAT   ", 8);
    put64(boot + 64, l.partition_first);
    put64(boot + 72, l.partition_blocks);
    put32(boot + 80, fat_offset);
    put32(boot + 84, fat_length);
    put32(boot + 88, heap);
    put32(boot + 92, clusters);
    put32(boot + 96, root_cluster);
    put32(boot + 100, r.serial);
    put16(boot + 104, 0x0100);  // revision 1.00
    boot[108] = 9;              // 512-byte sectors
    std::uint8_t shift = 0;
    while ((1u << shift) < cluster) {
        ++shift;
    }
    boot[109] = shift;
    boot[110] = 1;  // one FAT
    boot[111] = 0x80;
    boot[112] = static_cast<std::uint8_t>(std::uint64_t{used} * 100 / clusters);
    std::memset(boot + 120, 0xF4, 390);  // no boot code: halt
    boot[510] = 0x55;
    boot[511] = 0xAA;
    for (std::uint64_t s = 1; s <= 8; ++s) {
        put32(blocks.at(first + s) + 508, 0xAA550000);
    }
    std::uint32_t sum = 0;
    for (std::uint64_t s = 0; s < EXFAT_CHECKSUM_SECTOR; ++s) {
        // Sectors 9 and 10 are zeros: taken by the sum all the same.
        std::array<std::uint8_t, BLOCK_BYTES> zero{};
        const std::uint8_t* bytes = s <= 8 ? blocks.at(first + s) : zero.data();
        sum = boot_sum(sum, bytes, s == 0);
    }
    std::uint8_t* check = blocks.at(first + EXFAT_CHECKSUM_SECTOR);
    for (std::size_t i = 0; i < BLOCK_BYTES; i += 4) {
        put32(check + i, sum);
    }
    for (std::uint64_t s = 0; s < EXFAT_BOOT_REGION; ++s) {
        if (s == 9 || s == 10) {
            continue;
        }
        std::memcpy(blocks.at(first + EXFAT_BOOT_REGION + s), blocks.at(first + s), BLOCK_BYTES);
    }
    const std::uint64_t fat_first = first + fat_offset;
    put32(blocks.at(fat_first), 0xFFFFFFF8);
    put32(blocks.at(fat_first) + 4, 0xFFFFFFFF);
    put_exfat_chain(blocks, fat_first, bitmap_cluster, bitmap_clusters);
    put_exfat_chain(blocks, fat_first, upcase_cluster, upcase_clusters);
    put_exfat_chain(blocks, fat_first, root_cluster, 1);
    // The bitmap: the clusters of the bitmap, the up-case table and the root folder in use.
    for (std::uint32_t i = 0; i < used; ++i) {
        blocks.at(cluster_at(bitmap_cluster) + i / 8 / BLOCK_BYTES)[i / 8 % BLOCK_BYTES] |=
            static_cast<std::uint8_t>(1u << (i % 8));
    }
    for (std::size_t i = 0; i < upcase.size(); i += BLOCK_BYTES) {
        std::memcpy(blocks.at(cluster_at(upcase_cluster) + i / BLOCK_BYTES), &upcase[i],
                    std::min<std::size_t>(BLOCK_BYTES, upcase.size() - i));
    }
    std::uint8_t* entry = blocks.at(cluster_at(root_cluster));
    if (!label->empty()) {
        entry[0] = EXFAT_LABEL_ENTRY;
        entry[1] = static_cast<std::uint8_t>(label->size());
        for (std::size_t i = 0; i < label->size(); ++i) {
            put16(entry + 2 + 2 * i, label.value()[i]);
        }
        entry += DIR_ENTRY_BYTES;
    }
    entry[0] = EXFAT_BITMAP_ENTRY;
    put32(entry + 20, bitmap_cluster);
    put64(entry + 24, bitmap_bytes);
    entry += DIR_ENTRY_BYTES;
    entry[0] = EXFAT_UPCASE_ENTRY;
    put32(entry + 4, upcase_table_checksum(upcase.data(), upcase.size()));
    put32(entry + 20, upcase_cluster);
    put64(entry + 24, upcase.size());
    blocks.into(l, cluster_at(root_cluster) + cluster);
    return l;
}

}  // namespace

std::uint64_t format_layout::end_block() const {
    std::uint64_t end = 0;
    if (!blocks.empty()) {
        end = blocks.back().block + 1;
    }
    if (!zeros.empty()) {
        end = std::max(end, zeros.back().first + zeros.back().count);
    }
    return end;
}

std::uint64_t capacity_boundary_blocks(std::uint64_t capacity_blocks) {
    return row_for(capacity_blocks).boundary;
}

volume_kind kind_for_capacity(std::uint64_t capacity_blocks, bool high_capacity) {
    if (capacity_blocks <= 2 * GIB_BLOCKS && !high_capacity) {
        return volume_kind::fat16;  // FAT12 where the clusters are few enough
    }
    return capacity_blocks <= 32 * GIB_BLOCKS ? volume_kind::fat32 : volume_kind::exfat;
}

result<format_layout> lay_out_format(const format_request& request) {
    const std::uint64_t boundary = std::max<std::uint64_t>(
        capacity_boundary_blocks(request.capacity_blocks), request.erase_boundary_blocks);
    if (request.kind) {
        return *request.kind == volume_kind::exfat ? exfat_layout(request, boundary)
                                                   : fat_layout(request, *request.kind, boundary);
    }
    const volume_kind kind = kind_for_capacity(request.capacity_blocks, request.high_capacity);
    if (kind == volume_kind::exfat) {
        return exfat_layout(request, boundary);
    }
    if (kind == volume_kind::fat16) {
        // FAT12 where the cluster count allows it, as a reader tells the two apart by the count.
        result<format_layout> small = fat_layout(request, volume_kind::fat12, boundary);
        if (small && small->cluster_blocks == row_for(request.capacity_blocks).cluster) {
            return small;
        }
    }
    return fat_layout(request, kind, boundary);
}

}  // namespace mmcvol
