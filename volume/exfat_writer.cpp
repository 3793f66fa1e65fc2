#include "volume/exfat_writer.h"

#include <algorithm>
#include <cstring>

#include "volume/bytes.h"
#include "volume/exfat.h"
#include "volume/short_names.h"

namespace mmcvol {

namespace {

constexpr int BOOT_FAT_OFFSET = 80;
constexpr int BOOT_FAT_LENGTH = 84;
constexpr int BOOT_ROOT_CLUSTER = 96;
constexpr int BOOT_FLAGS = 106;
constexpr int BOOT_SECTOR_SHIFT = 108;
constexpr int BOOT_FAT_COUNT = 110;
constexpr int BOOT_PERCENT_IN_USE = 112;
// Outside the boot region's checksum, so the main boot sector alone is changed.
constexpr std::uint8_t FLAG_VOLUME_DIRTY = 0x02;
constexpr std::uint8_t PERCENT_UNKNOWN = 0xFF;

constexpr std::uint8_t TYPE_END = 0x00;
constexpr std::uint8_t TYPE_IN_USE = 0x80;
constexpr std::uint8_t TYPE_UNUSED = 0x05;  // a file entry no longer in use
constexpr std::uint8_t TYPE_BITMAP = 0x81;
constexpr std::uint8_t TYPE_FILE = 0x85;
constexpr std::uint8_t TYPE_STREAM = 0xC0;
constexpr std::uint8_t TYPE_NAME = 0xC1;
constexpr std::size_t ENTRY_BYTES = 32;
constexpr std::size_t SLOTS_PER_BLOCK = BLOCK_BYTES / ENTRY_BYTES;
constexpr std::size_t NAME_UNITS = 15;

constexpr int FILE_ATTRIBUTES = 4;
constexpr int FILE_CREATED = 8;
constexpr int FILE_MODIFIED = 12;
constexpr int FILE_ACCESSED = 16;
constexpr int FILE_CREATED_10MS = 20;
constexpr int FILE_MODIFIED_10MS = 21;
constexpr int FILE_CREATED_UTC = 22;
constexpr int FILE_MODIFIED_UTC = 23;
constexpr int FILE_ACCESSED_UTC = 24;
constexpr int STREAM_FLAGS = 1;
constexpr int STREAM_NAME_LENGTH = 3;
constexpr int STREAM_NAME_HASH = 4;
constexpr int STREAM_VALID_LENGTH = 8;
constexpr int STREAM_FIRST_CLUSTER = 20;
constexpr int STREAM_LENGTH = 24;
constexpr std::uint8_t STREAM_ALLOCATION_POSSIBLE = 0x01;
constexpr std::uint8_t STREAM_NO_FAT_CHAIN = 0x02;

constexpr std::uint32_t FAT_END = 0xFFFFFFFF;
constexpr std::uint32_t FAT_BAD = 0xFFFFFFF7;
constexpr int MAX_FOLDER_DEPTH = 128;

using entry_bytes = std::array<std::uint8_t, ENTRY_BYTES>;

void put16(std::uint8_t* p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}
void put32(std::uint8_t* p, std::uint32_t value) {
    put16(p, value);
    put16(p + 2, value >> 16);
}
void put64(std::uint8_t* p, std::uint64_t value) {
    put32(p, static_cast<std::uint32_t>(value));
    put32(p + 4, static_cast<std::uint32_t>(value >> 32));
}

template <typename T> result<T> fail(const std::string& why) {
    return result<T>::failure(why);
}

// Days from 1970-01-01 of a civil date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

long long seconds_of(const std::tm& t) {
    return days_from_civil(t.tm_year + 1900LL, static_cast<unsigned>(t.tm_mon + 1),
                           static_cast<unsigned>(t.tm_mday)) *
               86400 +
           t.tm_hour * 3600LL + t.tm_min * 60LL + t.tm_sec;
}

std::uint16_t name_hash(const std::u16string& upcased) {
    std::uint16_t hash = 0;
    for (const char16_t unit : upcased) {
        for (const std::uint8_t byte : {static_cast<std::uint8_t>(unit & 0xFF),
                                        static_cast<std::uint8_t>((unit >> 8) & 0xFF)}) {
            hash = static_cast<std::uint16_t>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + byte);
        }
    }
    return hash;
}

}  // namespace

