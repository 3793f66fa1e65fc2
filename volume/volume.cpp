/*
 * Opens a volume by its boot sector and does the work FAT and exFAT have in common. open_volume
 * reads one block and passes its bytes on to the opener it picks. Listing and pattern matching
 * then rest on the virtual list_each and name_folding, and exFAT's timestamps go through the FAT
 * decoder first.
 */
#include "volume/volume.h"

#include <cstdio>
#include <cstring>

#include "volume/exfat.h"
#include "volume/fat.h"
#include "volume/timestamps.h"

namespace mmcvol {

const char* volume_kind_name(volume_kind kind) {
    switch (kind) {
    case volume_kind::fat12:
        return "FAT12";
    case volume_kind::fat16:
        return "FAT16";
    case volume_kind::fat32:
        return "FAT32";
    case volume_kind::exfat:
        return "exFAT";
    }
    return "?";
}

std::string format_timestamp(const timestamp& time) {
    char text[32];
    // Prints the fields without looking at valid, so a date never set comes out as 1980-00-00
    // 00:00.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", time.year, time.month, time.day,
                  time.hour, time.minute);
    return text;
}

timestamp fat_timestamp(std::uint16_t date, std::uint16_t time) {
    timestamp stamp;
    stamp.year = 1980 + (date >> 9);
    stamp.month = (date >> 5) & 0x0F;
    stamp.day = date & 0x1F;
    stamp.hour = time >> 11;
    stamp.minute = (time >> 5) & 0x3F;
    stamp.second = (time & 0x1F) * 2;
    // Day 0 or month 0 fails here, but the fields stay as decoded. The year needs no check, as
    // seven bits give 1980 to 2107.
    stamp.valid = stamp.month >= 1 && stamp.month <= 12 && stamp.day >= 1 && stamp.hour < 24 &&
                  stamp.minute < 60 && stamp.second < 60;
    return stamp;
}

timestamp exfat_timestamp(std::uint32_t stamp, std::uint8_t ten_ms, std::uint8_t utc_offset) {
    timestamp time = fat_timestamp(static_cast<std::uint16_t>(stamp >> 16),
                                   static_cast<std::uint16_t>(stamp & 0xFFFF));
    // The FAT word counts in twos, so 100 or more here means the odd second: 58 with 150 becomes
    // 59. A valid time therefore stays below 60.
    if (ten_ms >= 100 && ten_ms < 200) {
        ++time.second;
    }
    if (utc_offset & 0x80) {
        time.utc_offset_known = true;
        // Sign-extends the seven-bit count: 0xFC holds 124, which becomes -4, or -60 minutes.
        const int quarters = (utc_offset & 0x40) ? (utc_offset & 0x7F) - 128 : utc_offset & 0x7F;
        time.utc_offset_minutes = quarters * 15;
    }
    return time;
}

bool volume::fits(const entry& found, const std::string& pattern) {
    const upcase_table& folding = name_folding();
    return folding.fits(pattern, found.name) ||
           (!found.short_name.empty() && folding.fits(pattern, found.short_name));
}

folder_listing volume::list(const entry& folder) {
    folder_listing listing;
    bool cut = false;
    listing.problems = list_each(folder, [&](entry&& found) {
        // Tested before adding, so a folder of exactly MAX_LISTED_ENTRIES is not reported as cut;
        // only one entry more sets the flag.
        if (listing.entries.size() == MAX_LISTED_ENTRIES) {
            cut = true;
            return false;
        }
        listing.entries.push_back(std::move(found));
        return true;
    });
    if (cut) {
        listing.problems.push_back("more than " + std::to_string(MAX_LISTED_ENTRIES) +
                                   " entries: the rest are not listed");
    }
    return listing;
}

result<std::unique_ptr<volume>> open_volume(block_cache& cache, std::uint64_t first_block,
                                            std::uint64_t block_count) {
    using opened = result<std::unique_ptr<volume>>;
    if (block_count == 0) {
        return opened::failure("the volume has no blocks");
    }
    std::uint8_t boot[BLOCK_BYTES];
    const std::vector<block_failure> failures = cache.read(first_block, 1, boot);
    if (!failures.empty()) {
        return opened::failure("its boot sector at block " + std::to_string(first_block) +
                               " could not be read: " + failures.front().reason);
    }
    // Anything without this name goes to open_fat, FAT or not.
    if (std::memcmp(boot + 3, "EXFAT   ", 8) == 0) {
        return open_exfat(cache, first_block, block_count, boot);
    }
    return open_fat(cache, first_block, block_count, boot);
}

}  // namespace mmcvol
