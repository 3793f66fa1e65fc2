// Writing a FAT12, FAT16 or FAT32 volume the reader has opened and vouches for: files and folders
// added, replaced, removed and moved. A command is planned in memory (clusters taken, FAT and
// folder blocks changed) and then written once, in the order that leaves every file that was
// there whole whatever block the card stops at: data and new folders' clusters first, then the
// chain in every FAT copy, then the folder entries, then the clusters freed, then FSInfo, with
// the volume's dirty flag set while that goes on. No block is written twice in a command but the
// FAT's first block, which carries the dirty flag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "volume/block_cache.h"
#include "volume/block_device.h"
#include "volume/planned_writes.h"
#include "volume/result.h"
#include "volume/short_names.h"
#include "volume/volume.h"
#include "volume/volume_writer.h"

namespace mmcvol {

class fat_writer final : public volume_writer {
  public:
    // The volume the reader opened, through the cache it reads with, written with write. Refused
    // with the reason when it is not FAT, its sectors are not 512 bytes, or its dirty flag is set.
    static result<std::unique_ptr<fat_writer>> open(volume& reader, block_cache& cache,
                                                    write_function write);

    std::uint32_t cluster_bytes() const override { return cluster_blocks_ * 512u; }
    // Bytes free: FSInfo's count when it vouches for one, else counted from the FAT once.
    result<std::uint64_t> free_bytes() override;
    // True once the free count had to be counted from the FAT, FSInfo not vouching for it.
    bool free_counted() const override { return counted_; }

    // The folder checked before anything is planned in it: its chain and the chains of the
    // entries in it walked, each in range, none crossing another; refused with the reason.
    result<bool> check_folder(const entry& folder) override;

    // Plans; the card is not written until commit. path is what the report calls it.
    result<entry> add_file(const entry& folder, const std::string& name, put_source source,
                           const std::string& path) override;
    result<entry> add_folder(const entry& folder, const std::string& name,
                             const std::string& path) override;
    result<bool> replace_file(const entry& folder, const entry& old, put_source source,
                              const std::string& path) override;
    // A file or a folder with all it holds: the entry goes first, its clusters are freed after.
    result<bool> remove(const entry& folder, const entry& target, const std::string& path) override;
    result<bool> move(const entry& folder, const entry& target, const entry& to_folder,
                      const std::string& new_name, const std::string& path) override;

    // Writes what was planned. progress is told the file bytes written so far.
    commit_report commit(const std::function<void(std::uint64_t bytes)>& progress = {}) override;

  private:
    struct block_state {
        std::array<std::uint8_t, BLOCK_BYTES> bytes{};
        std::array<std::uint8_t, BLOCK_BYTES> on_card{};
        bool fresh = false;  // in a cluster taken by this command
        int op = -1;         // the planned operation that changed it last
    };
    struct slot_place {
        std::uint64_t block;
        std::size_t offset;
    };

    fat_writer(volume& reader, block_cache& cache, write_function write)
        : reader_(reader), cache_(cache), write_(std::move(write)) {}
    result<bool> load_boot();

    result<std::uint8_t*> block(std::uint64_t card_block);
    result<std::uint8_t*> fat_byte(std::uint64_t offset);
    result<std::uint32_t> get_fat(std::uint32_t cluster);
    result<bool> set_fat(std::uint32_t cluster, std::uint32_t value);
    std::uint32_t end_of_chain() const;
    result<std::vector<std::uint32_t>> chain(std::uint32_t first);
    result<std::vector<std::uint32_t>> allocate(std::uint64_t count);
    result<std::vector<std::uint64_t>> folder_blocks(const entry& folder);
    result<std::vector<slot_place>> find_room(const entry& folder, std::size_t slots);
    result<std::vector<slot_place>> entry_slots(const entry& folder, const entry& target);
    result<short_name> new_short_name(const entry& folder, const std::string& name);
    result<std::vector<slot_place>> insert(const entry& folder, const std::string& name,
                                           const fat_slot& short_slot, const short_name& made);
    std::uint8_t* slot(const slot_place& place) {
        return blocks_.at(place.block).bytes.data() + place.offset;
    }
    void touch(std::uint64_t card_block);
    void plan_data(const std::vector<std::uint32_t>& clusters, const put_source& source);
    result<bool> gather_tree(const entry& folder, std::vector<std::uint32_t>& clusters, int depth);
    std::uint64_t cluster_card_block(std::uint32_t cluster) const {
        return data_block_ + static_cast<std::uint64_t>(cluster - 2) * cluster_blocks_;
    }
    std::uint32_t entry_cluster(const std::uint8_t* slot) const;
    void set_entry_cluster(std::uint8_t* slot, std::uint32_t cluster) const;

    bool write_fat_blocks(commit_report& report);
    bool write_dirty_mark(bool dirty, commit_report& report);
    void forget_plan();

    volume& reader_;
    block_cache& cache_;
    write_function write_;
    volume_kind kind_ = volume_kind::fat16;
    std::uint64_t first_block_ = 0;
    std::uint64_t fat_block_ = 0;  // on the card
    std::uint64_t fat_blocks_ = 0;
    std::uint32_t fat_copies_ = 1;
    std::uint32_t active_fat_ = 0;
    bool mirrored_ = true;
    std::uint64_t root_block_ = 0;  // FAT12/16's root region on the card
    std::uint64_t root_blocks_ = 0;
    std::uint64_t data_block_ = 0;
    std::uint32_t cluster_blocks_ = 1;
    std::uint32_t cluster_count_ = 0;
    std::uint32_t root_cluster_ = 0;
    std::uint64_t fsinfo_block_ = 0;  // 0: none
    bool clean_bit_ = false;          // FAT16/32: the FAT's second entry has a clean bit

    std::map<std::uint64_t, block_state> fat_;      // FAT blocks, from the FAT's first
    std::map<std::uint64_t, block_state> blocks_;   // folder blocks, on the card
    std::vector<std::uint64_t> folder_order_;       // blocks changed, in the order changed
    std::vector<std::uint32_t> frees_;              // clusters freed once the entries are gone
    std::map<std::uint32_t, std::uint32_t> links_;  // folders grown: last cluster -> added
    std::vector<file_run> data_;
    std::vector<put_source> sources_;
    std::vector<planned_path> ops_;
    std::set<std::uint32_t> taken_;  // clusters taken by this command
    bool free_known_ = false;
    bool counted_ = false;
    std::uint64_t free_clusters_ = 0;
    std::uint32_t hint_ = 2;
};

// FAT's date and time words for a local time, in two-second steps, held to 1980 to 2107.
void fat_date_time(std::time_t when, std::uint16_t& date, std::uint16_t& time);

}  // namespace mmcvol
