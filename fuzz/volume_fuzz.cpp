// libFuzzer target for the volume layer: arbitrary bytes as a card, everything a console would do
// with it (the partition table, each volume opened, its tree listed, names resolved, files read,
// the used blocks mapped). A card is mostly zeros, so the input gives only the blocks that are
// not:
//   4 bytes   the card's size in blocks, modulo 2^17 (64 MiB), plus one
//   1 byte    faults: with bit 7 set, a block fails when a hash of its number, modulo 64, is
//             below the low six bits
//   then      records of a 4-byte block number (modulo the size) and its 512 bytes; a record cut
//             short is padded with zeros, a later one for the same block wins.
// fuzz/volume_seeds.sh makes seeds in this form from volumes made by the real tools.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "volume/block_cache.h"
#include "volume/card_map.h"
#include "volume/partitions.h"
#include "volume/paths.h"
#include "volume/volume.h"

namespace {

constexpr std::uint32_t MAX_CARD_BLOCKS = 1u << 17;
constexpr int MAX_FOLDERS = 64;                 // walked per volume
constexpr int MAX_FILES = 16;                   // read per volume
constexpr std::uint64_t MAX_BYTES = 64 * 1024;  // read per file

using block_bytes = std::vector<std::uint8_t>;

struct sparse_card {
    std::uint64_t blocks = 1;
    std::uint8_t faults = 0;
    std::map<std::uint64_t, block_bytes> stored;
};

sparse_card decode(const std::uint8_t* data, std::size_t size) {
    sparse_card card;
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < 4 && i < size; ++i) {
        count |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    }
    card.blocks = 1 + count % MAX_CARD_BLOCKS;
    card.faults = size > 4 ? data[4] : 0;
    for (std::size_t at = 5; at + 4 < size; at += 4 + mmcvol::BLOCK_BYTES) {
        std::uint32_t number = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            number |= static_cast<std::uint32_t>(data[at + i]) << (8 * i);
        }
        block_bytes bytes(mmcvol::BLOCK_BYTES, 0);
        const std::size_t available = std::min<std::size_t>(mmcvol::BLOCK_BYTES, size - at - 4);
        std::memcpy(bytes.data(), data + at + 4, available);
        card.stored[number % card.blocks] = std::move(bytes);
    }
    return card;
}

bool fails(const sparse_card& card, std::uint64_t block) {
    if ((card.faults & 0x80) == 0) {
        return false;
    }
    const std::uint64_t hash = (block * 0x9E3779B97F4A7C15ull) >> 58;  // 0 to 63
    return hash < (card.faults & 0x3Fu);
}

mmcvol::block_device device_for(std::shared_ptr<const sparse_card> card) {
    mmcvol::block_device device;
    device.block_count = card->blocks;
    device.read = [card](std::uint64_t first, std::uint32_t count, std::uint8_t* into) {
        std::vector<mmcvol::block_failure> failures;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint8_t* at = into + static_cast<std::size_t>(i) * mmcvol::BLOCK_BYTES;
            const auto found = card->stored.find(first + i);
            if (found != card->stored.end()) {
                std::memcpy(at, found->second.data(), mmcvol::BLOCK_BYTES);
            } else {
                std::memset(at, 0, mmcvol::BLOCK_BYTES);
            }
            if (fails(*card, first + i)) {
                failures.push_back({first + i, "fuzzed fault"});
            }
        }
        return failures;
    };
    return device;
}

// Touches every string so that a sanitizer sees each byte the reader made.
std::size_t touch(const std::string& text) {
    std::size_t sum = 0;
    for (const char c : text) {
        sum += static_cast<unsigned char>(c);
    }
    return sum;
}