void exfat_date_time(std::time_t when, std::uint32_t& stamp, std::uint8_t& ten_ms,
                     std::uint8_t& utc_offset) {
    const std::tm* found = std::localtime(&when);
    stamp = (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00
    ten_ms = 0;
    utc_offset = 0;
    if (found == nullptr) {
        return;
    }
    const std::tm local = *found;
    const std::tm* gm_found = std::gmtime(&when);
    if (gm_found != nullptr) {
        const long long quarters = (seconds_of(local) - seconds_of(*gm_found)) / 900;
        if (quarters >= -64 && quarters <= 63) {
            utc_offset = static_cast<std::uint8_t>(0x80 | (quarters & 0x7F));
        }
    }
    if (local.tm_year < 80) {
        return;
    }
    if (local.tm_year > 207) {
        stamp = (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
        ten_ms = 199;
        return;
    }
    const unsigned second = static_cast<unsigned>(std::min(local.tm_sec, 59));
    stamp = static_cast<std::uint32_t>(local.tm_year - 80) << 25 |
            static_cast<std::uint32_t>(local.tm_mon + 1) << 21 |
            static_cast<std::uint32_t>(local.tm_mday) << 16 |
            static_cast<std::uint32_t>(local.tm_hour) << 11 |
            static_cast<std::uint32_t>(local.tm_min) << 5 | second / 2;
    ten_ms = static_cast<std::uint8_t>((second % 2) * 100);
}

result<std::unique_ptr<exfat_writer>> exfat_writer::open(volume& reader, block_cache& cache,
                                                         write_function write) {
    using opened = result<std::unique_ptr<exfat_writer>>;
    if (reader.kind() != volume_kind::exfat) {
        return opened::failure("not an exFAT volume");
    }
    if (!write) {
        return opened::failure("the card is opened for reading only");
    }
    std::unique_ptr<exfat_writer> writer(new exfat_writer(reader, cache, std::move(write)));
    const result<bool> loaded = writer->load();
    if (!loaded) {
        return opened::failure(loaded.error());
    }
    return opened(std::move(writer));
}

result<bool> exfat_writer::load() {
    const volume_geometry geometry = reader_.geometry();
    first_block_ = geometry.first_block;
    const std::vector<block_failure> failed = cache_.read(first_block_, 1, boot_.data());
    if (!failed.empty()) {
        return fail<bool>("its boot sector could not be read: " + failed.front().reason);
    }
    if (boot_[BOOT_SECTOR_SHIFT] != 9) {
        return fail<bool>("its sectors are of " +
                          std::to_string(1u << (boot_[BOOT_SECTOR_SHIFT] & 15)) +
                          " bytes: only volumes of 512-byte sectors are written");
    }
    if (boot_[BOOT_FAT_COUNT] != 1) {
        return fail<bool>("it has two FATs and allocation bitmaps: such volumes are not written");
    }
    if (le16(boot_.data() + BOOT_FLAGS) & FLAG_VOLUME_DIRTY) {
        return fail<bool>("its dirty flag is set: it was not closed cleanly the last time it "
                          "was written (have a checker such as fsck.exfat or chkdsk repair it)");
    }
    fat_block_ = first_block_ + le32(boot_.data() + BOOT_FAT_OFFSET);
    fat_blocks_ = le32(boot_.data() + BOOT_FAT_LENGTH);
    data_block_ = geometry.cluster_block;
    cluster_blocks_ = geometry.cluster_bytes / 512u;
    cluster_count_ = geometry.cluster_count;
    root_cluster_ = le32(boot_.data() + BOOT_ROOT_CLUSTER);

    folding_ = &reader_.name_folding();
    for (const std::string& problem : reader_.problems()) {
        if (problem.find("up-case") != std::string::npos) {
            return fail<bool>(problem + "; names would be hashed wrongly");
        }
    }
    // The allocation bitmap's entry in the root folder.
    const result<std::vector<std::uint64_t>> root = folder_blocks(reader_.root());
    if (!root) {
        return fail<bool>(root.error());
    }
    extent bitmap;
    bool found = false;
    for (std::size_t b = 0; b < root->size() && !found; ++b) {
        const result<std::uint8_t*> bytes = block(root.value()[b]);
        if (!bytes) {
            return fail<bool>(bytes.error());
        }
        for (std::size_t s = 0; s < SLOTS_PER_BLOCK; ++s) {
            const std::uint8_t* slot = bytes.value() + s * ENTRY_BYTES;
            if (slot[0] == TYPE_END) {
                b = root->size();
                break;
            }
            if (slot[0] == TYPE_BITMAP && (slot[1] & 1) == 0) {
                bitmap.first_cluster = le32(slot + 20);
                bitmap.size = le64(slot + 24);
                found = true;
                break;
            }
        }
    }
    if (!found) {
        return fail<bool>("its root folder has no allocation bitmap");
    }
    if (bitmap.size < (cluster_count_ + 7) / 8) {
        return fail<bool>("its allocation bitmap of " + std::to_string(bitmap.size) +
                          " bytes is too short for " + std::to_string(cluster_count_) +
                          " clusters");
    }
    bitmap.size = (cluster_count_ + 7) / 8;
    const result<std::vector<std::uint32_t>> clusters = clusters_of(bitmap, false);
    if (!clusters) {
        return fail<bool>("allocation bitmap: " + clusters.error());
    }
    bitmap_clusters_ = clusters.value();
    blocks_.clear();
    return true;
}

result<std::uint8_t*> exfat_writer::block(std::uint64_t card_block) {
    auto found = blocks_.find(card_block);
    if (found == blocks_.end()) {
        block_state state;
        const std::vector<block_failure> failed = cache_.read(card_block, 1, state.bytes.data());
        if (!failed.empty()) {
            return fail<std::uint8_t*>("block " + std::to_string(card_block) +
                                       " could not be read: " + failed.front().reason);
        }
        state.on_card = state.bytes;
        found = blocks_.emplace(card_block, state).first;
    }
    return found->second.bytes.data();
}

result<std::uint8_t*> exfat_writer::fat_byte(std::uint64_t offset) {
    const std::uint64_t index = offset / BLOCK_BYTES;
    if (index >= fat_blocks_) {
        return fail<std::uint8_t*>("a FAT entry past the FAT's end");
    }
    auto found = fat_.find(index);
    if (found == fat_.end()) {
        block_state state;
        const std::vector<block_failure> failed =
            cache_.read(fat_block_ + index, 1, state.bytes.data());
        if (!failed.empty()) {
            return fail<std::uint8_t*>("FAT block " + std::to_string(fat_block_ + index) +
                                       " could not be read: " + failed.front().reason);
        }
        state.on_card = state.bytes;
        found = fat_.emplace(index, state).first;
    }
    return found->second.bytes.data() + offset % BLOCK_BYTES;
}

result<std::uint32_t> exfat_writer::get_fat(std::uint32_t cluster) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const result<std::uint8_t*> byte = fat_byte(4ull * cluster + static_cast<unsigned>(i));
        if (!byte) {
            return fail<std::uint32_t>(byte.error());
        }
        value |= static_cast<std::uint32_t>(*byte.value()) << (8 * i);
    }
    return value;
}

result<bool> exfat_writer::set_fat(std::uint32_t cluster, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        const result<std::uint8_t*> byte = fat_byte(4ull * cluster + static_cast<unsigned>(i));
        if (!byte) {
            return fail<bool>(byte.error());
        }
        *byte.value() = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return true;
}

result<std::uint8_t*> exfat_writer::bitmap_byte(std::uint64_t index) {
    const std::uint64_t block_index = index / BLOCK_BYTES;
    auto found = bitmap_.find(block_index);
    if (found == bitmap_.end()) {
        const std::uint64_t cluster = block_index / cluster_blocks_;
        if (cluster >= bitmap_clusters_.size()) {
            return fail<std::uint8_t*>("a cluster past the allocation bitmap's end");
        }
        const std::uint64_t card_block =
            cluster_card_block(bitmap_clusters_[cluster]) + block_index % cluster_blocks_;
        block_state state;
        const std::vector<block_failure> failed = cache_.read(card_block, 1, state.bytes.data());
        if (!failed.empty()) {
            return fail<std::uint8_t*>("allocation bitmap block " + std::to_string(card_block) +
                                       " could not be read: " + failed.front().reason);
        }
        state.on_card = state.bytes;
        found = bitmap_.emplace(block_index, state).first;
    }
    return found->second.bytes.data() + index % BLOCK_BYTES;
}

