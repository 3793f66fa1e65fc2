// Writing an exFAT volume the reader has opened and vouches for. Names go through the volume's
// own up-case table for their hash; a file whose clusters lie in a row is written without a FAT
// chain. The order is that of the FAT writer: the volume marked dirty in its main boot sector,
// data and new folders' clusters, then the FAT chains and the allocation bitmap, then the entry
// sets, then the clusters freed, then the dirty mark cleared and the share of the heap in use
// set. Each FAT and bitmap block changed is written once per step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "volume/block_cache.h"
#include "volume/block_device.h"
#include "volume/names.h"
#include "volume/planned_writes.h"
#include "volume/result.h"
#include "volume/volume.h"
#include "volume/volume_writer.h"

namespace mmcvol {

class exfat_writer final : public volume_writer {
  public:
    // Refused with the reason when the volume is not exFAT, its sectors are not 512 bytes, it has
    // two FATs, its dirty flag is set, or its up-case table or allocation bitmap cannot be used.
    static result<std::unique_ptr<exfat_writer>> open(volume& reader, block_cache& cache,
                                                      write_function write);

    std::uint32_t cluster_bytes() const override { return cluster_blocks_ * 512u; }
    // Counted from the allocation bitmap once.
    result<std::uint64_t> free_bytes() override;
    bool free_counted() const override { return false; }

    result<bool> check_folder(const entry& folder) override;
    result<entry> add_file(const entry& folder, const std::string& name, put_source source,
                           const std::string& path) override;
    result<entry> add_folder(const entry& folder, const std::string& name,
                             const std::string& path) override;
    result<bool> replace_file(const entry& folder, const entry& old, put_source source,
                              const std::string& path) override;
    result<bool> remove(const entry& folder, const entry& target, const std::string& path) override;
    result<bool> move(const entry& folder, const entry& target, const entry& to_folder,
                      const std::string& new_name, const std::string& path) override;
    commit_report commit(const std::function<void(std::uint64_t bytes)>& progress = {}) override;

  private:
    struct block_state {
        std::array<std::uint8_t, BLOCK_BYTES> bytes{};
        std::array<std::uint8_t, BLOCK_BYTES> on_card{};
        bool fresh = false;  // in a cluster taken by this command
    };
    struct slot_place {
        std::uint64_t block;
        std::size_t offset;
    };
    // An entry set found in a folder.
    struct found_set {
        std::vector<slot_place> slots;
        std::string name;
        bool folder = false;
        extent data;
    };
    // Where a grown folder's stream lies, to set its size and chain.
    struct grown_folder {
        std::uint32_t first;
        std::vector<std::uint32_t> clusters;  // all of them, the added last
        bool root;
    };

    exfat_writer(volume& reader, block_cache& cache, write_function write)
        : reader_(reader), cache_(cache), write_(std::move(write)) {}
    result<bool> load();

    result<std::uint8_t*> block(std::uint64_t card_block);
    result<std::uint8_t*> fat_byte(std::uint64_t offset);
    result<std::uint32_t> get_fat(std::uint32_t cluster);
    result<bool> set_fat(std::uint32_t cluster, std::uint32_t value);
    result<std::uint8_t*> bitmap_byte(std::uint64_t index);
    result<bool> allocated(std::uint32_t cluster);
    result<bool> mark(std::uint32_t cluster, bool used);
    result<std::vector<std::uint32_t>> clusters_of(const extent& data, bool root);
    result<std::vector<std::uint32_t>> allocate(std::uint64_t count);
    result<std::vector<std::uint64_t>> folder_blocks(const entry& folder);
    result<std::vector<found_set>> sets_in(const entry& folder);
    result<found_set> set_of(const entry& folder, const entry& target);
    result<std::vector<slot_place>> find_room(const entry& folder, std::size_t slots);
    result<bool> grow(const entry& folder, std::vector<std::uint64_t>& list);
    result<bool> find_stream(const entry& from, std::uint32_t first, int depth, found_set& place);
    result<std::vector<slot_place>> insert(const entry& folder,
                                           const std::vector<std::array<std::uint8_t, 32>>& set);
    std::vector<std::array<std::uint8_t, 32>>
    make_set(const std::string& name, const std::uint8_t* file, const std::uint8_t* stream) const;
    void seal(const std::vector<slot_place>& places);
    result<bool> gather_tree(const entry& folder, std::vector<std::uint32_t>& clusters, int depth);
    result<bool> plan_stream(put_source source, std::uint8_t* stream);
    std::uint8_t* slot(const slot_place& place) {
        return blocks_.at(place.block).bytes.data() + place.offset;
    }
    void touch(std::uint64_t card_block);
    std::uint64_t cluster_card_block(std::uint32_t cluster) const {
        return data_block_ + static_cast<std::uint64_t>(cluster - 2) * cluster_blocks_;
    }
    bool valid(std::uint32_t cluster) const { return cluster >= 2 && cluster - 2 < cluster_count_; }

    bool write_changed(std::map<std::uint64_t, block_state>& blocks,
                       const std::function<std::uint64_t(std::uint64_t)>& card_block,
                       commit_report& report);
    bool write_boot(bool dirty, commit_report& report);
    void forget_plan();

    volume& reader_;
    block_cache& cache_;
    write_function write_;
    const upcase_table* folding_ = nullptr;
    std::uint64_t first_block_ = 0;
    std::array<std::uint8_t, BLOCK_BYTES> boot_{};
    std::uint64_t fat_block_ = 0;  // on the card
    std::uint64_t fat_blocks_ = 0;
    std::uint64_t data_block_ = 0;
    std::uint32_t cluster_blocks_ = 1;
    std::uint32_t cluster_count_ = 0;
    std::uint32_t root_cluster_ = 0;
    std::vector<std::uint32_t> bitmap_clusters_;

    std::map<std::uint64_t, block_state> fat_;      // FAT blocks, from the FAT's first
    std::map<std::uint64_t, block_state> bitmap_;   // bitmap blocks, from the bitmap's first
    std::map<std::uint64_t, block_state> blocks_;   // folder blocks, on the card
    std::vector<std::uint64_t> folder_order_;       // blocks changed, in the order changed
    std::vector<std::uint32_t> frees_;              // clusters freed once the entries are gone
    std::map<std::uint32_t, std::uint32_t> links_;  // chained folders grown: last -> added
    std::map<std::uint32_t, grown_folder> grown_;   // folders grown, by first cluster
    std::vector<file_run> data_;
    std::vector<put_source> sources_;
    std::vector<planned_path> ops_;
    bool free_known_ = false;
    std::uint64_t free_clusters_ = 0;
    std::uint32_t hint_ = 2;
    std::optional<slot_place> gap_;  // end marks find_room skipped, for insert
};

// exFAT's timestamp, 10 ms increment and UTC offset byte for a time, as this computer's local
// time and its distance from UTC; held to 1980 to 2107.
void exfat_date_time(std::time_t when, std::uint32_t& stamp, std::uint8_t& ten_ms,
                     std::uint8_t& utc_offset);

}  // namespace mmcvol
