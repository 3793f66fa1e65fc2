#include "volume/fat_writer.h"

#include <algorithm>
#include <cstring>

#include "volume/bytes.h"
#include "volume/fat.h"
#include "volume/names.h"

namespace mmcvol {

namespace {

constexpr int BPB_BYTES_PER_SECTOR = 11;
constexpr int BPB_SECTORS_PER_CLUSTER = 13;
constexpr int BPB_RESERVED_SECTORS = 14;
constexpr int BPB_FAT_COUNT = 16;
constexpr int BPB_ROOT_ENTRIES = 17;
constexpr int BPB_FAT_SECTORS_16 = 22;
constexpr int BPB_FAT_SECTORS_32 = 36;
constexpr int BPB_EXT_FLAGS = 40;
constexpr int BPB_ROOT_CLUSTER = 44;
constexpr int BPB_FSINFO_SECTOR = 48;

constexpr int DIR_ATTRIBUTES = 11;
constexpr int DIR_CASE = 12;
constexpr int DIR_CREATE_TIME = 14;
constexpr int DIR_CREATE_DATE = 16;
constexpr int DIR_ACCESS_DATE = 18;
constexpr int DIR_CLUSTER_HIGH = 20;
constexpr int DIR_WRITE_TIME = 22;
constexpr int DIR_WRITE_DATE = 24;
constexpr int DIR_CLUSTER_LOW = 26;
constexpr int DIR_SIZE = 28;
constexpr std::uint8_t ATTR_VOLUME_LABEL = 0x08;
constexpr std::uint8_t ATTR_LONG_NAME = 0x0F;
constexpr std::uint8_t ENTRY_END = 0x00;
constexpr std::uint8_t ENTRY_DELETED = 0xE5;
constexpr std::uint8_t ENTRY_E5_ESCAPE = 0x05;
constexpr std::size_t ENTRY_BYTES = 32;
constexpr std::size_t SLOTS_PER_BLOCK = BLOCK_BYTES / ENTRY_BYTES;
constexpr std::uint64_t FOLDER_MAX_SLOTS = 65536;

constexpr std::uint32_t FSINFO_LEAD = 0x41615252;
constexpr std::uint32_t FSINFO_STRUCT = 0x61417272;
constexpr std::uint32_t FSINFO_TRAIL = 0xAA550000;
constexpr int FSINFO_FREE = 488;
constexpr int FSINFO_NEXT = 492;
constexpr std::uint32_t FSINFO_UNKNOWN = 0xFFFFFFFF;

// The clean bit in the FAT's second entry: FAT16 bit 15, FAT32 bit 27. Clear while a writer is
// at work, so that a volume left so is checked before it is trusted.
constexpr std::size_t FAT16_CLEAN_BYTE = 3;
constexpr std::uint8_t FAT16_CLEAN_MASK = 0x80;
constexpr std::size_t FAT32_CLEAN_BYTE = 7;
constexpr std::uint8_t FAT32_CLEAN_MASK = 0x08;

// Folders nested deeper than this are taken for a loop.
constexpr int MAX_FOLDER_DEPTH = 128;

void put16(std::uint8_t* p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}
void put32(std::uint8_t* p, std::uint32_t value) {
    put16(p, value);
    put16(p + 2, value >> 16);
}

// "NAME.EXT" as the reader shows a short entry, case flags applied.
std::string shown_short_name(const std::uint8_t* slot) {
    std::uint8_t base[8], extension[3];
    std::memcpy(base, slot, 8);
    std::memcpy(extension, slot + 8, 3);
    if (base[0] == ENTRY_E5_ESCAPE) {
        base[0] = ENTRY_DELETED;
    }
    for (std::uint8_t& c : base) {
        if ((slot[DIR_CASE] & 0x08) && c >= 'A' && c <= 'Z') {
            c = static_cast<std::uint8_t>(c + 0x20);
        }
    }
    for (std::uint8_t& c : extension) {
        if ((slot[DIR_CASE] & 0x10) && c >= 'A' && c <= 'Z') {
            c = static_cast<std::uint8_t>(c + 0x20);
        }
    }
    const auto trim = [](std::string text) {
        const std::size_t end = text.find_last_not_of(' ');
        return end == std::string::npos ? std::string() : text.substr(0, end + 1);
    };
    std::string name = trim(oem_to_utf8(base, 8));
    const std::string ext = trim(oem_to_utf8(extension, 3));
    return ext.empty() ? name : name + "." + ext;
}

bool is_short_entry(const std::uint8_t* slot) {
    return slot[0] != ENTRY_END && slot[0] != ENTRY_DELETED &&
           (slot[DIR_ATTRIBUTES] & 0x3F) != ATTR_LONG_NAME &&
           (slot[DIR_ATTRIBUTES] & ATTR_VOLUME_LABEL) == 0;
}

bool is_dot_entry(const std::uint8_t* slot) {
    return slot[0] == '.' && (slot[1] == ' ' || (slot[1] == '.' && slot[2] == ' '));
}

template <typename T> result<T> fail(const std::string& why) {
    return result<T>::failure(why);
}

}  // namespace

void fat_date_time(std::time_t when, std::uint16_t& date, std::uint16_t& time) {
    const std::tm* local = std::localtime(&when);
    if (local == nullptr || local->tm_year < 80) {
        date = (1 << 5) | 1;  // 1980-01-01 00:00
        time = 0;
        return;
    }
    if (local->tm_year > 207) {
        date = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
        time = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
        return;
    }
    date = static_cast<std::uint16_t>((local->tm_year - 80) << 9 | (local->tm_mon + 1) << 5 |
                                      local->tm_mday);
    time = static_cast<std::uint16_t>(local->tm_hour << 11 | local->tm_min << 5 |
                                      std::min(local->tm_sec, 59) / 2);
}

result<std::unique_ptr<fat_writer>> fat_writer::open(volume& reader, block_cache& cache,
                                                     write_function write) {
    using opened = result<std::unique_ptr<fat_writer>>;
    if (reader.kind() == volume_kind::exfat) {
        return opened::failure("not a FAT volume");
    }
    if (!write) {
        return opened::failure("the card is opened for reading only");
    }
    std::unique_ptr<fat_writer> writer(new fat_writer(reader, cache, std::move(write)));
    const result<bool> loaded = writer->load_boot();
    if (!loaded) {
        return opened::failure(loaded.error());
    }
    return opened(std::move(writer));
}

result<bool> fat_writer::load_boot() {
    kind_ = reader_.kind();
    const volume_geometry geometry = reader_.geometry();
    first_block_ = geometry.first_block;
    std::uint8_t boot[BLOCK_BYTES];
    const std::vector<block_failure> failed = cache_.read(first_block_, 1, boot);
    if (!failed.empty()) {
        return fail<bool>("its boot sector could not be read: " + failed.front().reason);
    }
    if (le16(boot + BPB_BYTES_PER_SECTOR) != BLOCK_BYTES) {
        return fail<bool>("its sectors are of " +
                          std::to_string(le16(boot + BPB_BYTES_PER_SECTOR)) +
                          " bytes: only volumes of 512-byte sectors are written");
    }
    cluster_blocks_ = boot[BPB_SECTORS_PER_CLUSTER];
    fat_block_ = first_block_ + le16(boot + BPB_RESERVED_SECTORS);
    fat_copies_ = boot[BPB_FAT_COUNT];
    const std::uint32_t fat16 = le16(boot + BPB_FAT_SECTORS_16);
    fat_blocks_ = fat16 != 0 ? fat16 : le32(boot + BPB_FAT_SECTORS_32);
    root_block_ = fat_block_ + fat_copies_ * fat_blocks_;
    root_blocks_ = (le16(boot + BPB_ROOT_ENTRIES) * ENTRY_BYTES + BLOCK_BYTES - 1) / BLOCK_BYTES;
    data_block_ = geometry.cluster_block;
    cluster_count_ = geometry.cluster_count;
    if (kind_ == volume_kind::fat32) {
        root_cluster_ = le32(boot + BPB_ROOT_CLUSTER);
        const std::uint16_t flags = le16(boot + BPB_EXT_FLAGS);
        if (flags & 0x80) {  // not mirrored: only the active FAT is in use
            mirrored_ = false;
            active_fat_ = flags & 0x0F;
        }
        const std::uint32_t fsinfo = le16(boot + BPB_FSINFO_SECTOR);
        if (fsinfo != 0 && fsinfo != 0xFFFF && fsinfo < le16(boot + BPB_RESERVED_SECTORS)) {
            fsinfo_block_ = first_block_ + fsinfo;
        }
    }
    if (kind_ != volume_kind::fat12) {
        clean_bit_ = true;
        const std::size_t at = kind_ == volume_kind::fat16 ? FAT16_CLEAN_BYTE : FAT32_CLEAN_BYTE;
        const std::uint8_t mask = kind_ == volume_kind::fat16 ? FAT16_CLEAN_MASK : FAT32_CLEAN_MASK;
        const result<std::uint8_t*> byte = fat_byte(at);
        if (!byte) {
            return fail<bool>(byte.error());
        }
        if ((*byte.value() & mask) == 0) {
            return fail<bool>("its dirty flag is set: it was not closed cleanly the last time it "
                              "was written (have a checker such as fsck.fat or chkdsk repair it)");
        }
    }
    if (fsinfo_block_ != 0) {
        std::uint8_t info[BLOCK_BYTES];
        if (cache_.read(fsinfo_block_, 1, info).empty() && le32(info) == FSINFO_LEAD &&
            le32(info + 484) == FSINFO_STRUCT && le32(info + 508) == FSINFO_TRAIL) {
            const std::uint32_t free = le32(info + FSINFO_FREE);
            if (free != FSINFO_UNKNOWN && free <= cluster_count_) {
                free_clusters_ = free;
                free_known_ = true;
            }
            const std::uint32_t next = le32(info + FSINFO_NEXT);
            if (next >= 2 && next - 2 < cluster_count_) {
                hint_ = next;
            }
        } else {
            fsinfo_block_ = 0;
        }
    }
    return true;
}

result<std::uint8_t*> fat_writer::block(std::uint64_t card_block) {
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

result<std::uint8_t*> fat_writer::fat_byte(std::uint64_t offset) {
    const std::uint64_t index = offset / BLOCK_BYTES;
    if (index >= fat_blocks_) {
        return fail<std::uint8_t*>("a FAT entry past the FAT's end");
    }
    auto found = fat_.find(index);
    if (found == fat_.end()) {
        block_state state;
        const std::uint64_t card_block = fat_block_ + active_fat_ * fat_blocks_ + index;
        std::vector<block_failure> failed = cache_.read(card_block, 1, state.bytes.data());
        for (std::uint32_t copy = 0; !failed.empty() && mirrored_ && copy < fat_copies_; ++copy) {
            failed = cache_.read(fat_block_ + copy * fat_blocks_ + index, 1, state.bytes.data());
        }
        if (!failed.empty()) {
            return fail<std::uint8_t*>("FAT block " + std::to_string(card_block) +
                                       " could not be read in any copy: " + failed.front().reason);
        }
        state.on_card = state.bytes;
        found = fat_.emplace(index, state).first;
    }
    return found->second.bytes.data() + offset % BLOCK_BYTES;
}

result<std::uint32_t> fat_writer::get_fat(std::uint32_t cluster) {
    std::uint64_t offset = 0;
    int width = 4;
    if (kind_ == volume_kind::fat12) {
        offset = cluster + cluster / 2;
        width = 2;
    } else if (kind_ == volume_kind::fat16) {
        offset = 2ull * cluster;
        width = 2;
    } else {
        offset = 4ull * cluster;
    }
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) {
        const result<std::uint8_t*> byte = fat_byte(offset + static_cast<std::uint64_t>(i));
        if (!byte) {
            return fail<std::uint32_t>(byte.error());
        }
        value |= static_cast<std::uint32_t>(*byte.value()) << (8 * i);
    }
    if (kind_ == volume_kind::fat12) {
        return (cluster & 1) ? value >> 4 : value & 0x0FFF;
    }
    return kind_ == volume_kind::fat32 ? value & 0x0FFFFFFF : value;
}

result<bool> fat_writer::set_fat(std::uint32_t cluster, std::uint32_t value) {
    const auto byte_at = [&](std::uint64_t offset) { return fat_byte(offset); };
    if (kind_ == volume_kind::fat12) {
        const std::uint64_t offset = cluster + cluster / 2;
        const result<std::uint8_t*> low = byte_at(offset), high = byte_at(offset + 1);
        if (!low || !high) {
            return fail<bool>(!low ? low.error() : high.error());
        }
        if (cluster & 1) {
            *low.value() = static_cast<std::uint8_t>((*low.value() & 0x0F) | (value << 4));
            *high.value() = static_cast<std::uint8_t>(value >> 4);
        } else {
            *low.value() = static_cast<std::uint8_t>(value);
            *high.value() =
                static_cast<std::uint8_t>((*high.value() & 0xF0) | ((value >> 8) & 0x0F));
        }
        return true;
    }
    const int width = kind_ == volume_kind::fat16 ? 2 : 4;
    const std::uint64_t offset = static_cast<std::uint64_t>(width) * cluster;
    if (kind_ == volume_kind::fat32) {  // the top four bits are kept as they are
        const result<std::uint8_t*> top = byte_at(offset + 3);
        if (!top) {
            return fail<bool>(top.error());
        }
        value = (value & 0x0FFFFFFF) | (static_cast<std::uint32_t>(*top.value() & 0xF0) << 24);
    }
    for (int i = 0; i < width; ++i) {
        const result<std::uint8_t*> byte = byte_at(offset + static_cast<std::uint64_t>(i));
        if (!byte) {
            return fail<bool>(byte.error());
        }
        *byte.value() = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return true;
}

std::uint32_t fat_writer::end_of_chain() const {
    return kind_ == volume_kind::fat12 ? 0x0FFF : kind_ == volume_kind::fat16 ? 0xFFFF : 0x0FFFFFFF;
}

result<std::vector<std::uint32_t>> fat_writer::chain(std::uint32_t first) {
    using walked = result<std::vector<std::uint32_t>>;
    std::vector<std::uint32_t> clusters;
    if (first == 0) {
        return clusters;
    }
    const std::uint32_t end_from = end_of_chain() - 7;  // 0xFF8 and above end a chain
    std::set<std::uint32_t> seen;
    std::uint32_t cluster = first;
    while (true) {
        if (cluster < 2 || cluster - 2 >= cluster_count_) {
            return walked::failure("a chain from cluster " + std::to_string(first) +
                                   " goes past the FAT's end (cluster " + std::to_string(cluster) +
                                   ")");
        }
        if (!seen.insert(cluster).second) {
            return walked::failure("the chain from cluster " + std::to_string(first) +
                                   " comes back to cluster " + std::to_string(cluster));
        }
        clusters.push_back(cluster);
        const auto linked = links_.find(cluster);
        const result<std::uint32_t> next =
            linked != links_.end() ? result<std::uint32_t>(linked->second) : get_fat(cluster);
        if (!next) {
            return walked::failure(next.error());
        }
        if (next.value() >= end_from) {
            return clusters;
        }
        if (next.value() == 0 || next.value() == end_from - 1) {
            return walked::failure("the chain from cluster " + std::to_string(first) +
                                   " runs into a " + (next.value() == 0 ? "free" : "bad") +
                                   " cluster after cluster " + std::to_string(cluster));
        }
        cluster = next.value();
    }
}

result<std::uint64_t> fat_writer::free_bytes() {
    if (!free_known_) {
        std::uint64_t free = 0;
        for (std::uint32_t cluster = 2; cluster - 2 < cluster_count_; ++cluster) {
            const result<std::uint32_t> value = get_fat(cluster);
            if (!value) {
                return result<std::uint64_t>::failure(value.error());
            }
            free += value.value() == 0 ? 1 : 0;
        }
        free_clusters_ = free;
        free_known_ = true;
        counted_ = kind_ == volume_kind::fat32;
    }
    return free_clusters_ * cluster_bytes();
}

result<std::vector<std::uint32_t>> fat_writer::allocate(std::uint64_t count) {
    using taken = result<std::vector<std::uint32_t>>;
    std::vector<std::uint32_t> clusters;
    if (count == 0) {
        return clusters;
    }
    const result<std::uint64_t> free = free_bytes();
    if (!free) {
        return taken::failure(free.error());
    }
    const auto no_room = [&](std::uint64_t have) {
        return taken::failure("needs " + std::to_string(count * cluster_bytes()) + " bytes, " +
                              std::to_string(have * cluster_bytes()) + " free");
    };
    if (count > free_clusters_) {
        return no_room(free_clusters_);
    }
    // Room in a row first, from the hint on; else the first free clusters met.
    std::vector<std::uint32_t> scattered;
    std::uint32_t run_first = 0;
    std::uint64_t run = 0;
    for (std::uint32_t i = 0; i < cluster_count_ && clusters.empty(); ++i) {
        const std::uint32_t cluster = 2 + (hint_ - 2 + i) % cluster_count_;
        if (cluster == 2) {
            run = 0;  // a run does not wrap round the volume's end
        }
        const result<std::uint32_t> value = get_fat(cluster);
        if (!value) {
            return taken::failure(value.error());
        }
        if (value.value() != 0) {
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
            return no_room(scattered.size());
        }
        clusters = scattered;
    }
    for (std::size_t k = 0; k < clusters.size(); ++k) {
        const result<bool> set =
            set_fat(clusters[k], k + 1 < clusters.size() ? clusters[k + 1] : end_of_chain());
        if (!set) {
            return taken::failure(set.error());
        }
        taken_.insert(clusters[k]);
    }
    free_clusters_ -= count;
    hint_ = clusters.back() + 1 - 2 < cluster_count_ ? clusters.back() + 1 : 2;
    return clusters;
}

std::uint32_t fat_writer::entry_cluster(const std::uint8_t* slot) const {
    std::uint32_t cluster = le16(slot + DIR_CLUSTER_LOW);
    if (kind_ == volume_kind::fat32) {
        cluster |= static_cast<std::uint32_t>(le16(slot + DIR_CLUSTER_HIGH)) << 16;
    }
    return cluster;
}

void fat_writer::set_entry_cluster(std::uint8_t* slot, std::uint32_t cluster) const {
    put16(slot + DIR_CLUSTER_LOW, cluster & 0xFFFF);
    put16(slot + DIR_CLUSTER_HIGH, kind_ == volume_kind::fat32 ? cluster >> 16 : 0);
}

result<std::vector<std::uint64_t>> fat_writer::folder_blocks(const entry& folder) {
    using found = result<std::vector<std::uint64_t>>;
    std::vector<std::uint64_t> list;
    if (folder.data.fixed_root) {
        for (std::uint64_t b = 0; b < root_blocks_; ++b) {
            list.push_back(root_block_ + b);
        }
        return list;
    }
    const result<std::vector<std::uint32_t>> clusters = chain(folder.data.first_cluster);
    if (!clusters) {
        return found::failure("folder " + folder.name + ": " + clusters.error());
    }
    if (clusters->empty()) {
        return found::failure("folder " + folder.name + " has no clusters");
    }
    for (std::uint32_t cluster : clusters.value()) {
        for (std::uint32_t b = 0; b < cluster_blocks_; ++b) {
            list.push_back(cluster_card_block(cluster) + b);
        }
    }
    return list;
}

void fat_writer::touch(std::uint64_t card_block) {
    if (std::find(folder_order_.begin(), folder_order_.end(), card_block) == folder_order_.end()) {
        folder_order_.push_back(card_block);
    }
    if (!ops_.empty()) {
        ops_.back().blocks.insert(card_block);
    }
}

result<std::vector<fat_writer::slot_place>> fat_writer::find_room(const entry& folder,
                                                                  std::size_t slots) {
    using found = result<std::vector<slot_place>>;
    result<std::vector<std::uint64_t>> list = folder_blocks(folder);
    if (!list) {
        return found::failure(list.error());
    }
    std::vector<slot_place> run;
    bool ended = false;
    std::size_t index = 0;
    for (std::size_t b = 0;; ++b) {
        if (b == list->size()) {
            if (folder.data.fixed_root) {
                return found::failure("the root folder is full (" +
                                      std::to_string(root_blocks_ * SLOTS_PER_BLOCK) + " entries)");
            }
            if (index + SLOTS_PER_BLOCK * cluster_blocks_ > FOLDER_MAX_SLOTS) {
                return found::failure("folder " + folder.name +
                                      " holds the most entries a FAT "
                                      "folder can (65536)");
            }
            // The folder grows by a cluster of end marks, chained after its last.
            const result<std::vector<std::uint32_t>> added = allocate(1);
            if (!added) {
                return found::failure(added.error());
            }
            const std::uint32_t last =
                static_cast<std::uint32_t>((list->back() - data_block_) / cluster_blocks_ + 2);
            // Linked only after the chains of the entries it will hold are on the card.
            links_[last] = added->front();
            for (std::uint32_t k = 0; k < cluster_blocks_; ++k) {
                block_state fresh;
                fresh.fresh = true;
                fresh.on_card.fill(0xFF);  // never taken for what the card holds
                const std::uint64_t at = cluster_card_block(added->front()) + k;
                blocks_[at] = fresh;
                list->push_back(at);
            }
        }
        const result<std::uint8_t*> bytes = block(list.value()[b]);
        if (!bytes) {
            return found::failure(bytes.error());
        }
        for (std::size_t s = 0; s < SLOTS_PER_BLOCK; ++s, ++index) {
            const std::uint8_t first = bytes.value()[s * ENTRY_BYTES];
            ended = ended || first == ENTRY_END;
            if (ended || first == ENTRY_DELETED) {
                run.push_back({list.value()[b], s * ENTRY_BYTES});
                if (run.size() == slots) {
                    // Slots past the end mark may hold anything: the one after the run ends the
                    // folder again.
                    if (ended && s + 1 < SLOTS_PER_BLOCK &&
                        bytes.value()[(s + 1) * ENTRY_BYTES] != ENTRY_END) {
                        bytes.value()[(s + 1) * ENTRY_BYTES] = ENTRY_END;
                    } else if (ended && s + 1 == SLOTS_PER_BLOCK && b + 1 < list->size()) {
                        const result<std::uint8_t*> next = block(list.value()[b + 1]);
                        if (!next) {
                            return found::failure(next.error());
                        }
                        if (next.value()[0] != ENTRY_END) {
                            next.value()[0] = ENTRY_END;
                            touch(list.value()[b + 1]);
                        }
                    }
                    return run;
                }
            } else {
                run.clear();
            }
        }
    }
}

result<std::vector<fat_writer::slot_place>> fat_writer::entry_slots(const entry& folder,
                                                                    const entry& target) {
    using found = result<std::vector<slot_place>>;
    const result<std::vector<std::uint64_t>> list = folder_blocks(folder);
    if (!list) {
        return found::failure(list.error());
    }
    std::vector<slot_place> long_run;
    for (std::uint64_t card_block : list.value()) {
        const result<std::uint8_t*> bytes = block(card_block);
        if (!bytes) {
            return found::failure(bytes.error());
        }
        for (std::size_t s = 0; s < SLOTS_PER_BLOCK; ++s) {
            const std::uint8_t* slot = bytes.value() + s * ENTRY_BYTES;
            if (slot[0] == ENTRY_END) {
                return found::failure(target.name + " is not in folder " + folder.name);
            }
            if (slot[0] != ENTRY_DELETED && (slot[DIR_ATTRIBUTES] & 0x3F) == ATTR_LONG_NAME) {
                long_run.push_back({card_block, s * ENTRY_BYTES});
                continue;
            }
            if (is_short_entry(slot) && !is_dot_entry(slot) &&
                shown_short_name(slot) == target.short_name &&
                entry_cluster(slot) == target.data.first_cluster) {
                std::vector<slot_place> places;
                const std::uint8_t sum = short_name_checksum(slot);
                for (const slot_place& place : long_run) {
                    if (this->slot(place)[13] == sum) {
                        places.push_back(place);
                    }
                }
                places.push_back({card_block, s * ENTRY_BYTES});
                return places;
            }
            long_run.clear();
        }
    }
    return found::failure(target.name + " is not in folder " + folder.name);
}

result<short_name> fat_writer::new_short_name(const entry& folder, const std::string& name) {
    const result<std::vector<std::uint64_t>> list = folder_blocks(folder);
    if (!list) {
        return result<short_name>::failure(list.error());
    }
    std::set<std::string> names;
    for (std::uint64_t card_block : list.value()) {
        const result<std::uint8_t*> bytes = block(card_block);
        if (!bytes) {
            return result<short_name>::failure(bytes.error());
        }
        for (std::size_t s = 0; s < SLOTS_PER_BLOCK; ++s) {
            const std::uint8_t* slot = bytes.value() + s * ENTRY_BYTES;
            if (slot[0] == ENTRY_END) {
                break;
            }
            if (slot[0] != ENTRY_DELETED && (slot[DIR_ATTRIBUTES] & 0x3F) != ATTR_LONG_NAME) {
                names.insert(std::string(reinterpret_cast<const char*>(slot), 11));
            }
        }
    }
    const short_name made = make_short_name(name, [&](const std::uint8_t* name11) {
        return names.count(std::string(reinterpret_cast<const char*>(name11), 11)) != 0;
    });
    if (made.bytes[0] == 0) {
        return result<short_name>::failure("no short name is left for " + name);
    }
    return made;
}

result<std::vector<fat_writer::slot_place>> fat_writer::insert(const entry& folder,
                                                               const std::string& name,
                                                               const fat_slot& short_slot,
                                                               const short_name& made) {
    using placed = result<std::vector<slot_place>>;
    fat_slot last = short_slot;
    std::memcpy(last.data(), made.bytes.data(), 11);
    last[DIR_CASE] = made.case_flags;
    std::vector<fat_slot> slots;
    if (made.needs_long_name) {
        slots = long_name_slots(name, short_name_checksum(last.data()));
    }
    slots.push_back(last);
    const result<std::vector<slot_place>> places = find_room(folder, slots.size());
    if (!places) {
        return placed::failure(places.error());
    }
    for (std::size_t k = 0; k < slots.size(); ++k) {
        std::memcpy(slot(places.value()[k]), slots[k].data(), ENTRY_BYTES);
        touch(places.value()[k].block);
    }
    return places;
}

result<bool> fat_writer::check_folder(const entry& folder) {
    const result<std::vector<std::uint64_t>> list = folder_blocks(folder);
    if (!list) {
        return fail<bool>(list.error());
    }
    std::set<std::uint32_t> used;
    if (!folder.data.fixed_root) {
        const result<std::vector<std::uint32_t>> own = chain(folder.data.first_cluster);
        if (!own) {
            return fail<bool>("folder " + folder.name + ": " + own.error());
        }
        used.insert(own->begin(), own->end());
    }
    for (std::uint64_t card_block : list.value()) {
        const result<std::uint8_t*> bytes = block(card_block);
        if (!bytes) {
            return fail<bool>(bytes.error());
        }
        for (std::size_t s = 0; s < SLOTS_PER_BLOCK; ++s) {
            const std::uint8_t* slot = bytes.value() + s * ENTRY_BYTES;
            if (slot[0] == ENTRY_END) {
                return true;
            }
            if (!is_short_entry(slot) || is_dot_entry(slot)) {
                continue;
            }
            const result<std::vector<std::uint32_t>> clusters = chain(entry_cluster(slot));
            if (!clusters) {
                return fail<bool>(shown_short_name(slot) + " in folder " + folder.name + ": " +
                                  clusters.error());
            }
            for (std::uint32_t cluster : clusters.value()) {
                if (!used.insert(cluster).second) {
                    return fail<bool>("the chain of " + shown_short_name(slot) + " in folder " +
                                      folder.name + " crosses another at cluster " +
                                      std::to_string(cluster));
                }
            }
        }
    }
    return true;
}

void fat_writer::plan_data(const std::vector<std::uint32_t>& clusters, const put_source& source) {
    sources_.push_back(source);
    std::uint64_t left = (sources_.back().size + BLOCK_BYTES - 1) / BLOCK_BYTES;
    std::uint64_t offset = 0;
    // Clusters in a row are one run.
    for (std::size_t k = 0; k < clusters.size() && left > 0;) {
        std::size_t end = k + 1;
        while (end < clusters.size() && clusters[end] == clusters[end - 1] + 1) {
            ++end;
        }
        const std::uint64_t count = std::min<std::uint64_t>(left, (end - k) * cluster_blocks_);
        data_.push_back({cluster_card_block(clusters[k]), count, sources_.size() - 1, offset});
        offset += count * BLOCK_BYTES;
        left -= count;
        k = end;
    }
}

result<entry> fat_writer::add_file(const entry& folder, const std::string& name, put_source source,
                                   const std::string& path) {
    const std::string fault = name_fault(name);
    if (!fault.empty()) {
        return result<entry>::failure(name + ": " + fault);
    }
    ops_.push_back({path, {}});
    const std::uint64_t clusters = (source.size + cluster_bytes() - 1) / cluster_bytes();
    const result<std::vector<std::uint32_t>> taken = allocate(clusters);
    if (!taken) {
        ops_.pop_back();
        return result<entry>::failure(taken.error());
    }
    const result<short_name> made = new_short_name(folder, name);
    if (!made) {
        return result<entry>::failure(made.error());
    }
    plan_data(taken.value(), source);
    fat_slot slot{};
    slot[DIR_ATTRIBUTES] = ATTR_ARCHIVE;
    std::uint16_t date = 0, time = 0;
    fat_date_time(source.modified, date, time);
    put16(slot.data() + DIR_CREATE_TIME, time);
    put16(slot.data() + DIR_CREATE_DATE, date);
    put16(slot.data() + DIR_ACCESS_DATE, date);
    put16(slot.data() + DIR_WRITE_TIME, time);
    put16(slot.data() + DIR_WRITE_DATE, date);
    set_entry_cluster(slot.data(), taken->empty() ? 0 : taken->front());
    put32(slot.data() + DIR_SIZE, static_cast<std::uint32_t>(source.size));
    const result<std::vector<slot_place>> placed = insert(folder, name, slot, made.value());
    if (!placed) {
        return result<entry>::failure(placed.error());
    }
    entry added;
    added.name = name;
    added.size = source.size;
    added.data.first_cluster = taken->empty() ? 0 : taken->front();
    added.data.size = source.size;
    return added;
}

result<entry> fat_writer::add_folder(const entry& folder, const std::string& name,
                                     const std::string& path) {
    const std::string fault = name_fault(name);
    if (!fault.empty()) {
        return result<entry>::failure(name + ": " + fault);
    }
    ops_.push_back({path, {}});
    const result<short_name> made = new_short_name(folder, name);
    if (!made) {
        return result<entry>::failure(made.error());
    }
    const result<std::vector<std::uint32_t>> taken = allocate(1);
    if (!taken) {
        return result<entry>::failure(taken.error());
    }
    const std::uint32_t cluster = taken->front();
    fat_slot slot{};
    slot[DIR_ATTRIBUTES] = ATTR_FOLDER;
    std::uint16_t date = 0, time = 0;
    fat_date_time(std::time(nullptr), date, time);
    put16(slot.data() + DIR_CREATE_TIME, time);
    put16(slot.data() + DIR_CREATE_DATE, date);
    put16(slot.data() + DIR_ACCESS_DATE, date);
    put16(slot.data() + DIR_WRITE_TIME, time);
    put16(slot.data() + DIR_WRITE_DATE, date);
    for (std::uint32_t k = 0; k < cluster_blocks_; ++k) {
        block_state fresh;
        fresh.fresh = true;
        fresh.on_card.fill(0xFF);
        blocks_[cluster_card_block(cluster) + k] = fresh;
    }
    std::uint8_t* first = blocks_[cluster_card_block(cluster)].bytes.data();
    fat_slot dot = slot;
    std::memcpy(dot.data(), ".          ", 11);
    set_entry_cluster(dot.data(), cluster);
    std::memcpy(first, dot.data(), ENTRY_BYTES);
    std::memcpy(dot.data(), "..         ", 11);
    const bool in_root = folder.data.fixed_root || folder.data.first_cluster == root_cluster_;
    set_entry_cluster(dot.data(), in_root ? 0 : folder.data.first_cluster);
    std::memcpy(first + ENTRY_BYTES, dot.data(), ENTRY_BYTES);
    ops_.back().blocks.insert(cluster_card_block(cluster));
    set_entry_cluster(slot.data(), cluster);
    const result<std::vector<slot_place>> placed = insert(folder, name, slot, made.value());
    if (!placed) {
        return result<entry>::failure(placed.error());
    }
    entry added;
    added.name = name;
    added.folder = true;
    added.attributes = ATTR_FOLDER;
    added.data.first_cluster = cluster;
    return added;
}

result<bool> fat_writer::replace_file(const entry& folder, const entry& old, put_source source,
                                      const std::string& path) {
    const result<std::vector<slot_place>> places = entry_slots(folder, old);
    if (!places) {
        return fail<bool>(places.error());
    }
    const result<std::vector<std::uint32_t>> old_chain = chain(old.data.first_cluster);
    if (!old_chain) {
        return fail<bool>(old.name + ": " + old_chain.error());
    }
    ops_.push_back({path, {}});
    const std::uint64_t clusters = (source.size + cluster_bytes() - 1) / cluster_bytes();
    const result<std::vector<std::uint32_t>> taken = allocate(clusters);
    if (!taken) {
        ops_.pop_back();
        return fail<bool>(taken.error());
    }
    plan_data(taken.value(), source);
    std::uint8_t* slot_bytes = slot(places->back());
    std::uint16_t date = 0, time = 0;
    fat_date_time(source.modified, date, time);
    put16(slot_bytes + DIR_ACCESS_DATE, date);
    put16(slot_bytes + DIR_WRITE_TIME, time);
    put16(slot_bytes + DIR_WRITE_DATE, date);
    set_entry_cluster(slot_bytes, taken->empty() ? 0 : taken->front());
    put32(slot_bytes + DIR_SIZE, static_cast<std::uint32_t>(source.size));
    touch(places->back().block);
    frees_.insert(frees_.end(), old_chain->begin(), old_chain->end());
    return true;
}

result<bool> fat_writer::gather_tree(const entry& folder, std::vector<std::uint32_t>& clusters,
                                     int depth) {
    if (depth > MAX_FOLDER_DEPTH) {
        return fail<bool>("folders nested deeper than " + std::to_string(MAX_FOLDER_DEPTH) +
                          ": a folder loop");
    }
    const result<std::vector<std::uint32_t>> own = chain(folder.data.first_cluster);
    if (!own) {
        return fail<bool>(folder.name + ": " + own.error());
    }
    clusters.insert(clusters.end(), own->begin(), own->end());
    const result<std::vector<std::uint64_t>> list = folder_blocks(folder);
    if (!list) {
        return fail<bool>(list.error());
    }
    for (std::uint64_t card_block : list.value()) {
        std::uint8_t bytes[BLOCK_BYTES];
        const result<std::uint8_t*> read = block(card_block);
        if (!read) {
            return fail<bool>(read.error());
        }
        std::memcpy(bytes, read.value(), BLOCK_BYTES);
        for (std::size_t s = 0; s < SLOTS_PER_BLOCK; ++s) {
            const std::uint8_t* slot = bytes + s * ENTRY_BYTES;
            if (slot[0] == ENTRY_END) {
                return true;
            }
            if (!is_short_entry(slot) || is_dot_entry(slot)) {
                continue;
            }
            entry inner;
            inner.name = folder.name + "/" + shown_short_name(slot);
            inner.data.first_cluster = entry_cluster(slot);
            if (slot[DIR_ATTRIBUTES] & ATTR_FOLDER) {
                const result<bool> deeper = gather_tree(inner, clusters, depth + 1);
                if (!deeper) {
                    return deeper;
                }
            } else {
                const result<std::vector<std::uint32_t>> file = chain(inner.data.first_cluster);
                if (!file) {
                    return fail<bool>(inner.name + ": " + file.error());
                }
                clusters.insert(clusters.end(), file->begin(), file->end());
            }
        }
    }
    return true;
}

result<bool> fat_writer::remove(const entry& folder, const entry& target, const std::string& path) {
    const result<std::vector<slot_place>> places = entry_slots(folder, target);
    if (!places) {
        return fail<bool>(places.error());
    }
    std::vector<std::uint32_t> clusters;
    if (target.folder) {
        const result<bool> gathered = gather_tree(target, clusters, 0);
        if (!gathered) {
            return gathered;
        }
    } else {
        const result<std::vector<std::uint32_t>> file = chain(target.data.first_cluster);
        if (!file) {
            return fail<bool>(target.name + ": " + file.error());
        }
        clusters = file.value();
    }
    const std::set<std::uint32_t> distinct(clusters.begin(), clusters.end());
    if (distinct.size() != clusters.size()) {
        return fail<bool>(target.name + ": chains in it cross each other");
    }
    ops_.push_back({path, {}});
    for (const slot_place& place : places.value()) {
        slot(place)[0] = ENTRY_DELETED;
        touch(place.block);
    }
    frees_.insert(frees_.end(), clusters.begin(), clusters.end());
    return true;
}

result<bool> fat_writer::move(const entry& folder, const entry& target, const entry& to_folder,
                              const std::string& new_name, const std::string& path) {
    const std::string fault = name_fault(new_name);
    if (!fault.empty()) {
        return fail<bool>(new_name + ": " + fault);
    }
    const result<std::vector<slot_place>> places = entry_slots(folder, target);
    if (!places) {
        return fail<bool>(places.error());
    }
    fat_slot moved{};
    std::memcpy(moved.data(), slot(places->back()), ENTRY_BYTES);
    const result<short_name> made = new_short_name(to_folder, new_name);
    if (!made) {
        return fail<bool>(made.error());
    }
    ops_.push_back({path, {}});
    // The new entry goes first: a card pulled between the two leaves the file under both names.
    const result<std::vector<slot_place>> placed = insert(to_folder, new_name, moved, made.value());
    if (!placed) {
        return fail<bool>(placed.error());
    }
    const bool same_folder = folder.data.fixed_root == to_folder.data.fixed_root &&
                             folder.data.first_cluster == to_folder.data.first_cluster;
    if (target.folder && !same_folder) {
        const std::uint64_t first = cluster_card_block(target.data.first_cluster);
        const result<std::uint8_t*> bytes = block(first);
        if (!bytes) {
            return fail<bool>(bytes.error());
        }
        std::uint8_t* up = bytes.value() + ENTRY_BYTES;
        if (std::memcmp(up, "..         ", 11) == 0) {
            const bool in_root =
                to_folder.data.fixed_root || to_folder.data.first_cluster == root_cluster_;
            set_entry_cluster(up, in_root ? 0 : to_folder.data.first_cluster);
            touch(first);
        }
    }
    for (const slot_place& place : places.value()) {
        slot(place)[0] = ENTRY_DELETED;
        touch(place.block);
    }
    return true;
}

bool fat_writer::write_dirty_mark(bool dirty, commit_report& report) {
    if (!clean_bit_) {
        return true;
    }
    block_state& zero = fat_.at(0);
    std::array<std::uint8_t, BLOCK_BYTES> bytes = zero.on_card;
    const std::size_t at = kind_ == volume_kind::fat16 ? FAT16_CLEAN_BYTE : FAT32_CLEAN_BYTE;
    const std::uint8_t mask = kind_ == volume_kind::fat16 ? FAT16_CLEAN_MASK : FAT32_CLEAN_MASK;
    bytes[at] = static_cast<std::uint8_t>(dirty ? bytes[at] & ~mask : bytes[at] | mask);
    return write_blocks(write_, fat_block_ + active_fat_ * fat_blocks_, 1, bytes.data(), report);
}

bool fat_writer::write_fat_blocks(commit_report& report) {
    std::vector<std::uint64_t> changed;
    for (const auto& [index, state] : fat_) {
        if (state.bytes != state.on_card) {
            changed.push_back(index);
        }
    }
    const std::size_t at = kind_ == volume_kind::fat16 ? FAT16_CLEAN_BYTE : FAT32_CLEAN_BYTE;
    const std::uint8_t mask = kind_ == volume_kind::fat16 ? FAT16_CLEAN_MASK : FAT32_CLEAN_MASK;
    for (std::uint32_t copy = 0; copy < fat_copies_; ++copy) {
        if (!mirrored_ && copy != active_fat_) {
            continue;
        }
        for (std::size_t k = 0; k < changed.size();) {
            std::size_t end = k + 1;
            while (end < changed.size() && changed[end] == changed[end - 1] + 1 &&
                   end - k < MAX_WRITE_BLOCKS) {
                ++end;
            }
            std::vector<std::uint8_t> run((end - k) * BLOCK_BYTES);
            for (std::size_t j = k; j < end; ++j) {
                std::memcpy(run.data() + (j - k) * BLOCK_BYTES, fat_.at(changed[j]).bytes.data(),
                            BLOCK_BYTES);
            }
            if (changed[k] == 0 && clean_bit_ && copy == active_fat_) {
                run[at] = static_cast<std::uint8_t>(run[at] & ~mask);  // dirty until the end
            }
            if (!write_blocks(write_, fat_block_ + copy * fat_blocks_ + changed[k], end - k,
                              run.data(), report)) {
                return false;
            }
            k = end;
        }
    }
    for (std::uint64_t index : changed) {
        fat_.at(index).on_card = fat_.at(index).bytes;
    }
    return true;
}

void fat_writer::forget_plan() {
    fat_.clear();
    blocks_.clear();
    folder_order_.clear();
    frees_.clear();
    links_.clear();
    data_.clear();
    sources_.clear();
    ops_.clear();
    taken_.clear();
    cache_.forget();
}

commit_report fat_writer::commit(const std::function<void(std::uint64_t bytes)>& progress) {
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
    if (clean_bit_ && !fat_byte(0)) {
        report.ok = false;
        report.failure = "the FAT's first block could not be read";
        return finish();
    }
    // What was taken but never referenced on the card is given back in memory only; the clean
    // mark goes back when nothing else was written.
    const auto undo_before_fat = [&]() {
        commit_report quiet;
        write_dirty_mark(false, quiet);
        return finish();
    };
    if (!write_dirty_mark(true, report)) {
        return finish();
    }
    if (!write_file_runs(write_, data_, sources_, progress, report)) {
        return undo_before_fat();
    }
    // New folders' clusters, in runs.
    std::vector<fresh_block> fresh;
    for (const auto& [card_block, state] : blocks_) {
        if (state.fresh) {
            fresh.push_back({card_block, state.bytes.data()});
        }
    }
    if (!write_fresh_blocks(write_, fresh, written, report)) {
        return undo_before_fat();
    }
    // The chains, in every copy, before any entry names them.
    std::map<std::uint64_t, std::array<std::uint8_t, BLOCK_BYTES>> before;
    for (const auto& [index, state] : fat_) {
        before[index] = state.on_card;
    }
    if (!write_fat_blocks(report)) {
        // Put back what the FAT held, so that nothing stays taken.
        commit_report quiet;
        for (auto& [index, state] : fat_) {
            if (state.bytes != before[index]) {
                state.bytes = before[index];
                state.on_card = before[index];
                state.on_card[0] = static_cast<std::uint8_t>(~state.on_card[0]);  // written again
            }
        }
        if (write_fat_blocks(quiet)) {
            write_dirty_mark(false, quiet);
        }
        return finish();
    }
    // Folders grown by a cluster: linked now that what the new cluster names is on the card.
    for (const auto& [last, added] : links_) {
        if (!set_fat(last, added) || !write_fat_blocks(report)) {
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
        if (!set_fat(cluster, 0)) {
            report.ok = false;
            report.failure = "the FAT could not be read to free cluster " + std::to_string(cluster);
            return finish();
        }
    }
    if (!write_fat_blocks(report)) {
        return finish();
    }
    if (free_known_) {
        free_clusters_ += frees_.size();
    }
    if (fsinfo_block_ != 0) {
        std::uint8_t info[BLOCK_BYTES];
        if (cache_.read(fsinfo_block_, 1, info).empty()) {
            std::uint8_t changed[BLOCK_BYTES];
            std::memcpy(changed, info, BLOCK_BYTES);
            put32(changed + FSINFO_FREE,
                  free_known_ ? static_cast<std::uint32_t>(free_clusters_) : FSINFO_UNKNOWN);
            put32(changed + FSINFO_NEXT, hint_);
            if (std::memcmp(changed, info, BLOCK_BYTES) != 0 &&
                !write_blocks(write_, fsinfo_block_, 1, changed, report)) {
                return finish();
            }
        }
    }
    write_dirty_mark(false, report);
    return finish();
}

}  // namespace mmcvol
