#include "volume/clusters.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "volume/bytes.h"
#include "volume/folder_walk.h"
#include "volume/text.h"

namespace mmcvol {

std::vector<block_failure> cluster_heap::read(std::uint64_t block, std::uint64_t count,
                                              std::uint8_t* into, bool keep) {
    std::vector<block_failure> failures;
    std::uint64_t inside = 0;
    if (block < layout_.present_blocks) {
        inside = std::min(count, layout_.present_blocks - block);
    }
    if (inside > 0) {
        failures = cache_.read(layout_.first_block + block, inside, into, keep);
    }
    for (std::uint64_t i = inside; i < count; ++i) {
        std::memset(into + i * BLOCK_BYTES, 0, BLOCK_BYTES);
        failures.push_back({layout_.first_block + block + i,
                            block + i < layout_.block_count
                                ? "past the end of the volume's place (" +
                                      std::to_string(layout_.present_blocks) +
                                      " blocks; its boot sector states " +
                                      std::to_string(layout_.block_count) + ")"
                                : "beyond the end of the volume (" +
                                      std::to_string(layout_.block_count) + " blocks)"});
    }
    return failures;
}

void cluster_heap::read_each(std::uint64_t block, std::uint64_t count, const block_taker& take) {
    std::uint64_t inside = 0;
    if (block < layout_.present_blocks) {
        inside = std::min(count, layout_.present_blocks - block);
    }
    bool going = true;
    if (inside > 0) {
        cache_.read_each(
            layout_.first_block + block, inside,
            [&](std::uint64_t at, const std::uint8_t* bytes, const block_failure* failed) {
                going = take(at, bytes, failed);
                return going;
            });
    }
    std::uint8_t zeros[BLOCK_BYTES] = {};
    for (std::uint64_t i = inside; going && i < count; ++i) {
        std::vector<block_failure> past(1);
        read(block + i, 1, zeros, false).swap(past);
        going = take(layout_.first_block + block + i, zeros, &past.front());
    }
}

std::string cluster_heap::cluster_range() const {
    return "clusters are 2 to " + std::to_string(last_cluster());
}

cluster_heap::link cluster_heap::next(std::uint32_t cluster) {
    const std::uint64_t offset = layout_.entry_bits == 12 ? cluster + cluster / 2
                                 : layout_.entry_bits == 16
                                     ? static_cast<std::uint64_t>(cluster) * 2
                                     : static_cast<std::uint64_t>(cluster) * 4;
    const std::uint64_t within = offset / BLOCK_BYTES;
    const std::size_t at = offset % BLOCK_BYTES;
    // A FAT12 entry can straddle two blocks.
    const std::uint64_t blocks = at + 4 > BLOCK_BYTES && within + 1 < layout_.fat_blocks ? 2 : 1;
    std::uint8_t* bytes = kept_;
    const std::uint64_t active =
        layout_.fat_block + layout_.active_fat * layout_.fat_blocks + within;
    if (kept_block_ != active || kept_count_ < blocks || kept_generation_ != cache_.generation()) {
        std::string reason;
        bool read = false;
        kept_block_ = ~0ull;
        for (std::uint32_t k = 0; k < layout_.fat_copies && !read; ++k) {
            const std::uint32_t copy = (layout_.active_fat + k) % layout_.fat_copies;
            const std::vector<block_failure> failures =
                this->read(layout_.fat_block + copy * layout_.fat_blocks + within, blocks, bytes);
            if (failures.empty()) {
                read = true;
            } else if (reason.empty()) {
                reason = "FAT block " + std::to_string(failures.front().block) + ": " +
                         failures.front().reason;
            }
        }
        if (!read) {
            return {link_kind::unreadable, 0, reason};
        }
        // Kept under the active FAT's block number, whichever copy gave it.
        kept_block_ = active;
        kept_count_ = blocks;
        kept_generation_ = cache_.generation();
    }
    std::uint32_t value = 0;
    std::uint32_t bad = 0, end = 0;
    switch (layout_.entry_bits) {
    case 12: {
        const std::uint16_t word = le16(bytes + at);
        value = (cluster & 1) ? word >> 4 : word & 0x0FFF;
        bad = 0xFF7;
        end = 0xFF8;
        break;
    }
    case 16:
        value = le16(bytes + at);
        bad = 0xFFF7;
        end = 0xFFF8;
        break;
    case 28:
        value = le32(bytes + at) & 0x0FFFFFFF;  // the top four bits are reserved
        bad = 0x0FFFFFF7;
        end = 0x0FFFFFF8;
        break;
    default:
        value = le32(bytes + at);
        bad = 0xFFFFFFF7;
        end = 0xFFFFFFF8;
        break;
    }
    if (value >= end) {
        return {link_kind::end, value, {}};
    }
    if (value == bad) {
        return {link_kind::bad, value, {}};
    }
    if (value == 0) {
        return {link_kind::free, value, {}};
    }
    if (value == 1) {
        return {link_kind::reserved, value, {}};
    }
    if (!valid_cluster(value)) {
        return {link_kind::out_of_range, value, {}};
    }
    return {link_kind::next, value, {}};
}

bool cluster_set::contains(std::uint32_t cluster) const {
    auto after = runs_.upper_bound(cluster);
    if (after == runs_.begin()) {
        return false;
    }
    --after;
    return cluster < after->second;
}

bool cluster_set::insert(std::uint32_t cluster) {
    if (contains(cluster)) {
        return false;
    }
    auto after = runs_.upper_bound(cluster);
    const bool joins_next = after != runs_.end() && after->first == cluster + 1;
    if (after != runs_.begin()) {
        auto before = std::prev(after);
        if (before->second == cluster) {
            before->second = joins_next ? after->second : cluster + 1;
            if (joins_next) {
                runs_.erase(after);
            }
            return true;
        }
    }
    if (joins_next) {
        const std::uint32_t end = after->second;
        runs_.erase(after);
        runs_[cluster] = end;
    } else {
        runs_[cluster] = cluster + 1;
    }
    return true;
}

chain_walker::chain_walker(cluster_heap& heap, std::uint32_t first, std::uint64_t max_clusters,
                           bool contiguous)
    : heap_(heap), first_(first),
      max_(std::min<std::uint64_t>(max_clusters, heap.layout().cluster_count)),
      contiguous_(contiguous), pending_(first) {
    if (max_ == 0) {
        done_ = true;
    } else if (!heap_.valid_cluster(first)) {
        fail("its first cluster " + std::to_string(first) + " is out of range (" +
             heap_.cluster_range() + ")");
    }
}

void chain_walker::fail(const std::string& what) {
    problem_ = (contiguous_ ? "the clusters from " : "the FAT chain from cluster ") +
               std::to_string(first_) + ": " + what;
    done_ = true;
}

bool chain_walker::next(std::uint32_t& first, std::uint32_t& count) {
    if (done_) {
        return false;
    }
    if (contiguous_) {
        // The clusters simply follow the first one, as far as the heap goes.
        const std::uint64_t room = static_cast<std::uint64_t>(heap_.last_cluster()) - first_ + 1;
        first = first_;
        count = static_cast<std::uint32_t>(std::min(max_, room));
        given_ = count;
        done_ = true;
        if (room < max_) {
            problem_ = "the " + clusters_text(max_) + " from cluster " + std::to_string(first_) +
                       " run past the last cluster " + std::to_string(heap_.last_cluster());
        }
        return true;
    }
    first = pending_;
    count = 1;
    seen_.insert(pending_);
    ++given_;
    std::uint32_t at = pending_;
    while (given_ < max_) {
        const cluster_heap::link link = heap_.next(at);
        const std::string after =
            "cluster " + std::to_string(at) + " (after " + clusters_text(given_) + ")";
        switch (link.kind) {
        case cluster_heap::link_kind::end:
            done_ = true;
            return true;
        case cluster_heap::link_kind::free:
            fail(after + " is marked free in the FAT");
            return true;
        case cluster_heap::link_kind::bad:
            fail(after + " is marked bad in the FAT");
            return true;
        case cluster_heap::link_kind::reserved:
            fail(after + " links to the reserved cluster 1");
            return true;
        case cluster_heap::link_kind::out_of_range:
            fail(after + " links to cluster " + std::to_string(link.value) + ", out of range (" +
                 heap_.cluster_range() + ")");
            return true;
        case cluster_heap::link_kind::unreadable:
            fail("the FAT entry of " + after + " could not be read: " + link.reason);
            return true;
        case cluster_heap::link_kind::next:
            break;
        }
        if (seen_.contains(link.value)) {
            fail(after + " links back to cluster " + std::to_string(link.value) +
                 ", earlier in the chain: the chain loops");
            return true;
        }
        if (link.value != at + 1) {
            pending_ = link.value;
            return true;
        }
        seen_.insert(link.value);
        ++given_;
        ++count;
        at = link.value;
    }
    done_ = true;
    return true;
}

chain_blocks walk_chain(cluster_heap& heap, std::uint32_t first, std::uint64_t max_clusters,
                        bool contiguous) {
    chain_blocks chain;
    chain_walker walker(heap, first, max_clusters, contiguous);
    std::uint32_t run_first = 0, run_count = 0;
    while (walker.next(run_first, run_count)) {
        append_run(chain.runs, heap.cluster_block(run_first),
                   static_cast<std::uint64_t>(run_count) * heap.layout().cluster_blocks);
    }
    chain.clusters = walker.clusters();
    chain.problem = walker.problem();
    return chain;
}

volume_geometry cluster_volume::geometry() const {
    volume_geometry geometry;
    geometry.first_block = heap_.layout().first_block;
    geometry.block_count = heap_.layout().block_count;
    geometry.cluster_block = heap_.layout().first_block + heap_.layout().data_block;
    geometry.cluster_bytes = heap_.cluster_bytes();
    geometry.cluster_count = heap_.layout().cluster_count;
    geometry.serial = serial();
    return geometry;
}

namespace {

std::uint64_t clusters_for(std::uint64_t bytes, std::uint32_t cluster_bytes) {
    return bytes / cluster_bytes + (bytes % cluster_bytes != 0 ? 1 : 0);
}

// The blocks an entry's bytes lie in, volume-relative, as far as its chain goes.
chain_blocks entry_chain(cluster_heap& heap, const extent& data, std::uint64_t max_bytes) {
    return walk_chain(heap, data.first_cluster, clusters_for(max_bytes, heap.cluster_bytes()),
                      data.contiguous);
}

}  // namespace

void cluster_volume::read_folder_blocks(const entry& folder, std::uint64_t max_bytes,
                                        const std::function<bool(const std::uint8_t*)>& take,
                                        const std::function<void()>& gap,
                                        std::vector<std::string>& problems) {
    // Neighbouring blocks that failed for one reason are one line, as a file's damage is: a
    // card pulled in the middle of a folder fails every block after.
    struct failed_run {
        std::size_t line;  // in problems
        std::uint64_t first, last;
        std::string reason;
    };
    std::optional<failed_run> failing;
    const auto failed_block = [&](std::uint64_t card_block, const std::string& reason) {
        if (failing && failing->last + 1 == card_block && failing->reason == reason) {
            failing->last = card_block;
            problems[failing->line] = "folder blocks " + std::to_string(failing->first) + " to " +
                                      std::to_string(card_block) + " could not be read (" + reason +
                                      "): their entries are missing";
            return;
        }
        failing = failed_run{problems.size(), card_block, card_block, reason};
        problems.push_back("folder block " + std::to_string(card_block) + " could not be read (" +
                           reason + "): its entries are missing");
    };
    // Its blocks come one at a time as they are read, and none is read after the one that holds
    // the end mark, or the entry take stopped at: a run on the card stops there. False once take
    // stopped.
    const auto read_run = [&](std::uint64_t block, std::uint64_t count) {
        bool going = true;
        heap_.read_each(
            block, count,
            [&](std::uint64_t card_block, const std::uint8_t* bytes, const block_failure* failed) {
                if (failed != nullptr) {
                    failed_block(card_block, failed->reason);
                    gap();
                    return true;
                }
                going = take(bytes);
                return going;
            });
        return going;
    };

    if (folder.data.fixed_root) {
        const block_run region = fixed_root_region();
        read_run(region.first, region.count);
        return;
    }
    if (folder.data.first_cluster == 0) {
        problems.push_back("the folder has no clusters");
        return;
    }
    const std::uint64_t limit =
        folder.data.size != 0 ? std::min(folder.data.size, max_bytes) : max_bytes;
    // One cluster more than a folder may hold: met, it says the chain runs on too long.
    const std::uint64_t limit_clusters = clusters_for(limit, heap_.cluster_bytes());
    chain_walker walker(heap_, folder.data.first_cluster,
                        limit_clusters + (folder.data.size != 0 ? 0 : 1), folder.data.contiguous);
    std::uint32_t first = 0, count = 0;
    std::uint64_t given = 0;
    while (walker.next(first, count)) {
        std::uint64_t usable = count;
        if (given + count > limit_clusters) {
            usable = limit_clusters - given;
        }
        const std::uint64_t blocks = usable * heap_.layout().cluster_blocks;
        if (blocks > 0 && !read_run(heap_.cluster_block(first), blocks)) {
            return;
        }
        given += count;
        if (usable < count) {
            problems.push_back("the folder's chain runs past the " + bytes_text(limit) +
                               " a folder may hold without an end mark; the rest is not read");
            return;
        }
    }
    if (!walker.problem().empty()) {
        problems.push_back("folder: " + walker.problem());
    }
}

std::string cluster_volume::folder_chain_shortfall(const entry& folder) {
    if (folder.data.size == 0 || folder.data.contiguous || folder.data.fixed_root ||
        folder.data.first_cluster == 0) {
        return {};
    }
    const std::uint64_t size = std::min(folder.data.size, folder_max_bytes());
    const std::uint64_t needed = clusters_for(size, heap_.cluster_bytes());
    chain_walker walker(heap_, folder.data.first_cluster, needed, false);
    std::uint32_t first = 0, count = 0;
    while (walker.next(first, count)) {
    }
    if (!walker.problem().empty() || walker.clusters() >= needed) {
        return {};
    }
    return "the folder's size of " + bytes_text(folder.data.size) + " is more than its chain of " +
           clusters_text(walker.clusters()) + " holds (" +
           bytes_text(walker.clusters() * heap_.cluster_bytes()) + ")";
}

file_read_report cluster_volume::read_file(const entry& file, const file_sink& sink) {
    file_read_report report;
    std::uint64_t size = file.data.size;
    std::uint64_t valid = std::min(file.data.valid_size, size);
    const std::uint64_t heap_bytes =
        static_cast<std::uint64_t>(heap_.layout().cluster_count) * heap_.cluster_bytes();
    if (size > heap_bytes) {
        report.problem = "its size of " + bytes_text(size) + " is more than the volume's " +
                         bytes_text(heap_bytes) + " of clusters";
        size = heap_bytes;
        valid = std::min(valid, size);
    }
    if (size == 0) {
        return report;
    }
    if (file.data.first_cluster == 0) {
        report.problem = "its size is " + bytes_text(size) + " but it has no clusters";
        return report;
    }

    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(MAX_RUN_BLOCKS) * BLOCK_BYTES);
    const auto give = [&](const std::uint8_t* bytes, std::uint64_t count) {
        if (!sink(report.bytes, bytes, static_cast<std::size_t>(count))) {
            report.stopped = true;
            return false;
        }
        report.bytes += count;
        return true;
    };
    const auto damaged = [&](std::uint64_t offset, std::uint64_t length, std::uint64_t block,
                             const std::string& why) {
        if (!report.zeros.empty()) {
            file_damage& last = report.zeros.back();
            if (last.why == why && last.offset + last.length == offset &&
                last.first_block + last.block_count == block) {
                last.length += length;
                ++last.block_count;
                last.reason = "blocks " + std::to_string(last.first_block) + " to " +
                              std::to_string(block) + ": " + why;
                return;
            }
        }
        report.zeros.push_back(
            {offset, length, "block " + std::to_string(block) + ": " + why, block, 1, why});
    };