result<bool> exfat_writer::allocated(std::uint32_t cluster) {
    const result<std::uint8_t*> byte = bitmap_byte((cluster - 2) / 8);
    if (!byte) {
        return fail<bool>(byte.error());
    }
    return ((*byte.value() >> ((cluster - 2) % 8)) & 1) != 0;
}

result<bool> exfat_writer::mark(std::uint32_t cluster, bool used) {
    const result<std::uint8_t*> byte = bitmap_byte((cluster - 2) / 8);
    if (!byte) {
        return fail<bool>(byte.error());
    }
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << ((cluster - 2) % 8));
    *byte.value() = static_cast<std::uint8_t>(used ? *byte.value() | bit : *byte.value() & ~bit);
    return true;
}

result<std::vector<std::uint32_t>> exfat_writer::clusters_of(const extent& data, bool root) {
    using walked = result<std::vector<std::uint32_t>>;
    std::vector<std::uint32_t> clusters;
    if (data.first_cluster == 0) {
        return clusters;
    }
    const std::uint64_t count =
        root ? cluster_count_ : (data.size + cluster_bytes() - 1) / cluster_bytes();
    if (!valid(data.first_cluster)) {
        return walked::failure("its first cluster " + std::to_string(data.first_cluster) +
                               " is out of range");
    }
    if (data.contiguous) {
        if (count > cluster_count_ || data.first_cluster - 2 + count > cluster_count_) {
            return walked::failure("its clusters from " + std::to_string(data.first_cluster) +
                                   " run past the heap's end");
        }
        for (std::uint64_t k = 0; k < count; ++k) {
            clusters.push_back(data.first_cluster + static_cast<std::uint32_t>(k));
        }
        return clusters;
    }
    std::set<std::uint32_t> seen;
    std::uint32_t cluster = data.first_cluster;
    while (clusters.size() < count) {
        if (!valid(cluster)) {
            return walked::failure("the chain from cluster " + std::to_string(data.first_cluster) +
                                   " goes past the FAT's end (cluster " + std::to_string(cluster) +
                                   ")");
        }
        if (!seen.insert(cluster).second) {
            return walked::failure("the chain from cluster " + std::to_string(data.first_cluster) +
                                   " comes back to cluster " + std::to_string(cluster));
        }
        clusters.push_back(cluster);
        const auto linked = links_.find(cluster);
        const result<std::uint32_t> next =
            linked != links_.end() ? result<std::uint32_t>(linked->second) : get_fat(cluster);
        if (!next) {
            return walked::failure(next.error());
        }
        if (next.value() == FAT_END) {
            break;
        }
        if (next.value() == FAT_BAD || !valid(next.value())) {
            return walked::failure("the chain from cluster " + std::to_string(data.first_cluster) +
                                   " runs into cluster value " + std::to_string(next.value()) +
                                   " after cluster " + std::to_string(cluster));
        }
        cluster = next.value();
    }
    if (!root && clusters.size() < count) {
        return walked::failure("the chain from cluster " + std::to_string(data.first_cluster) +
                               " is shorter than its size");
    }
    return clusters;
}

result<std::uint64_t> exfat_writer::free_bytes() {
    if (!free_known_) {
        std::uint64_t used = 0;
        for (std::uint64_t index = 0; index < (cluster_count_ + 7) / 8; ++index) {
            const result<std::uint8_t*> byte = bitmap_byte(index);
            if (!byte) {
                return result<std::uint64_t>::failure(byte.error());
            }
            for (int bit = 0; bit < 8 && index * 8 + static_cast<unsigned>(bit) < cluster_count_;
                 ++bit) {
                used += (*byte.value() >> bit) & 1;
            }
        }
        free_clusters_ = cluster_count_ - used;
        free_known_ = true;
    }
    return free_clusters_ * cluster_bytes();
}

result<std::vector<std::uint32_t>> exfat_writer::allocate(std::uint64_t count) {
    using taken = result<std::vector<std::uint32_t>>;
    std::vector<std::uint32_t> clusters;
    if (count == 0) {
        return clusters;
    }
    const result<std::uint64_t> free = free_bytes();
    if (!free) {
        return taken::failure(free.error());
    }
    if (count > free_clusters_) {
        return taken::failure("needs " + std::to_string(count * cluster_bytes()) + " bytes, " +
                              std::to_string(free_clusters_ * cluster_bytes()) + " free");
    }
    // Room in a row first, from the hint on; else the first free clusters met.
    std::vector<std::uint32_t> scattered;
    std::uint32_t run_first = 0;
    std::uint64_t run = 0;
    for (std::uint32_t i = 0; i < cluster_count_ && clusters.empty(); ++i) {
        const std::uint32_t cluster = 2 + (hint_ - 2 + i) % cluster_count_;
        if (cluster == 2) {
            run = 0;
        }
        const result<bool> used = allocated(cluster);
        if (!used) {
            return taken::failure(used.error());
        }
        if (used.value()) {
            run = 0;
            continue;
        }
        run_first = run == 0 ? cluster : run_first;
        ++run;
        if (scattered.size() < count) {
            scattered.push_back(cluster);
        }
        if (run == count) {
            for (std::uint64_t k = 0; k < count; ++k) {
                clusters.push_back(run_first + static_cast<std::uint32_t>(k));
            }
        }
    }
    if (clusters.empty()) {
        if (scattered.size() < count) {
            return taken::failure("needs " + std::to_string(count * cluster_bytes()) + " bytes, " +
                                  std::to_string(scattered.size() * cluster_bytes()) + " free");
        }
        clusters = scattered;
    }
    for (std::uint32_t cluster : clusters) {
        const result<bool> marked = mark(cluster, true);
        if (!marked) {
            return taken::failure(marked.error());
        }
    }
    free_clusters_ -= count;
    hint_ = clusters.back() + 1 - 2 < cluster_count_ ? clusters.back() + 1 : 2;
    return clusters;
}

result<std::vector<std::uint64_t>> exfat_writer::folder_blocks(const entry& folder) {
    using found = result<std::vector<std::uint64_t>>;
    std::vector<std::uint32_t> clusters;
    const auto grown = grown_.find(folder.data.first_cluster);
    if (grown != grown_.end()) {
        clusters = grown->second.clusters;
    } else {
        const bool root = folder.data.first_cluster == root_cluster_;
        const result<std::vector<std::uint32_t>> chain = clusters_of(folder.data, root);
        if (!chain) {
            return found::failure("folder " + folder.name + ": " + chain.error());
        }
        clusters = chain.value();
    }
    if (clusters.empty()) {
        return found::failure("folder " + folder.name + " has no clusters");
    }
    std::vector<std::uint64_t> list;
    for (std::uint32_t cluster : clusters) {
        for (std::uint32_t b = 0; b < cluster_blocks_; ++b) {
            list.push_back(cluster_card_block(cluster) + b);
        }
    }
    return list;
}

