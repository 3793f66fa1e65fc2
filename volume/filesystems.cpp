/*
 * Names what a partition holds by comparing signatures at fixed offsets, reading through the block
 * cache in two steps. The first block alone settles NTFS, BitLocker, exFAT, FAT, LUKS, XFS and
 * SquashFS; seven more are read for the ext family, F2FS, HFS+ and swap. FAT and exFAT go on to
 * open_volume, which supplies kind and label, while the others are named from the bytes in hand.
 * The first match ends the probe, so the order of the tests is part of the result.
 */
#include "volume/filesystems.h"

#include <cstring>

#include "volume/bytes.h"
#include "volume/fat.h"
#include "volume/names.h"
#include "volume/volume.h"

namespace mmcvol {

namespace {

constexpr std::uint32_t PROBE_BLOCKS = 8;  // 4 KiB: every signature looked for lies in it

// The ext2/3/4 superblock starts at byte 1024.
constexpr std::size_t EXT_SUPER = 1024;
// Byte 1080 of the partition, so in its third block: the ext tests must wait for the second read.
constexpr std::size_t EXT_MAGIC = EXT_SUPER + 56;  // 0xEF53
constexpr std::size_t EXT_COMPAT = EXT_SUPER + 92;
constexpr std::size_t EXT_INCOMPAT = EXT_SUPER + 96;
constexpr std::size_t EXT_RO_COMPAT = EXT_SUPER + 100;
constexpr std::size_t EXT_LABEL = EXT_SUPER + 120;
constexpr std::uint32_t EXT_COMPAT_JOURNAL = 0x0004;
// What ext2 and ext3 have too: file types in folders, journal recovery, a journal device, meta
// block groups; sparse superblocks, large files, hashed folders. Anything more is ext4's.
constexpr std::uint32_t EXT3_INCOMPAT = 0x0002 | 0x0004 | 0x0008 | 0x0010;
constexpr std::uint32_t EXT3_RO_COMPAT = 0x0001 | 0x0002 | 0x0004;
// A swap area's header of version 1 follows the first 1024 bytes: version, last page, bad pages,
// UUID, then the label.
constexpr std::size_t SWAP_LABEL = 1024 + 4 + 4 + 4 + 16;

// Compares the signature without its closing zero and checks no bounds: offset plus the
// signature's length must lie inside the buffer.
bool at(const std::uint8_t* bytes, std::size_t offset, const char* signature) {
    return std::memcmp(bytes + offset, signature, std::strlen(signature)) == 0;
}

// Stops at the first zero byte or after length bytes, so a label that fills its whole field needs
// no terminator.
std::string text_field(const std::uint8_t* bytes, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length && bytes[i] != 0; ++i) {
        text += static_cast<char>(bytes[i]);
    }
    return text;
}

filesystem_probe named(filesystem_kind kind, const char* name, std::string label = {}) {
    filesystem_probe probe;
    probe.kind = kind;
    probe.name = name;
    probe.label = std::move(label);
    return probe;
}

}  // namespace

// Needs all 512 bytes of the block. The three names at byte 3 count here only together with the
// 0x55AA signature, which probe_filesystem does not itself ask for.
bool is_boot_sector(const std::uint8_t* block) {
    return block[510] == 0x55 && block[511] == 0xAA &&
           (at(block, 3, "EXFAT   ") || at(block, 3, "NTFS    ") || at(block, 3, "-FVE-FS-") ||
            looks_like_fat_boot_sector(block));
}

