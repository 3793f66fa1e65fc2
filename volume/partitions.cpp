#include "volume/partitions.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "volume/bytes.h"
#include "volume/crc32.h"
#include "volume/names.h"
#include "volume/text.h"

namespace mmcvol {

namespace {

// MBR and EBR: four 16-byte entries from byte 446, then 0x55AA.
constexpr int MBR_ENTRIES = 446;
constexpr int MBR_ENTRY_BYTES = 16;
constexpr int ENTRY_STATUS = 0;  // 0x80 active, 0x00 not
constexpr int ENTRY_TYPE = 4;
constexpr int ENTRY_FIRST = 8;
constexpr int ENTRY_COUNT = 12;
constexpr std::uint8_t TYPE_GPT_PROTECTIVE = 0xEE;
constexpr int MAX_LOGICAL = 128;  // more in one chain is a chain gone wrong

// GPT header fields.
constexpr int GPT_HEADER_SIZE = 12;
constexpr int GPT_HEADER_CRC = 16;
constexpr int GPT_MY_LBA = 24;
constexpr int GPT_ALTERNATE_LBA = 32;
constexpr int GPT_FIRST_USABLE = 40;
constexpr int GPT_LAST_USABLE = 48;
constexpr int GPT_ENTRIES_LBA = 72;
constexpr int GPT_ENTRY_COUNT = 80;
constexpr int GPT_ENTRY_SIZE = 84;
constexpr int GPT_ENTRIES_CRC = 88;
constexpr std::uint32_t GPT_MIN_HEADER = 92;
constexpr std::uint32_t GPT_MIN_ENTRY = 128;
constexpr std::uint64_t GPT_MAX_ENTRY_BYTES = 1 << 20;  // 8192 entries of 128 bytes
constexpr int GPT_NAME_UNITS = 36;

bool has_signature(const std::uint8_t* block) {
    return block[510] == 0x55 && block[511] == 0xAA;
}

bool is_extended(std::uint8_t type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

std::string block_text(std::uint64_t block) {
    return "block " + std::to_string(block);
}

// A header read and checked, with its partition entries.
struct gpt_copy {
    std::string error;  // empty when the copy is sound
    bool header_sound = false;
    std::uint64_t my_lba = 0, alternate_lba = 0, first_usable = 0, last_usable = 0;
    std::uint64_t entries_lba = 0;
    std::uint32_t entry_count = 0, entry_size = 0, entries_crc = 0;
    std::vector<std::uint8_t> entries;
};

gpt_copy read_gpt(block_cache& cache, std::uint64_t lba, const char* which,
                  std::vector<block_run>& table_blocks) {
    gpt_copy copy;
    const std::string where = std::string(which) + " GPT header at " + block_text(lba);
    const std::uint64_t card = cache.block_count();
    if (lba >= card) {
        copy.error = where + " lies past the card's end";
        return copy;
    }
    std::uint8_t header[BLOCK_BYTES];
    std::vector<block_failure> failures = cache.read(lba, 1, header);
    table_blocks.push_back({lba, 1});
    if (!failures.empty()) {
        copy.error = where + " could not be read: " + failures.front().reason;
        return copy;
    }
    if (std::memcmp(header, "EFI PART", 8) != 0) {
        copy.error = where + " has no \"EFI PART\" signature";
        return copy;
    }
    const std::uint32_t size = le32(header + GPT_HEADER_SIZE);
    if (size < GPT_MIN_HEADER || size > BLOCK_BYTES) {
        copy.error = where + " gives its size as " + bytes_text(size);
        return copy;
    }
    const std::uint32_t stored = le32(header + GPT_HEADER_CRC);
    std::memset(header + GPT_HEADER_CRC, 0, 4);
    const std::uint32_t computed = crc32(header, size);
    if (stored != computed) {
        copy.error = where + ": its CRC32 is " + hex_text(stored, 8) + ", its bytes give " +
                     hex_text(computed, 8);
        return copy;
    }
    copy.my_lba = le64(header + GPT_MY_LBA);
    copy.alternate_lba = le64(header + GPT_ALTERNATE_LBA);
    copy.first_usable = le64(header + GPT_FIRST_USABLE);
    copy.last_usable = le64(header + GPT_LAST_USABLE);
    copy.entries_lba = le64(header + GPT_ENTRIES_LBA);
    copy.entry_count = le32(header + GPT_ENTRY_COUNT);
    copy.entry_size = le32(header + GPT_ENTRY_SIZE);
    copy.entries_crc = le32(header + GPT_ENTRIES_CRC);
    if (copy.my_lba != lba) {
        copy.error = where + " says it lies at " + block_text(copy.my_lba);
        return copy;
    }
    if (copy.entry_size < GPT_MIN_ENTRY || copy.entry_size % 8 != 0 ||
        static_cast<std::uint64_t>(copy.entry_size) * copy.entry_count > GPT_MAX_ENTRY_BYTES) {
        copy.error = where + " gives " + std::to_string(copy.entry_count) + " entries of " +
                     bytes_text(copy.entry_size) +
                     " (entries of 128 bytes or a multiple of 8 above, 1 MiB in all, are valid)";
        return copy;
    }
    if (copy.first_usable > copy.last_usable + 1 || copy.last_usable >= card) {
        copy.error = where + " gives usable blocks " + std::to_string(copy.first_usable) + " to " +
                     std::to_string(copy.last_usable) + ", outside the card's " +
                     std::to_string(card) + " blocks";
        return copy;
    }
    const std::uint64_t bytes = static_cast<std::uint64_t>(copy.entry_size) * copy.entry_count;
    const std::uint64_t blocks = (bytes + BLOCK_BYTES - 1) / BLOCK_BYTES;
    if (copy.entries_lba < 1 || copy.entries_lba >= card || blocks > card - copy.entries_lba) {
        copy.error = where + " places its " + std::to_string(blocks) +
                     " blocks of partition entries at " + block_text(copy.entries_lba) +
                     ", outside the card";
        return copy;
    }
    copy.header_sound = true;
    copy.entries.resize(blocks * BLOCK_BYTES);
    failures = cache.read(copy.entries_lba, blocks, copy.entries.data());
    table_blocks.push_back({copy.entries_lba, blocks});
    const std::string entries_where =
        std::string(which) + " GPT partition entries at " + block_text(copy.entries_lba);
    if (!failures.empty()) {
        copy.error = entries_where + ": " + block_text(failures.front().block) +
                     " could not be read: " + failures.front().reason;
        return copy;
    }
    const std::uint32_t entries_crc = crc32(copy.entries.data(), bytes);
    if (entries_crc != copy.entries_crc) {
        copy.error = entries_where + ": their CRC32 is " + hex_text(copy.entries_crc, 8) +
                     " in the header, their bytes give " + hex_text(entries_crc, 8);
        return copy;
    }
    return copy;
}

void gpt_partitions(const gpt_copy& copy, partition_table& table) {
    for (std::uint32_t i = 0; i < copy.entry_count; ++i) {
        const std::uint8_t* raw =
            copy.entries.data() + static_cast<std::size_t>(i) * copy.entry_size;
        static const std::uint8_t unused[16] = {};
        if (std::memcmp(raw, unused, 16) == 0) {
            continue;
        }
        partition found;
        found.number = static_cast<int>(i) + 1;
        found.type_guid = guid_text(raw);
        found.unique_guid = guid_text(raw + 16);
        found.type_name = gpt_type_name(found.type_guid);
        const std::uint64_t first = le64(raw + 32), last = le64(raw + 40);
        std::uint16_t units[GPT_NAME_UNITS];
        std::size_t length = 0;
        while (length < GPT_NAME_UNITS && le16(raw + 56 + 2 * length) != 0) {
            units[length] = le16(raw + 56 + 2 * length);
            ++length;
        }
        found.gpt_name = utf16_to_utf8(units, length);
        found.first_block = first;
        if (last < first) {
            found.problem = "it ends at " + block_text(last) + ", before it starts";
        } else {
            found.block_count = last - first + 1;
            if (first < copy.first_usable || last > copy.last_usable) {
                found.problem = "it lies outside the usable blocks " +
                                std::to_string(copy.first_usable) + " to " +
                                std::to_string(copy.last_usable);
            }
        }
        table.partitions.push_back(std::move(found));
    }
}

void read_gpt_table(block_cache& cache, partition_table& table) {
    table.kind = table_kind::gpt;
    const gpt_copy primary = read_gpt(cache, 1, "primary", table.table_blocks);
    // The backup header is where a sound primary header says, else at the card's last block.
    const std::uint64_t backup_lba =
        primary.header_sound && primary.alternate_lba < table.card_blocks ? primary.alternate_lba
                                                                          : table.card_blocks - 1;
    const gpt_copy backup = read_gpt(cache, backup_lba, "backup", table.table_blocks);
    if (primary.error.empty()) {
        gpt_partitions(primary, table);
        if (!backup.error.empty()) {
            table.problems.push_back(backup.error);
        } else if (backup.entries_crc != primary.entries_crc) {
            table.problems.push_back("the backup GPT's partition entries differ from the "
                                     "primary's (CRC32 " +
                                     hex_text(backup.entries_crc, 8) + ", not " +
                                     hex_text(primary.entries_crc, 8) + ")");
        }
        return;
    }
    table.problems.push_back(primary.error);
    if (backup.error.empty()) {
        table.backup_gpt_used = true;
        table.problems.push_back("the backup GPT at " + block_text(backup_lba) +
                                 " is used instead");
        gpt_partitions(backup, table);
        return;
    }
    table.problems.push_back(backup.error);
    table.problems.push_back("neither GPT can be used: no partitions are known");
    table.kind = table_kind::unknown;
}

partition mbr_entry(const std::uint8_t* raw, int number, std::uint64_t base) {
    partition found;
    found.number = number;
    found.mbr_type = raw[ENTRY_TYPE];
    found.type_name = mbr_type_name(found.mbr_type);
    found.first_block = base + le32(raw + ENTRY_FIRST);
    found.block_count = le32(raw + ENTRY_COUNT);
    found.extended = is_extended(found.mbr_type);
    return found;
}

void read_logical(block_cache& cache, const partition& extended, partition_table& table) {
    const std::uint64_t start = extended.first_block;
    const std::uint64_t end = extended.first_block + extended.block_count;
    std::uint64_t ebr = start;
    std::set<std::uint64_t> seen;
    int number = 5;
    for (int k = 0;; ++k) {
        const std::string where = "the EBR at " + block_text(ebr);
        if (k == MAX_LOGICAL) {
            table.problems.push_back("more than " + std::to_string(MAX_LOGICAL) +
                                     " logical partitions: the rest are not read");
            return;
        }
        if (ebr < start || ebr >= end) {
            table.problems.push_back("the chain of logical partitions leaves extended partition " +
                                     std::to_string(extended.number) + " for " + block_text(ebr));
            return;
        }
        if (!seen.insert(ebr).second) {
            table.problems.push_back("the chain of logical partitions comes back to " + where +
                                     ": it loops");
            return;
        }
        std::uint8_t block[BLOCK_BYTES];
        const std::vector<block_failure> failures = cache.read(ebr, 1, block);
        table.table_blocks.push_back({ebr, 1});
        if (!failures.empty()) {
            table.problems.push_back(where + " could not be read: " + failures.front().reason);
            return;
        }
        if (!has_signature(block)) {
            table.problems.push_back(where + " has no 0x55AA signature");
            return;
        }
        const std::uint8_t* first = block + MBR_ENTRIES;
        const std::uint8_t* next = first + MBR_ENTRY_BYTES;
        if (first[ENTRY_TYPE] != 0 && le32(first + ENTRY_COUNT) != 0) {
            partition logical = mbr_entry(first, number++, ebr);
            logical.logical = true;
            logical.extended = false;
            if (logical.first_block <= ebr || logical.first_block + logical.block_count > end) {
                logical.problem = "it does not lie inside extended partition " +
                                  std::to_string(extended.number) + " after its EBR";
            }
            table.partitions.push_back(std::move(logical));
        }
        if (next[ENTRY_TYPE] == 0 || le32(next + ENTRY_COUNT) == 0) {
            return;
        }
        ebr = start + le32(next + ENTRY_FIRST);
    }
}

void read_mbr_table(block_cache& cache, const std::uint8_t* block, partition_table& table) {
    table.kind = table_kind::mbr;
    std::vector<partition> extended;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* raw = block + MBR_ENTRIES + i * MBR_ENTRY_BYTES;
        if (raw[ENTRY_TYPE] == 0) {
            continue;
        }
        partition found = mbr_entry(raw, i + 1, 0);
        if (raw[ENTRY_STATUS] != 0x00 && raw[ENTRY_STATUS] != 0x80) {
            found.problem =
                "its boot flag is " + hex_text(raw[ENTRY_STATUS], 2) + " (0x00 or 0x80 are valid)";
        } else if (found.block_count == 0) {
            found.problem = "it has no blocks";
        } else if (found.first_block == 0) {
            found.problem = "it starts at block 0, the partition table's own";
        }
        if (found.extended && found.problem.empty()) {
            extended.push_back(found);
        }
        table.partitions.push_back(std::move(found));
    }
    if (extended.size() > 1) {
        table.problems.push_back("more than one extended partition: only the logical partitions "
                                 "of partition " +
                                 std::to_string(extended.front().number) + " are read");
    }
    if (!extended.empty()) {
        read_logical(cache, extended.front(), table);
    }
}

void check_bounds(partition_table& table) {
    const std::uint64_t card = table.card_blocks;
    for (partition& found : table.partitions) {
        if (found.block_count == 0 || !found.problem.empty()) {
            continue;
        }
        if (found.first_block >= card || found.block_count > card - found.first_block) {
            found.problem = "it ends at " + block_text(found.first_block + found.block_count - 1) +
                            ", past the card's last block " + std::to_string(card - 1);
        }
    }
    for (std::size_t i = 0; i < table.partitions.size(); ++i) {
        for (std::size_t j = i + 1; j < table.partitions.size(); ++j) {
            const partition& a = table.partitions[i];
            const partition& b = table.partitions[j];
            // An extended partition holds its logical ones.
            if (a.extended || b.extended || a.block_count == 0 || b.block_count == 0) {
                continue;
            }
            if (a.first_block < b.first_block + b.block_count &&
                b.first_block < a.first_block + a.block_count) {
                table.problems.push_back("partitions " + std::to_string(a.number) + " and " +
                                         std::to_string(b.number) + " overlap");
            }
        }
    }
}

}  // namespace

std::string guid_text(const std::uint8_t* bytes) {
    // The first three fields little-endian, the last two as stored.
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += digits[bytes[order[i]] >> 4];
        text += digits[bytes[order[i]] & 15];
    }
    return text;
}