result<std::vector<exfat_writer::found_set>> exfat_writer::sets_in(const entry& folder) {
    using found = result<std::vector<found_set>>;
    const result<std::vector<std::uint64_t>> list = folder_blocks(folder);
    if (!list) {
        return found::failure(list.error());
    }
    std::vector<slot_place> places;
    for (std::uint64_t card_block : list.value()) {
        const result<std::uint8_t*> bytes = block(card_block);
        if (!bytes) {
            return found::failure(bytes.error());
        }
        bool ended = false;
        for (std::size_t s = 0; s < SLOTS_PER_BLOCK && !ended; ++s) {
            ended = bytes.value()[s * ENTRY_BYTES] == TYPE_END;
            if (!ended) {
                places.push_back({card_block, s * ENTRY_BYTES});
            }
        }
        if (ended) {
            break;
        }
    }
    std::vector<found_set> sets;
    for (std::size_t k = 0; k < places.size(); ++k) {
        const std::uint8_t* file = slot(places[k]);
        if (file[0] != TYPE_FILE) {
            continue;
        }
        const std::size_t count = 1u + file[1];
        if (count < 3 || k + count > places.size()) {
            continue;
        }
        std::vector<std::uint8_t> bytes;
        found_set set;
        for (std::size_t j = 0; j < count; ++j) {
            const std::uint8_t* e = slot(places[k + j]);
            bytes.insert(bytes.end(), e, e + ENTRY_BYTES);
            set.slots.push_back(places[k + j]);
        }
        if (entry_set_checksum(bytes.data(), count) != le16(file + 2) ||
            bytes[ENTRY_BYTES] != TYPE_STREAM) {
            continue;
        }
        const std::uint8_t* stream = bytes.data() + ENTRY_BYTES;
        std::vector<std::uint16_t> units;
        const std::size_t length = stream[STREAM_NAME_LENGTH];
        for (std::size_t j = 2; j < count && units.size() < length; ++j) {
            const std::uint8_t* e = bytes.data() + j * ENTRY_BYTES;
            if (e[0] != TYPE_NAME) {
                break;
            }
            for (std::size_t u = 0; u < NAME_UNITS && units.size() < length; ++u) {
                units.push_back(le16(e + 2 + 2 * u));
            }
        }
        set.name = utf16_to_utf8(units.data(), units.size());
        set.folder = (le16(file + FILE_ATTRIBUTES) & ATTR_FOLDER) != 0;
        if (stream[STREAM_FLAGS] & STREAM_ALLOCATION_POSSIBLE) {
            set.data.first_cluster = le32(stream + STREAM_FIRST_CLUSTER);
            set.data.size = le64(stream + STREAM_LENGTH);
            set.data.contiguous = (stream[STREAM_FLAGS] & STREAM_NO_FAT_CHAIN) != 0;
        }
        sets.push_back(set);
        k += count - 1;
    }
    return sets;
}

result<exfat_writer::found_set> exfat_writer::set_of(const entry& folder, const entry& target) {
    const result<std::vector<found_set>> sets = sets_in(folder);
    if (!sets) {
        return fail<found_set>(sets.error());
    }
    for (const found_set& set : sets.value()) {
        if (set.name == target.name && set.data.first_cluster == target.data.first_cluster) {
            return set;
        }
    }
    return fail<found_set>(target.name + " is not in folder " + folder.name);
}

void exfat_writer::touch(std::uint64_t card_block) {
    if (std::find(folder_order_.begin(), folder_order_.end(), card_block) == folder_order_.end()) {
        folder_order_.push_back(card_block);
    }
    if (!ops_.empty()) {
        ops_.back().blocks.insert(card_block);
    }
}

void exfat_writer::seal(const std::vector<slot_place>& places) {
    std::vector<std::uint8_t> bytes;
    for (const slot_place& place : places) {
        bytes.insert(bytes.end(), slot(place), slot(place) + ENTRY_BYTES);
    }
    put16(slot(places.front()) + 2, entry_set_checksum(bytes.data(), places.size()));
    // The block with the file entry last: the set counts only once it lands.
    for (auto place = places.rbegin(); place != places.rend(); ++place) {
        touch(place->block);
    }
}

result<bool> exfat_writer::find_stream(const entry& from, std::uint32_t first, int depth,
                                       found_set& place) {
    if (depth > MAX_FOLDER_DEPTH) {
        return fail<bool>("folders nested deeper than " + std::to_string(MAX_FOLDER_DEPTH) +
                          ": a folder loop");
    }
    const result<std::vector<found_set>> sets = sets_in(from);
    if (!sets) {
        return fail<bool>(sets.error());
    }
    for (const found_set& set : sets.value()) {
        if (!set.folder || set.data.first_cluster == 0) {
            continue;
        }
        if (set.data.first_cluster == first) {
            place = set;
            return true;
        }
        entry inner;
        inner.name = from.name + "/" + set.name;
        inner.folder = true;
        inner.data = set.data;
        const result<bool> deeper = find_stream(inner, first, depth + 1, place);
        if (!deeper || deeper.value()) {
            return deeper;
        }
    }
    return false;
}