std::size_t exercise(mmcvol::volume& found) {
    std::size_t sum = touch(found.label());
    const mmcvol::volume_geometry geometry = found.geometry();
    sum += static_cast<std::size_t>(geometry.cluster_count);
    int folders = 0, files = 0;
    std::vector<mmcvol::trail> pending{mmcvol::trail{}};
    while (!pending.empty() && folders < MAX_FOLDERS) {
        const mmcvol::trail place = pending.back();
        pending.pop_back();
        ++folders;
        const mmcvol::folder_listing listing = found.list(mmcvol::trail_entry(found, place));
        for (const std::string& problem : listing.problems) {
            sum += touch(problem);
        }
        for (const mmcvol::entry& e : listing.entries) {
            sum += touch(e.name) + touch(e.short_name) + touch(e.problem) +
                   touch(mmcvol::format_timestamp(e.modified));
            // The name as an operator would type it, in other case: it must resolve to an
            // entry or fail in words.
            std::string typed = e.name;
            for (char& c : typed) {
                if (c >= 'a' && c <= 'z') {
                    c = static_cast<char>(c - 'a' + 'A');
                }
            }
            const mmcvol::result<mmcvol::trail> resolved =
                mmcvol::resolve_path(found, place, typed);
            sum += resolved.ok() ? resolved->size() : touch(resolved.error());
            if (e.dot) {
                continue;
            }
            if (e.folder) {
                if (place.size() < 8) {
                    mmcvol::trail deeper = place;
                    deeper.push_back(e);
                    pending.push_back(deeper);
                }
                continue;
            }
            if (files++ >= MAX_FILES) {
                continue;
            }
            std::uint64_t taken = 0;
            const mmcvol::file_read_report report = found.read_file(
                e, [&taken, &sum](std::uint64_t, const std::uint8_t* bytes, std::size_t count) {
                    if (count > 0) {
                        sum += bytes[0] + bytes[count - 1];
                    }
                    taken += count;
                    return taken < MAX_BYTES;
                });
            sum += touch(report.problem) + report.zeros.size();
            const mmcvol::result<std::vector<mmcvol::block_run>> blocks = found.blocks_of(e);
            sum += blocks.ok() ? blocks->size() : touch(blocks.error());
        }
    }
    for (const char* path : {"/..", "a/b/c", "/A/./../B", "//"}) {
        const mmcvol::result<mmcvol::trail> resolved = mmcvol::resolve_path(found, {}, path);
        sum += resolved.ok() ? resolved->size() : touch(resolved.error());
    }
    for (const std::string& problem : found.problems()) {
        sum += touch(problem);
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto card = std::make_shared<const sparse_card>(decode(data, size));
    // A small cache, so that blocks are pushed out and read again.
    mmcvol::block_cache cache(device_for(card), 64);
    std::size_t sum = 0;

    const mmcvol::partition_table table = mmcvol::read_partition_table(cache);
    for (const std::string& problem : table.problems) {
        sum += touch(problem);
    }
    for (const mmcvol::partition& p : table.partitions) {
        sum += touch(p.type_name) + touch(p.gpt_name) + touch(p.problem) +
               touch(p.filesystem.name) + touch(p.filesystem.label) + touch(p.filesystem.problem);
        if (!p.filesystem.readable) {
            continue;
        }
        mmcvol::result<std::unique_ptr<mmcvol::volume>> opened =
            mmcvol::open_volume(cache, p.first_block, p.block_count);
        if (opened.ok()) {
            sum += exercise(*opened.value());
        }
    }
    // Block 0 as a boot sector whatever the table says, so that a boot sector alone is fuzzed.
    mmcvol::result<std::unique_ptr<mmcvol::volume>> whole =
        mmcvol::open_volume(cache, 0, card->blocks);
    if (whole.ok()) {
        sum += exercise(*whole.value());
    } else {
        sum += touch(whole.error());
    }
    const mmcvol::used_blocks used = mmcvol::map_card_blocks(cache, table);
    sum += used.metadata.size() + used.data.size();
    for (const std::string& problem : used.problems) {
        sum += touch(problem);
    }
    // Keeps the sums from being thrown away.
    volatile std::size_t keep = sum;
    (void)keep;
    return 0;
}