partition_table read_partition_table(block_cache& cache) {
    partition_table table;
    table.card_blocks = cache.block_count();
    if (table.card_blocks == 0) {
        table.problems.push_back("the card has no blocks");
        return table;
    }
    std::uint8_t block[BLOCK_BYTES];
    const std::vector<block_failure> failures = cache.read(0, 1, block);
    table.table_blocks.push_back({0, 1});
    if (!failures.empty()) {
        table.problems.push_back("block 0 could not be read: " + failures.front().reason);
        return table;
    }
    if (std::all_of(block, block + BLOCK_BYTES,
                    [&](std::uint8_t b) { return b == block[0] && (b == 0x00 || b == 0xFF); })) {
        table.blank = block[0];
        return table;
    }
    if (is_boot_sector(block)) {
        table.kind = table_kind::none;
        partition whole;
        whole.block_count = table.card_blocks;
        table.partitions.push_back(std::move(whole));
    } else if (!has_signature(block)) {
        table.problems.push_back("block 0 holds neither a partition table nor a FAT or exFAT "
                                 "boot sector: its 0x55AA signature is missing");
        return table;
    } else {
        bool protective = false;
        for (int i = 0; i < 4; ++i) {
            protective |=
                block[MBR_ENTRIES + i * MBR_ENTRY_BYTES + ENTRY_TYPE] == TYPE_GPT_PROTECTIVE;
        }
        if (protective) {
            read_gpt_table(cache, table);
        } else {
            read_mbr_table(cache, block, table);
        }
    }
    check_bounds(table);
    normalize_runs(table.table_blocks);
    for (partition& found : table.partitions) {
        if (found.extended || found.block_count == 0 || found.first_block >= table.card_blocks) {
            continue;
        }
        const std::uint64_t count =
            std::min(found.block_count, table.card_blocks - found.first_block);
        found.filesystem = probe_filesystem(cache, found.first_block, count);
    }
    return table;
}

const partition* choose_partition(const partition_table& table, int number, std::string& error) {
    if (number > 0) {
        for (const partition& found : table.partitions) {
            if (found.number == number) {
                if (found.extended) {
                    error = "partition " + std::to_string(number) +
                            " is an extended partition, which holds the logical ones";
                    return nullptr;
                }
                return &found;
            }
        }
        error = table.blank ? blank_words(table)
                : table.kind == table_kind::none
                    ? "the card has no partition table"
                    : "there is no partition " + std::to_string(number);
        return nullptr;
    }
    for (const partition& found : table.partitions) {
        if (found.filesystem.readable) {
            return &found;
        }
    }
    error = table.blank                      ? blank_words(table)
            : table.kind == table_kind::none ? "the card holds no FAT or exFAT volume"
                                             : "no partition holds a FAT or exFAT volume";
    return nullptr;
}

std::string blank_words(const partition_table& table) {
    return std::string("the card is blank: block 0 is all ") +
           (*table.blank == 0 ? "zeros (0x00)" : "ones (0xFF)") +
           ", as a new or erased card reads; it holds no partition table and no file system";
}

}  // namespace mmcvol