result<bool> exfat_writer::grow(const entry& folder, std::vector<std::uint64_t>& list) {
    const bool root = folder.data.first_cluster == root_cluster_;
    auto known = grown_.find(folder.data.first_cluster);
    std::vector<slot_place> set_places;
    if (!root) {
        // The folder's own entry set, found from the root, holds its size.
        found_set own;
        const result<bool> found = find_stream(reader_.root(), folder.data.first_cluster, 0, own);
        if (!found) {
            return found;
        }
        if (!found.value()) {
            return fail<bool>("folder " + folder.name + " has no entry to grow it by");
        }
        set_places = own.slots;
    }
    std::vector<std::uint32_t> clusters;
    for (std::size_t b = 0; b < list.size(); b += cluster_blocks_) {
        clusters.push_back(
            static_cast<std::uint32_t>((list[b] - data_block_) / cluster_blocks_ + 2));
    }
    const result<std::vector<std::uint32_t>> added = allocate(1);
    if (!added) {
        return fail<bool>(added.error());
    }
    const std::uint32_t last = clusters.back();
    const std::uint32_t fresh_cluster = added->front();
    for (std::uint32_t k = 0; k < cluster_blocks_; ++k) {
        block_state fresh;
        fresh.fresh = true;
        fresh.on_card.fill(0xFF);
        const std::uint64_t at = cluster_card_block(fresh_cluster) + k;
        blocks_[at] = fresh;
        list.push_back(at);
    }
    bool contiguous = false;
    if (!root) {
        std::uint8_t* stream = slot(set_places[1]);
        contiguous = (stream[STREAM_FLAGS] & STREAM_NO_FAT_CHAIN) != 0 && fresh_cluster == last + 1;
        if (!contiguous && (stream[STREAM_FLAGS] & STREAM_NO_FAT_CHAIN) != 0) {
            // A chain for the clusters in a row it had, harmless until the flag goes.
            for (std::size_t k = 0; k + 1 < clusters.size(); ++k) {
                if (!set_fat(clusters[k], clusters[k + 1])) {
                    return fail<bool>("the FAT could not be read");
                }
            }
            stream[STREAM_FLAGS] =
                static_cast<std::uint8_t>(stream[STREAM_FLAGS] & ~STREAM_NO_FAT_CHAIN);
        }
        const std::uint64_t size =
            (clusters.size() + 1) * static_cast<std::uint64_t>(cluster_bytes());
        put64(stream + STREAM_VALID_LENGTH, size);
        put64(stream + STREAM_LENGTH, size);
    }
    if (!contiguous) {
        if (!set_fat(fresh_cluster, FAT_END)) {
            return fail<bool>("the FAT could not be read");
        }
        // Linked only after what the new cluster names is on the card.
        links_[last] = fresh_cluster;
    }
    if (!root) {
        seal(set_places);
    }
    clusters.push_back(fresh_cluster);
    if (known == grown_.end()) {
        grown_[folder.data.first_cluster] = {folder.data.first_cluster, clusters, root};
    } else {
        known->second.clusters = clusters;
    }
    return true;
}

result<std::vector<exfat_writer::slot_place>> exfat_writer::find_room(const entry& folder,
                                                                      std::size_t slots) {
    using found = result<std::vector<slot_place>>;
    result<std::vector<std::uint64_t>> list = folder_blocks(folder);
    if (!list) {
        return found::failure(list.error());
    }
    // A set that fits in one block goes in one, so that a set changed later is changed in one
    // write. Past the end mark no entry may be left as an end mark before it: the rest of the
    // block it would skip is marked unused, written after the set, so that until then the end
    // mark hides the set.
    const bool one_block = slots <= SLOTS_PER_BLOCK;
    std::optional<slot_place> end_mark;
    std::vector<slot_place> run;
    for (std::size_t b = 0;; ++b) {
        if (b == list->size()) {
            if (list->size() * BLOCK_BYTES >= 256ull * 1024 * 1024) {
                return found::failure("folder " + folder.name + " holds the most entries it can");
            }
            const result<bool> grown = grow(folder, list.value());
            if (!grown) {
                return found::failure(grown.error());
            }
        }
        const result<std::uint8_t*> bytes = block(list.value()[b]);
        if (!bytes) {
            return found::failure(bytes.error());
        }
        if (one_block) {
            run.clear();
        }
        for (std::size_t s = 0; s < SLOTS_PER_BLOCK; ++s) {
            const std::uint8_t type = bytes.value()[s * ENTRY_BYTES];
            if (type == TYPE_END && !end_mark) {
                end_mark = slot_place{list.value()[b], s * ENTRY_BYTES};
            }
            if ((type & TYPE_IN_USE) == 0) {
                run.push_back({list.value()[b], s * ENTRY_BYTES});
                if (run.size() == slots) {
                    gap_ = end_mark && end_mark->block != run.front().block
                               ? end_mark
                               : std::optional<slot_place>();
                    return run;
                }
            } else {
                run.clear();
            }
        }
    }
}

std::vector<entry_bytes> exfat_writer::make_set(const std::string& name, const std::uint8_t* file,
                                                const std::uint8_t* stream) const {
    const std::u16string units = utf8_to_utf16(name);
    std::u16string upcased;
    for (const char16_t unit : units) {
        upcased.push_back(
            static_cast<char16_t>(folding_->upcase(static_cast<std::uint16_t>(unit))));
    }
    const std::size_t name_entries = (units.size() + NAME_UNITS - 1) / NAME_UNITS;
    std::vector<entry_bytes> set(2 + name_entries);
    std::memcpy(set[0].data(), file, ENTRY_BYTES);
    std::memcpy(set[1].data(), stream, ENTRY_BYTES);
    set[0][0] = TYPE_FILE;
    set[0][1] = static_cast<std::uint8_t>(1 + name_entries);
    set[1][0] = TYPE_STREAM;
    set[1][STREAM_NAME_LENGTH] = static_cast<std::uint8_t>(units.size());
    put16(set[1].data() + STREAM_NAME_HASH, name_hash(upcased));
    for (std::size_t k = 0; k < name_entries; ++k) {
        entry_bytes& e = set[2 + k];
        e[0] = TYPE_NAME;
        for (std::size_t u = 0; u < NAME_UNITS && k * NAME_UNITS + u < units.size(); ++u) {
            put16(e.data() + 2 + 2 * u, units[k * NAME_UNITS + u]);
        }
    }
    return set;
}

result<std::vector<exfat_writer::slot_place>>
exfat_writer::insert(const entry& folder, const std::vector<entry_bytes>& set) {
    const result<std::vector<slot_place>> places = find_room(folder, set.size());
    if (!places) {
        return places;
    }
    const std::optional<slot_place> gap = gap_;
    gap_.reset();
    for (std::size_t k = 0; k < set.size(); ++k) {
        std::memcpy(slot(places.value()[k]), set[k].data(), ENTRY_BYTES);
    }
    seal(places.value());
    if (gap) {
        for (std::size_t at = gap->offset; at < BLOCK_BYTES; at += ENTRY_BYTES) {
            std::uint8_t* skipped = blocks_.at(gap->block).bytes.data() + at;
            if (skipped[0] == TYPE_END) {
                skipped[0] = TYPE_UNUSED;
            }
        }
        touch(gap->block);
    }
    return places;
}

