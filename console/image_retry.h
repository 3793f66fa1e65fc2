// How often the image command tries one block before it gives the block up.
#pragma once

#include <cstdint>

#include "card/result.h"

// Tries in all, the first one included.
constexpr int BLOCK_TRIES = 4;

// A checked read of one block on the fast exchange, or a stand-in in tests.
using block_reader = card_result (*)(std::uint8_t* buffer, std::uint64_t block,
                                     bool block_addressing);

// read_single_block on a fast bus of its own.
card_result read_block_fast(std::uint8_t* buffer, std::uint64_t block, bool block_addressing);

struct tried_block {
    bool good;         // read whole with a matching CRC16
    int tries;         // reads made
    card_result last;  // the outcome of the last read
};

// Reads block until one read is good, up to BLOCK_TRIES reads in all with the tries_made that went
// before (a multiple-block read that failed at this block is one). When none is good, the block's
// bytes in buffer are zeros: a block is never taken from a read that failed.
tried_block read_with_retries(block_reader read, std::uint8_t* buffer, std::uint64_t block,
                              bool block_addressing, int tries_made);
