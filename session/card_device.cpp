#include "session/card_device.h"

#include <string>
#include <vector>

#include "session/checked_reads.h"

namespace session {

mmcvol::block_device card_blocks::device() {
    mmcvol::block_device device;
    device.block_count = card_.capacity_blocks;
    device.read = [this](std::uint64_t first, std::uint32_t count, std::uint8_t* into) {
        std::vector<mmcvol::block_failure> failed;
        std::uint64_t done = 0;
        if (!silent_) {
            done = read_card_blocks(card_.block_addressing, first, count, into,
                                    [&](std::uint64_t block, const tried_block& got) {
                                        char reason[200];
                                        describe_card_result(got.last, reason, sizeof reason);
                                        failed.push_back({block, "unreadable after " +
                                                                     std::to_string(got.tries) +
                                                                     " tries (" + reason + ")"});
                                        silent_ = got.last.status == card_status::no_response;
                                        return !silent_;
                                    });
        }
        for (std::uint64_t block = first + done; block < first + count; ++block) {
            if (failed.empty() || failed.back().block != block) {
                failed.push_back({block, "not read: the card stopped answering"});
            }
        }
        return failed;
    };
    return device;
}

}  // namespace session