filesystem_probe probe_filesystem(block_cache& cache, std::uint64_t first, std::uint64_t count) {
    filesystem_probe probe;
    if (count == 0) {
        return probe;
    }
    // Until the second read only the first 512 bytes come from the volume, and the tests before it
    // stay within them.
    std::uint8_t bytes[PROBE_BLOCKS * BLOCK_BYTES] = {};
    std::vector<block_failure> failures = cache.read(first, 1, bytes);
    if (!failures.empty()) {
        probe.problem = "its first block " + std::to_string(first) +
                        " could not be read: " + failures.front().reason;
        return probe;
    }
    if (at(bytes, 3, "NTFS    ")) {
        return named(filesystem_kind::ntfs, "NTFS");
    }
    if (at(bytes, 3, "-FVE-FS-")) {
        return named(filesystem_kind::bitlocker, "BitLocker");
    }
    if (at(bytes, 3, "EXFAT   ") || looks_like_fat_boot_sector(bytes)) {
        result<std::unique_ptr<volume>> opened = open_volume(cache, first, count);
        if (!opened.ok()) {
            probe.name = at(bytes, 3, "EXFAT   ") ? "exFAT" : "FAT";
            probe.problem = opened.error();
            return probe;
        }
        volume& found = *opened.value();
        // Indexed by the volume's own kind, so the order here must follow the values of that enum.
        const filesystem_kind kinds[] = {filesystem_kind::fat12, filesystem_kind::fat16,
                                         filesystem_kind::fat32, filesystem_kind::exfat};
        probe.kind = kinds[static_cast<int>(found.kind())];
        probe.name = volume_kind_name(found.kind());
        probe.label = found.label();
        probe.readable = true;
        return probe;
    }
    if (at(bytes, 0, "LUKS\xBA\xBE")) {
        return named(filesystem_kind::luks, "LUKS");
    }
    if (at(bytes, 0, "XFSB")) {
        return named(filesystem_kind::xfs, "XFS", text_field(bytes + 108, 12));
    }
    if (at(bytes, 0, "hsqs")) {
        return named(filesystem_kind::squashfs, "SquashFS");
    }
    // Too short for the second read, which would run past the partition's end. The kind stays
    // unknown and no problem is reported.
    if (count < PROBE_BLOCKS) {
        return probe;
    }
    failures = cache.read(first + 1, PROBE_BLOCKS - 1, bytes + BLOCK_BYTES);
    if (!failures.empty()) {
        probe.problem = "block " + std::to_string(failures.front().block) +
                        " could not be read: " + failures.front().reason;
        return probe;
    }
    if (le16(bytes + EXT_MAGIC) == 0xEF53) {
        const std::string label = text_field(bytes + EXT_LABEL, 16);
        // One bit outside the masks is enough: incompat 0x0042 leaves 0x0040 once 0x001E is masked
        // off, so the answer is ext4, with or without a journal.
        if ((le32(bytes + EXT_INCOMPAT) & ~EXT3_INCOMPAT) != 0 ||
            (le32(bytes + EXT_RO_COMPAT) & ~EXT3_RO_COMPAT) != 0) {
            return named(filesystem_kind::ext4, "ext4", label);
        }
        if (le32(bytes + EXT_COMPAT) & EXT_COMPAT_JOURNAL) {
            return named(filesystem_kind::ext3, "ext3", label);
        }
        return named(filesystem_kind::ext2, "ext2", label);
    }
    if (le32(bytes + 1024) == 0xF2F52010) {
        return named(filesystem_kind::f2fs, "F2FS");
    }
    if (at(bytes, 1024, "H+") || at(bytes, 1024, "HX")) {
        return named(filesystem_kind::hfs_plus, "HFS+");
    }
    // The signature fills the last ten bytes of a 4 KiB page, 4086 to 4095, which is why eight
    // blocks are read.
    if (at(bytes, 4096 - 10, "SWAPSPACE2")) {
        return named(filesystem_kind::swap, "Linux swap", text_field(bytes + SWAP_LABEL, 16));
    }
    if (at(bytes, 4096 - 10, "SWAP-SPACE")) {
        return named(filesystem_kind::swap, "Linux swap");
    }
    // Blocks read but nothing recognised: kind unknown with an empty problem, unlike a failed
    // read.
    return probe;
}

}  // namespace mmcvol