    chain_walker walker(heap_, file.data.first_cluster, clusters_for(valid, heap_.cluster_bytes()),
                        file.data.contiguous);
    std::uint32_t first = 0, count = 0;
    while (report.bytes < valid && walker.next(first, count)) {
        const std::uint64_t left = valid - report.bytes;
        // Only the blocks that hold the file's bytes, not the rest of its last cluster.
        std::uint64_t blocks = std::min<std::uint64_t>(
            static_cast<std::uint64_t>(count) * heap_.layout().cluster_blocks,
            left / BLOCK_BYTES + (left % BLOCK_BYTES != 0 ? 1 : 0));
        std::uint64_t block = heap_.cluster_block(first);
        while (blocks > 0) {
            const std::uint64_t now = std::min<std::uint64_t>(blocks, MAX_RUN_BLOCKS);
            const std::vector<block_failure> failures =
                heap_.read(block, now, buffer.data(), false);
            const std::uint64_t bytes = std::min(now * BLOCK_BYTES, valid - report.bytes);
            for (const block_failure& failure : failures) {
                const std::uint64_t at =
                    (failure.block - heap_.layout().first_block - block) * BLOCK_BYTES;
                if (at < bytes) {
                    damaged(report.bytes + at, std::min<std::uint64_t>(BLOCK_BYTES, bytes - at),
                            failure.block, failure.reason);
                }
            }
            if (!give(buffer.data(), bytes)) {
                return report;
            }
            block += now;
            blocks -= now;
        }
    }
    if (report.bytes < valid) {
        const std::string why =
            !walker.problem().empty()
                ? walker.problem()
                : "its size of " + bytes_text(valid) + " is more than its chain of " +
                      clusters_text(walker.clusters()) + " holds (" +
                      bytes_text(walker.clusters() * heap_.cluster_bytes()) + ")";
        report.problem = report.problem.empty() ? why : report.problem + "; " + why;
        return report;
    }
    // Past the valid data length an exFAT file reads as zeros, which were never written.
    std::fill(buffer.begin(), buffer.end(), 0);
    while (report.bytes < size) {
        if (!give(buffer.data(), std::min<std::uint64_t>(buffer.size(), size - report.bytes))) {
            return report;
        }
    }
    return report;
}

