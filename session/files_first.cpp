/*
 * Reads the partition table through a cache over the card and, when a volume is readable, maps the
 * blocks in use into one normalized list of runs.
 */
#include "session/files_first.h"

#include "session/card_device.h"
#include "volume/block_cache.h"
#include "volume/card_map.h"
#include "volume/partitions.h"

namespace session {

std::vector<mmcvol::block_run> files_first_runs(const card_info& card) {
    card_blocks blocks(card);
    mmcvol::block_cache cache(blocks.device());
    const mmcvol::partition_table table = mmcvol::read_partition_table(cache);
    bool any_volume = false;
    for (const mmcvol::partition& p : table.partitions) {
        any_volume = any_volume || p.filesystem.readable;
    }
    if (!any_volume || blocks.silent()) {
        return {};
    }
    const mmcvol::used_blocks used = mmcvol::map_card_blocks(cache, table);
    std::vector<mmcvol::block_run> runs = used.metadata;
    // Metadata runs come first here, so the joined list can be out of order until it is
    // normalized.
    runs.insert(runs.end(), used.data.begin(), used.data.end());
    mmcvol::normalize_runs(runs);
    return runs;
}

}  // namespace session