result<bool> exfat_writer::check_folder(const entry& folder) {
    std::set<std::uint32_t> used;
    const result<std::vector<std::uint64_t>> own = folder_blocks(folder);
    if (!own) {
        return fail<bool>(own.error());
    }
    for (std::size_t b = 0; b < own->size(); b += cluster_blocks_) {
        used.insert(
            static_cast<std::uint32_t>((own.value()[b] - data_block_) / cluster_blocks_ + 2));
    }
    const result<std::vector<found_set>> sets = sets_in(folder);
    if (!sets) {
        return fail<bool>(sets.error());
    }
    for (const found_set& set : sets.value()) {
        const result<std::vector<std::uint32_t>> clusters = clusters_of(set.data, false);
        if (!clusters) {
            return fail<bool>(set.name + " in folder " + folder.name + ": " + clusters.error());
        }
        for (std::uint32_t cluster : clusters.value()) {
            if (!used.insert(cluster).second) {
                return fail<bool>("the clusters of " + set.name + " in folder " + folder.name +
                                  " cross another's at cluster " + std::to_string(cluster));
            }
            const result<bool> marked = allocated(cluster);
            if (!marked) {
                return fail<bool>(marked.error());
            }
            if (!marked.value()) {
                return fail<bool>("cluster " + std::to_string(cluster) + " of " + set.name +
                                  " in folder " + folder.name +
                                  " is free in the allocation bitmap");
            }
        }
    }
    return true;
}

result<bool> exfat_writer::plan_stream(put_source source, std::uint8_t* stream) {
    const std::uint64_t count = (source.size + cluster_bytes() - 1) / cluster_bytes();
    const result<std::vector<std::uint32_t>> taken = allocate(count);
    if (!taken) {
        return fail<bool>(taken.error());
    }
    const std::vector<std::uint32_t>& clusters = taken.value();
    bool in_row = true;
    for (std::size_t k = 1; k < clusters.size(); ++k) {
        in_row = in_row && clusters[k] == clusters[k - 1] + 1;
    }
    if (!in_row) {
        for (std::size_t k = 0; k < clusters.size(); ++k) {
            if (!set_fat(clusters[k], k + 1 < clusters.size() ? clusters[k + 1] : FAT_END)) {
                return fail<bool>("the FAT could not be read");
            }
        }
    }
    stream[STREAM_FLAGS] = static_cast<std::uint8_t>(
        STREAM_ALLOCATION_POSSIBLE | (in_row && !clusters.empty() ? STREAM_NO_FAT_CHAIN : 0));
    put64(stream + STREAM_VALID_LENGTH, source.size);
    put32(stream + STREAM_FIRST_CLUSTER, clusters.empty() ? 0 : clusters.front());
    put64(stream + STREAM_LENGTH, source.size);

    sources_.push_back(std::move(source));
    std::uint64_t left = (sources_.back().size + BLOCK_BYTES - 1) / BLOCK_BYTES;
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < clusters.size() && left > 0;) {
        std::size_t end = k + 1;
        while (end < clusters.size() && clusters[end] == clusters[end - 1] + 1) {
            ++end;
        }
        const std::uint64_t blocks = std::min<std::uint64_t>(left, (end - k) * cluster_blocks_);
        data_.push_back({cluster_card_block(clusters[k]), blocks, sources_.size() - 1, offset});
        offset += blocks * BLOCK_BYTES;
        left -= blocks;
        k = end;
    }
    return true;
}

namespace {

void set_times(std::uint8_t* file, std::time_t modified, std::time_t created) {
    std::uint32_t stamp = 0;
    std::uint8_t ten_ms = 0, offset = 0;
    exfat_date_time(created, stamp, ten_ms, offset);
    put32(file + FILE_CREATED, stamp);
    file[FILE_CREATED_10MS] = ten_ms;
    file[FILE_CREATED_UTC] = offset;
    exfat_date_time(modified, stamp, ten_ms, offset);
    put32(file + FILE_MODIFIED, stamp);
    file[FILE_MODIFIED_10MS] = ten_ms;
    file[FILE_MODIFIED_UTC] = offset;
    put32(file + FILE_ACCESSED, stamp);
    file[FILE_ACCESSED_UTC] = offset;
}

}  // namespace

result<entry> exfat_writer::add_file(const entry& folder, const std::string& name,
                                     put_source source, const std::string& path) {
    const std::string fault = name_fault(name);
    if (!fault.empty()) {
        return result<entry>::failure(name + ": " + fault);
    }
    ops_.push_back({path, {}});
    entry_bytes file{}, stream{};
    put16(file.data() + FILE_ATTRIBUTES, ATTR_ARCHIVE);
    set_times(file.data(), source.modified, source.modified);
    const std::uint64_t size = source.size;
    const result<bool> planned = plan_stream(std::move(source), stream.data());
    if (!planned) {
        ops_.pop_back();
        return result<entry>::failure(planned.error());
    }
    const result<std::vector<slot_place>> placed =
        insert(folder, make_set(name, file.data(), stream.data()));
    if (!placed) {
        return result<entry>::failure(placed.error());
    }
    entry added;
    added.name = name;
    added.size = size;
    added.data.first_cluster = le32(stream.data() + STREAM_FIRST_CLUSTER);
    added.data.size = size;
    return added;
}

result<entry> exfat_writer::add_folder(const entry& folder, const std::string& name,
                                       const std::string& path) {
    const std::string fault = name_fault(name);
    if (!fault.empty()) {
        return result<entry>::failure(name + ": " + fault);
    }
    ops_.push_back({path, {}});
    const result<std::vector<std::uint32_t>> taken = allocate(1);
    if (!taken) {
        return result<entry>::failure(taken.error());
    }
    const std::uint32_t cluster = taken->front();
    for (std::uint32_t k = 0; k < cluster_blocks_; ++k) {
        block_state fresh;
        fresh.fresh = true;
        fresh.on_card.fill(0xFF);
        blocks_[cluster_card_block(cluster) + k] = fresh;
    }
    ops_.back().blocks.insert(cluster_card_block(cluster));
    entry_bytes file{}, stream{};
    put16(file.data() + FILE_ATTRIBUTES, ATTR_FOLDER);
    const std::time_t now = std::time(nullptr);
    set_times(file.data(), now, now);
    stream[STREAM_FLAGS] = STREAM_ALLOCATION_POSSIBLE | STREAM_NO_FAT_CHAIN;
    put64(stream.data() + STREAM_VALID_LENGTH, cluster_bytes());
    put32(stream.data() + STREAM_FIRST_CLUSTER, cluster);
    put64(stream.data() + STREAM_LENGTH, cluster_bytes());
    const result<std::vector<slot_place>> placed =
        insert(folder, make_set(name, file.data(), stream.data()));
    if (!placed) {
        return result<entry>::failure(placed.error());
    }
    entry added;
    added.name = name;
    added.folder = true;
    added.attributes = ATTR_FOLDER;
    added.data.first_cluster = cluster;
    added.data.size = added.data.valid_size = cluster_bytes();
    added.data.contiguous = true;
    return added;
}

