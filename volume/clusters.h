// What FAT and exFAT share: a heap of clusters after a FAT of next-cluster numbers, chains walked
// through it with every link checked, and the reading of folders and files as runs of clusters.
// Internal to the volume layer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "volume/block_cache.h"
#include "volume/text.h"
#include "volume/volume.h"

namespace mmcvol {

// Where things lie, in blocks from the volume's boot sector, as its boot sector says once checked.
struct heap_layout {
    std::uint64_t first_block = 0;  // the boot sector's card block
    std::uint64_t block_count = 0;  // the volume's blocks, as its boot sector states them
    // Of those, the ones within its partition and the card: a volume may claim more than its place
    // holds, and whatever lies past that is never read as its own.
    std::uint64_t present_blocks = 0;
    std::uint64_t fat_block = 0;   // the first FAT
    std::uint64_t fat_blocks = 0;  // blocks of one FAT
    std::uint32_t fat_copies = 1;
    std::uint32_t active_fat = 0;  // the FAT that is read first
    int entry_bits = 32;           // 12, 16, 28 (FAT32) or 32 (exFAT)
    std::uint64_t data_block = 0;  // cluster 2
    std::uint32_t cluster_blocks = 1;
    std::uint32_t cluster_count = 0;  // clusters 2 to cluster_count + 1
};

// The largest folders: FAT allows 65536 entries of 32 bytes, exFAT 256 MiB.
constexpr std::uint64_t FAT_FOLDER_MAX_BYTES = 65536 * 32;
constexpr std::uint64_t EXFAT_FOLDER_MAX_BYTES = 256ull << 20;

class cluster_heap {
  public:
    cluster_heap(block_cache& cache, const heap_layout& layout) : cache_(cache), layout_(layout) {}

    const heap_layout& layout() const { return layout_; }
    std::uint32_t cluster_bytes() const { return layout_.cluster_blocks * BLOCK_BYTES; }
    bool valid_cluster(std::uint64_t cluster) const {
        return cluster >= 2 && cluster - 2 < layout_.cluster_count;
    }
    std::uint32_t last_cluster() const { return layout_.cluster_count + 1; }
    // The volume block where a valid cluster starts.
    std::uint64_t cluster_block(std::uint32_t cluster) const {
        return layout_.data_block +
               static_cast<std::uint64_t>(cluster - 2) * layout_.cluster_blocks;
    }

    // Blocks of the volume, counted from its boot sector; blocks past its end fail.
    std::vector<block_failure> read(std::uint64_t block, std::uint64_t count, std::uint8_t* into,
                                    bool keep = true);
    // The same given one at a time to take (block numbers on the card), none read after the one
    // take stops at.
    void read_each(std::uint64_t block, std::uint64_t count, const block_taker& take);

    enum class link_kind : std::uint8_t {
        next,
        end,
        free,
        bad,
        reserved,
        out_of_range,
        unreadable
    };
    struct link {
        link_kind kind;
        std::uint32_t value;
        std::string reason;  // unreadable: why the FAT block could not be read
    };
    // Cluster's FAT entry. A FAT block that cannot be read is taken from another FAT copy.
    link next(std::uint32_t cluster);

    // "clusters are 2 to N".
    std::string cluster_range() const;

  private:
    block_cache& cache_;
    heap_layout layout_;
    // The FAT blocks of the last entry looked up: a chain's entries mostly share them.
    std::uint64_t kept_block_ = ~0ull;
    std::uint64_t kept_count_ = 0;
    std::uint64_t kept_generation_ = 0;
    std::uint8_t kept_[2 * BLOCK_BYTES] = {};
};

// Clusters met so far, as runs, so that a chain that comes back to itself is caught at once.
class cluster_set {
  public:
    // False when the cluster was in the set already.
    bool insert(std::uint32_t cluster);
    bool contains(std::uint32_t cluster) const;

  private:
    std::map<std::uint32_t, std::uint32_t> runs_;  // first cluster -> one past the last
};

// A chain as runs of clusters that follow each other, walked one FAT entry at a time.
class chain_walker {
  public:
    // At most max_clusters; contiguous: the clusters simply follow first, the FAT unused.
    chain_walker(cluster_heap& heap, std::uint32_t first, std::uint64_t max_clusters,
                 bool contiguous);

    // The next run; false at the chain's end, at max_clusters or at a fault.
    bool next(std::uint32_t& first, std::uint32_t& count);
    // Why the walk stopped early; empty at the chain's end or at max_clusters.
    const std::string& problem() const { return problem_; }
    std::uint64_t clusters() const { return given_; }
    bool reached_max() const { return given_ == max_; }

  private:
    void fail(const std::string& what);

    cluster_heap& heap_;
    std::uint32_t first_;
    std::uint64_t max_;
    bool contiguous_;
    std::uint32_t pending_ = 0;
    bool done_ = false;
    std::uint64_t given_ = 0;
    cluster_set seen_;
    std::string problem_;
};

// The block runs of a chain, volume-relative.
struct chain_blocks {
    std::vector<block_run> runs;
    std::uint64_t clusters = 0;
    std::string problem;
};
chain_blocks walk_chain(cluster_heap& heap, std::uint32_t first, std::uint64_t max_clusters,
                        bool contiguous);

// The base of both volume kinds: the reading of folders' blocks and files' bytes.
class cluster_volume : public volume {
  public:
    cluster_volume(block_cache& cache, const heap_layout& layout) : heap_(cache, layout) {}

    file_read_report read_file(const entry& file, const file_sink& sink) override;
    result<std::vector<block_run>> blocks_of(const entry& found) override;
    volume_geometry geometry() const override;
    std::vector<std::string> problems() const override;

  protected:
    // Gives a folder's blocks in order to take, which returns false at the end mark; unreadable
    // blocks go to gap instead. Faults of the folder's chain go to problems.
    void read_folder_blocks(const entry& folder, std::uint64_t max_bytes,
                            const std::function<bool(const std::uint8_t* block)>& take,
                            const std::function<void()>& gap, std::vector<std::string>& problems);

    // For a folder whose size is stated and whose clusters are chained in the FAT: why its chain is
    // too short for that size, or empty when it is not (or when it breaks, which its listing
    // names). Walks the chain through the FAT alone.
    std::string folder_chain_shortfall(const entry& folder);

    // The folders of the whole tree, root first, each with the blocks its chain holds, for
    // map_blocks; bounded by the clusters the volume has.
    void add_folder_blocks(std::vector<block_run>& metadata, std::vector<std::string>& problems);

    // The volume-relative blocks of an entry's chain, as far as it goes, and its fault.
    chain_blocks chain_of(const entry& found);

    // The volume's own region blocks, as card runs.
    void add_volume_run(std::vector<block_run>& runs, std::uint64_t block,
                        std::uint64_t count) const;

    // The fixed FAT12/16 root folder's region; count 0 elsewhere.
    virtual block_run fixed_root_region() const { return {}; }
    virtual std::uint64_t folder_max_bytes() const = 0;
    // The serial number of the volume.
    virtual std::uint32_t serial() const = 0;

    cluster_heap heap_;
};

}  // namespace mmcvol