chain_blocks cluster_volume::chain_of(const entry& found) {
    chain_blocks chain;
    if (found.data.fixed_root) {
        const block_run region = fixed_root_region();
        append_run(chain.runs, region.first, region.count);
        return chain;
    }
    // A FAT folder's chain runs to its end, as far as a folder may; anything else holds its size.
    std::uint64_t bytes = found.data.size;
    if (found.folder) {
        bytes = bytes == 0 ? folder_max_bytes() : std::min(bytes, folder_max_bytes());
    }
    if (found.data.first_cluster == 0 || bytes == 0) {
        return chain;
    }
    return entry_chain(heap_, found.data, bytes);
}

std::vector<std::string> cluster_volume::problems() const {
    const heap_layout& layout = heap_.layout();
    if (layout.present_blocks >= layout.block_count) {
        return {};
    }
    return {"its boot sector states " + count_text(layout.block_count, "block") +
            ", more than the " + count_text(layout.present_blocks, "block") +
            " it lies in: what lies past them is unreadable"};
}

result<std::vector<block_run>> cluster_volume::blocks_of(const entry& found) {
    const chain_blocks chain = chain_of(found);
    if (!chain.problem.empty()) {
        return result<std::vector<block_run>>::failure(chain.problem);
    }
    std::vector<block_run> runs;
    for (const block_run& run : chain.runs) {
        append_run(runs, heap_.layout().first_block + run.first, run.count);
    }
    return runs;
}

