/*
 * Gives the volume layer a block device whose read and stream callbacks work on this object's
 * state. A stream keeps one run open from block to block; a read, or a block the run fails to
 * give, closes it first. Once a block gets no answer, both callbacks report the blocks still
 * wanted as failed without asking the card, until the silent flag is cleared.
 */
#include "session/card_device.h"

#include <cstring>
#include <string>
#include <vector>

#include "card/protocol.h"
#include "card/reads.h"
#include "session/checked_reads.h"

namespace session {

namespace {

std::string unreadable_reason(const tried_block& got) {
    char reason[200];
    describe_card_result(got.last, reason, sizeof reason);
    return "unreadable after " + std::to_string(got.tries) + " tries (" + reason + ")";
}

}  // namespace

mmcvol::block_device card_blocks::device() {
    mmcvol::block_device device;
    device.block_count = card_.capacity_blocks;
    device.read = [this](std::uint64_t first, std::uint32_t count, std::uint8_t* into) {
        // This may be called from inside a stream's take, with that stream's run still open; the
        // card must leave it before it can take another read.
        end_run();
        std::vector<mmcvol::block_failure> failed;
        std::uint64_t done = 0;
        if (!silent_) {
            done = read_card_blocks(card_.block_addressing, first, count, into,
                                    [&](std::uint64_t block, const tried_block& got) {
                                        failed.push_back({block, unreadable_reason(got)});
                                        silent_ = got.last.status == card_status::no_response;
                                        return !silent_;
                                    });
        }
        // Names the blocks never tried. With first 100, count 8, done 3 and block 103 silent, 103
        // is already the last failure and is passed over, and 104 to 107 are added.
        for (std::uint64_t block = first + done; block < first + count; ++block) {
            if (failed.empty() || failed.back().block != block) {
                failed.push_back({block, "not read: the card stopped answering"});
            }
        }
        return failed;
    };
    device.stream = [this](std::uint64_t first, std::uint32_t count,
                           const mmcvol::block_taker& take) { stream(first, count, take); };
    return device;
}

void card_blocks::end_run() {
    if (run_open_) {
        run_end(run_bus_);
        run_open_ = false;
    }
}

void card_blocks::stream(std::uint64_t first, std::uint32_t count,
                         const mmcvol::block_taker& take) {
    std::uint8_t buffer[BLOCK_BYTES];
    for (std::uint64_t block = first; block < first + count; ++block) {
        if (silent_) {
            end_run();
            std::memset(buffer, 0, BLOCK_BYTES);
            const mmcvol::block_failure failed{block, "not read: the card stopped answering"};
            if (!take(block, buffer, &failed)) {
                return;
            }
            continue;
        }
        if (!run_open_ || run_next_ != block) {
            end_run();
            run_bus_ = fast_bus();
            // If the run does not begin, run_open_ stays false and the block goes straight to the
            // single read below.
            run_open_ = card_ok(run_begin(run_bus_, card_.block_addressing, block));
            run_next_ = block;
        }
        bool good = run_open_ && card_ok(run_next(run_bus_, buffer));
        tried_block got{};
        if (good) {
            run_next_ = block + 1;
        } else {
            // The block once more on its own, with the tries it has left.
            end_run();
            got = read_with_retries(read_block_fast, buffer, block, card_.block_addressing, 1);
            good = got.good;
            // Only a missing answer silences the card; after another failure, such as a bad
            // checksum, the next block starts a new run.
            silent_ = !good && got.last.status == card_status::no_response;
        }
        const mmcvol::block_failure failed{block, good ? std::string() : unreadable_reason(got)};
        // The buffer is reused for the next block and the failure lives only for this pass, so
        // take must copy what it keeps.
        if (!take(block, buffer, good ? nullptr : &failed)) {
            end_run();
            return;
        }
    }
    end_run();
}

}  // namespace session
