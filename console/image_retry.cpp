/*
 * Spends what is left of a block's read budget and stops at the first good read.
 */
#include "console/image_retry.h"

#include <cstring>

#include "console/session.h"

tried_block read_with_retries(block_reader read, std::uint8_t* buffer, std::uint64_t block,
                              bool block_addressing, int tries_made) {
    tried_block result{false, tries_made, {fast_read_status::ok, 0}};
    // With tries_made already at BLOCK_TRIES nothing is read and last keeps its initial ok, so
    // only good tells success.
    while (result.tries < BLOCK_TRIES) {
        ++result.tries;
        result.last = read(buffer, block, block_addressing);
        if (result.last.status == fast_read_status::ok) {
            result.good = true;
            return result;
        }
    }
    std::memset(buffer, 0, BLOCK_SIZE);
    return result;
}
