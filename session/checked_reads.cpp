#include "session/checked_reads.h"

#include <cstring>

#include "card/protocol.h"
#include "card/reads.h"

namespace session {

namespace {

// A block read in a run that failed has had one try.
constexpr int TRIED_IN_THE_RUN = 1;

}  // namespace

card_result read_block_fast(std::uint8_t* buffer, std::uint64_t block, bool block_addressing) {
    card_bus bus = fast_bus();
    return read_single_block(bus, block_addressing, block, buffer);
}

tried_block read_with_retries(block_reader read, std::uint8_t* buffer, std::uint64_t block,
                              bool block_addressing, int tries_made) {
    tried_block result{false, tries_made, card_result{}};
    while (result.tries < BLOCK_TRIES) {
        ++result.tries;
        result.last = read(buffer, block, block_addressing);
        if (card_ok(result.last)) {
            result.good = true;
            return result;
        }
    }
    std::memset(buffer, 0, BLOCK_BYTES);
    return result;
}

std::uint64_t read_card_blocks(bool block_addressing, std::uint64_t first, std::uint64_t count,
                               std::uint8_t* blocks, const block_given_up& given_up) {
    std::uint64_t done = 0;
    while (done < count) {
        card_bus bus = fast_bus();
        if (card_ok(run_begin(bus, block_addressing, first + done))) {
            while (done < count && card_ok(run_next(bus, blocks + done * BLOCK_BYTES))) {
                ++done;
            }
            run_end(bus);
            if (done == count) {
                break;
            }
        }
        const std::uint64_t block = first + done;
        const tried_block got = read_with_retries(read_block_fast, blocks + done * BLOCK_BYTES,
                                                  block, block_addressing, TRIED_IN_THE_RUN);
        if (!got.good && !given_up(block, got)) {
            return done;
        }
        ++done;
    }
    return done;
}

const card_reads& card_layer_reads() {
    static const card_reads reads = {read_block_fast, run_begin, run_next, run_end};
    return reads;
}

}  // namespace session