result<bool> exfat_writer::replace_file(const entry& folder, const entry& old, put_source source,
                                        const std::string& path) {
    const result<found_set> set = set_of(folder, old);
    if (!set) {
        return fail<bool>(set.error());
    }
    const result<std::vector<std::uint32_t>> old_clusters = clusters_of(set->data, false);
    if (!old_clusters) {
        return fail<bool>(old.name + ": " + old_clusters.error());
    }
    ops_.push_back({path, {}});
    std::uint8_t* file = slot(set->slots[0]);
    std::uint8_t* stream = slot(set->slots[1]);
    entry_bytes planned_stream{};
    std::memcpy(planned_stream.data(), stream, ENTRY_BYTES);
    const std::time_t modified = source.modified;
    const result<bool> planned = plan_stream(std::move(source), planned_stream.data());
    if (!planned) {
        ops_.pop_back();
        return planned;
    }
    // The set is found again: planning may have read other blocks, never moved these.
    file = slot(set->slots[0]);
    stream = slot(set->slots[1]);
    std::memcpy(stream, planned_stream.data(), ENTRY_BYTES);
    std::uint32_t stamp = 0;
    std::uint8_t ten_ms = 0, offset = 0;
    exfat_date_time(modified, stamp, ten_ms, offset);
    put32(file + FILE_MODIFIED, stamp);
    file[FILE_MODIFIED_10MS] = ten_ms;
    file[FILE_MODIFIED_UTC] = offset;
    put32(file + FILE_ACCESSED, stamp);
    file[FILE_ACCESSED_UTC] = offset;
    if (set->slots[0].block == set->slots[1].block) {
        seal(set->slots);
    } else {
        // A set whose file entry and stream extension lie in two blocks cannot change in one
        // write: it is written anew, and the old one marked unused after. A card pulled between
        // leaves the file under its name twice, the old bytes and the new, both whole.
        const std::string name = set->name;
        entry_bytes changed_file{}, changed_stream{};
        std::memcpy(changed_file.data(), file, ENTRY_BYTES);
        std::memcpy(changed_stream.data(), stream, ENTRY_BYTES);
        for (const slot_place& place : set->slots) {
            std::memcpy(slot(place), blocks_.at(place.block).on_card.data() + place.offset,
                        ENTRY_BYTES);
        }
        const result<std::vector<slot_place>> placed =
            insert(folder, make_set(name, changed_file.data(), changed_stream.data()));
        if (!placed) {
            return fail<bool>(placed.error());
        }
        for (const slot_place& place : set->slots) {
            slot(place)[0] = static_cast<std::uint8_t>(slot(place)[0] & ~TYPE_IN_USE);
            touch(place.block);
        }
    }
    frees_.insert(frees_.end(), old_clusters->begin(), old_clusters->end());
    return true;
}

result<bool> exfat_writer::gather_tree(const entry& folder, std::vector<std::uint32_t>& clusters,
                                       int depth) {
    if (depth > MAX_FOLDER_DEPTH) {
        return fail<bool>("folders nested deeper than " + std::to_string(MAX_FOLDER_DEPTH) +
                          ": a folder loop");
    }
    const result<std::vector<std::uint32_t>> own = clusters_of(folder.data, false);
    if (!own) {
        return fail<bool>(folder.name + ": " + own.error());
    }
    clusters.insert(clusters.end(), own->begin(), own->end());
    if (own->empty()) {
        return true;
    }
    const result<std::vector<found_set>> sets = sets_in(folder);
    if (!sets) {
        return fail<bool>(sets.error());
    }
    for (const found_set& set : sets.value()) {
        entry inner;
        inner.name = folder.name + "/" + set.name;
        inner.folder = set.folder;
        inner.data = set.data;
        if (set.folder) {
            const result<bool> deeper = gather_tree(inner, clusters, depth + 1);
            if (!deeper) {
                return deeper;
            }
        } else {
            const result<std::vector<std::uint32_t>> file = clusters_of(set.data, false);
            if (!file) {
                return fail<bool>(inner.name + ": " + file.error());
            }
            clusters.insert(clusters.end(), file->begin(), file->end());
        }
    }
    return true;
}

result<bool> exfat_writer::remove(const entry& folder, const entry& target,
                                  const std::string& path) {
    const result<found_set> set = set_of(folder, target);
    if (!set) {
        return fail<bool>(set.error());
    }
    std::vector<std::uint32_t> clusters;
    entry whole = target;
    whole.data = set->data;
    const result<bool> gathered =
        set->folder ? gather_tree(whole, clusters, 0) : result<bool>(true);
    if (!gathered) {
        return gathered;
    }
    if (!set->folder) {
        const result<std::vector<std::uint32_t>> file = clusters_of(set->data, false);
        if (!file) {
            return fail<bool>(target.name + ": " + file.error());
        }
        clusters = file.value();
    }
    const std::set<std::uint32_t> distinct(clusters.begin(), clusters.end());
    if (distinct.size() != clusters.size()) {
        return fail<bool>(target.name + ": the clusters of what it holds cross each other");
    }
    ops_.push_back({path, {}});
    for (const slot_place& place : set->slots) {
        slot(place)[0] = static_cast<std::uint8_t>(slot(place)[0] & ~TYPE_IN_USE);
        touch(place.block);
    }
    frees_.insert(frees_.end(), clusters.begin(), clusters.end());
    return true;
}

result<bool> exfat_writer::move(const entry& folder, const entry& target, const entry& to_folder,
                                const std::string& new_name, const std::string& path) {
    const std::string fault = name_fault(new_name);
    if (!fault.empty()) {
        return fail<bool>(new_name + ": " + fault);
    }
    const result<found_set> set = set_of(folder, target);
    if (!set) {
        return fail<bool>(set.error());
    }
    entry_bytes file{}, stream{};
    std::memcpy(file.data(), slot(set->slots[0]), ENTRY_BYTES);
    std::memcpy(stream.data(), slot(set->slots[1]), ENTRY_BYTES);
    ops_.push_back({path, {}});
    // The new set goes first: a card pulled between the two leaves the file under both names.
    const result<std::vector<slot_place>> placed =
        insert(to_folder, make_set(new_name, file.data(), stream.data()));
    if (!placed) {
        return fail<bool>(placed.error());
    }
    for (const slot_place& place : set->slots) {
        slot(place)[0] = static_cast<std::uint8_t>(slot(place)[0] & ~TYPE_IN_USE);
        touch(place.block);
    }
    return true;
}

