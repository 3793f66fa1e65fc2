#include "volume/card_map.h"

#include <algorithm>

namespace mmcvol {

used_blocks map_card_blocks(block_cache& cache, const partition_table& table) {
    used_blocks used;
    used.metadata = table.table_blocks;
    std::vector<block_run> data;
    for (const partition& found : table.partitions) {
        if (found.extended || found.block_count == 0 || found.first_block >= table.card_blocks) {
            continue;
        }
        const std::uint64_t count =
            std::min(found.block_count, table.card_blocks - found.first_block);
        const std::string name = table.kind == table_kind::none
                                     ? std::string("the card")
                                     : "partition " + std::to_string(found.number);
        if (found.filesystem.readable) {
            result<std::unique_ptr<volume>> opened = open_volume(cache, found.first_block, count);
            if (opened.ok()) {
                used_blocks part = opened.value()->map_blocks();
                used.metadata.insert(used.metadata.end(), part.metadata.begin(),
                                     part.metadata.end());
                data.insert(data.end(), part.data.begin(), part.data.end());
                for (const std::string& problem : part.problems) {
                    used.problems.push_back(name + ": " + problem);
                }
                continue;
            }
            used.problems.push_back(name + ": " + opened.error());
        } else {
            used.problems.push_back(
                name +
                (found.filesystem.name.empty() ? std::string()
                                               : " (" + found.filesystem.name + ")") +
                ": its file system is not read, so all its blocks count as used");
        }
        data.push_back({found.first_block, count});
    }
    normalize_runs(used.metadata);
    normalize_runs(data);
    used.data = subtract_runs(data, used.metadata);
    return used;
}

}  // namespace mmcvol
