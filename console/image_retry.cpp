#include "console/image_retry.h"

#include <cstring>

#include "card/protocol.h"
#include "card/reads.h"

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