bool exfat_writer::write_changed(std::map<std::uint64_t, block_state>& blocks,
                                 const std::function<std::uint64_t(std::uint64_t)>& card_block,
                                 commit_report& report) {
    std::vector<std::uint64_t> changed;
    for (const auto& [index, state] : blocks) {
        if (state.bytes != state.on_card) {
            changed.push_back(index);
        }
    }
    for (std::size_t k = 0; k < changed.size();) {
        std::size_t end = k + 1;
        while (end < changed.size() && changed[end] == changed[end - 1] + 1 &&
               card_block(changed[end]) == card_block(changed[end - 1]) + 1 &&
               end - k < MAX_WRITE_BLOCKS) {
            ++end;
        }
        std::vector<std::uint8_t> run((end - k) * BLOCK_BYTES);
        for (std::size_t j = k; j < end; ++j) {
            std::memcpy(run.data() + (j - k) * BLOCK_BYTES, blocks.at(changed[j]).bytes.data(),
                        BLOCK_BYTES);
        }
        if (!write_blocks(write_, card_block(changed[k]), end - k, run.data(), report)) {
            return false;
        }
        for (std::size_t j = k; j < end; ++j) {
            blocks.at(changed[j]).on_card = blocks.at(changed[j]).bytes;
        }
        k = end;
    }
    return true;
}

bool exfat_writer::write_boot(bool dirty, commit_report& report) {
    std::array<std::uint8_t, BLOCK_BYTES> bytes = boot_;
    const std::uint16_t flags = le16(bytes.data() + BOOT_FLAGS);
    put16(bytes.data() + BOOT_FLAGS,
          dirty ? flags | FLAG_VOLUME_DIRTY : flags & ~FLAG_VOLUME_DIRTY);
    if (!dirty && bytes[BOOT_PERCENT_IN_USE] != PERCENT_UNKNOWN) {
        bytes[BOOT_PERCENT_IN_USE] =
            free_known_ && cluster_count_ > 0
                ? static_cast<std::uint8_t>((cluster_count_ - free_clusters_) * 100 /
                                            cluster_count_)
                : PERCENT_UNKNOWN;
    }
    if (!write_blocks(write_, first_block_, 1, bytes.data(), report)) {
        return false;
    }
    if (!dirty) {
        boot_ = bytes;
    }
    return true;
}

void exfat_writer::forget_plan() {
    fat_.clear();
    bitmap_.clear();
    blocks_.clear();
    folder_order_.clear();
    frees_.clear();
    links_.clear();
    grown_.clear();
    data_.clear();
    sources_.clear();
    ops_.clear();
    free_known_ = false;
    cache_.forget();
}

commit_report exfat_writer::commit(const std::function<void(std::uint64_t bytes)>& progress) {
    commit_report report;
    std::set<std::uint64_t> written;
    const auto finish = [&]() {
        sort_planned(ops_, written, report);
        forget_plan();
        return report;
    };
    if (ops_.empty()) {
        return finish();
    }
    // Nothing on the card names what was taken yet: the clean mark goes back.
    const auto undo_before_bitmap = [&]() {
        commit_report quiet;
        write_boot(false, quiet);
        return finish();
    };
    if (!write_boot(true, report)) {
        return finish();
    }
    if (!write_file_runs(write_, data_, sources_, progress, report)) {
        return undo_before_bitmap();
    }
    // New folders' clusters, in runs.
    std::vector<fresh_block> fresh;
    for (const auto& [card_block, state] : blocks_) {
        if (state.fresh) {
            fresh.push_back({card_block, state.bytes.data()});
        }
    }
    if (!write_fresh_blocks(write_, fresh, written, report)) {
        return undo_before_bitmap();
    }
    const auto fat_block = [this](std::uint64_t index) { return fat_block_ + index; };
    const auto bitmap_block = [this](std::uint64_t index) {
        return cluster_card_block(bitmap_clusters_[index / cluster_blocks_]) +
               index % cluster_blocks_;
    };
    // Chains and the bitmap before any entry names them. A FAT entry of a free cluster means
    // nothing, so only the bitmap is put back when it does not all land.
    if (!write_changed(fat_, fat_block, report)) {
        return undo_before_bitmap();
    }
    std::map<std::uint64_t, std::array<std::uint8_t, BLOCK_BYTES>> before;
    for (const auto& [index, state] : bitmap_) {
        before[index] = state.on_card;
    }
    if (!write_changed(bitmap_, bitmap_block, report)) {
        commit_report quiet;
        for (auto& [index, state] : bitmap_) {
            if (state.bytes != before[index]) {
                state.bytes = before[index];
                state.on_card = before[index];
                state.on_card[0] = static_cast<std::uint8_t>(~state.on_card[0]);
            }
        }
        if (write_changed(bitmap_, bitmap_block, quiet)) {
            write_boot(false, quiet);
        }
        return finish();
    }
    for (const auto& [last, added] : links_) {
        if (!set_fat(last, added) || !write_changed(fat_, fat_block, report)) {
            report.ok = false;
            if (report.failure.empty()) {
                report.failure = "the FAT could not be read to grow a folder";
            }
            return finish();
        }
    }
    for (std::uint64_t card_block : folder_order_) {
        block_state& state = blocks_.at(card_block);
        if (state.fresh || state.bytes == state.on_card) {
            written.insert(card_block);
            continue;
        }
        if (!write_blocks(write_, card_block, 1, state.bytes.data(), report)) {
            return finish();
        }
        state.on_card = state.bytes;
        written.insert(card_block);
    }
    // Clusters freed only once no entry names them.
    for (std::uint32_t cluster : frees_) {
        if (!mark(cluster, false)) {
            report.ok = false;
            report.failure = "the allocation bitmap could not be read to free cluster " +
                             std::to_string(cluster);
            return finish();
        }
    }
    if (!write_changed(bitmap_, bitmap_block, report)) {
        return finish();
    }
    if (free_known_) {
        free_clusters_ += frees_.size();
    }
    write_boot(false, report);
    return finish();
}

}  // namespace mmcvol