void cluster_volume::add_volume_run(std::vector<block_run>& runs, std::uint64_t block,
                                    std::uint64_t count) const {
    if (block < heap_.layout().block_count) {
        count = std::min(count, heap_.layout().block_count - block);
        runs.push_back({heap_.layout().first_block + block, count});
    }
}

void cluster_volume::add_folder_blocks(std::vector<block_run>& metadata,
                                       std::vector<std::string>& problems) {
    struct folder_blocks final : folder_walker {
        cluster_volume& volume;
        std::vector<block_run>& metadata;
        std::vector<std::string>& problems;
        // Every folder cluster of a sound volume belongs to one folder: more folder clusters than
        // the volume has mean folders that share them, and the walk stops there.
        std::uint64_t budget;

        folder_blocks(cluster_volume& v, std::vector<block_run>& m, std::vector<std::string>& p)
            : volume(v), metadata(m), problems(p), budget(v.heap_.layout().cluster_count) {}

        static std::string shown(const std::string& path) {
            return path.empty() ? "/" : "/" + path + "/";
        }

        go_on enter(const entry& folder, const std::string& path) override {
            if (folder.data.first_cluster == 0 && !folder.data.fixed_root) {
                return go_on::past;
            }
            // A broken chain's clusters count too: they are walked and listed all the same.
            const chain_blocks chain = volume.chain_of(folder);
            if (!chain.problem.empty()) {
                problems.push_back("folder " + shown(path) + ": " + chain.problem);
            }
            for (const block_run& run : chain.runs) {
                metadata.push_back({volume.heap_.layout().first_block + run.first, run.count});
            }
            if (chain.clusters > budget) {
                problems.push_back("the folders hold more clusters than the volume has: the walk "
                                   "stops at " +
                                   shown(path));
                return go_on::stop;
            }
            budget -= chain.clusters;
            return go_on::into;
        }

        bool listed(const entry&, const std::string& path,
                    const std::vector<std::string>& got) override {
            for (const std::string& problem : got) {
                problems.push_back("folder " + shown(path) + ": " + problem);
            }
            return true;
        }

        void passed(const entry& folder, const std::string& path, passed_by why) override {
            if (why == passed_by::too_deep) {
                problems.push_back("folder " + shown(path) + ": deeper than " +
                                   std::to_string(MAX_FOLDER_DEPTH) + " folders; not walked");
                return;
            }
            if (folder.data.contiguous) {
                problems.push_back("folder " + shown(path) + ": its clusters from " +
                                   std::to_string(folder.data.first_cluster) +
                                   " overlap those of a folder met before; not walked again");
                return;
            }
            problems.push_back("folder " + shown(path) + ": its first cluster " +
                               std::to_string(folder.data.first_cluster) +
                               " is that of a folder met before; not walked again");
        }
    };
    folder_blocks walker(*this, metadata, problems);
    walk_folders(*this, {}, walker);
}

}  // namespace mmcvol
