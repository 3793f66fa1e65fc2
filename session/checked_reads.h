// Blocks read off the card so that only a block read whole, with its CRC16 checked, is ever taken:
// one block with its tries, and runs of blocks in READ_MULTIPLE_BLOCK where each block a run cannot
// give is read again on its own with the tries it has left. What image, the file commands and the
// plugin read through.
#pragma once

#include <cstdint>
#include <functional>

#include "card/bus.h"
#include "card/result.h"

namespace session {

// Tries in all, the first one included.
constexpr int BLOCK_TRIES = 4;

// A card that gives this many reads in a row without any answer (no R1) is taken as gone (pulled
// out, contacts lost). A block that fails with an answer (an error token, an R1 error, a CRC
// mismatch) says the card is there and never counts.
constexpr int GONE_AFTER_SILENT_READS = 8;

// A checked read of one block on the fast exchange, or a stand-in in tests.
using block_reader = card_result (*)(std::uint8_t* buffer, std::uint64_t block,
                                     bool block_addressing);

// The card's reads that a copy, a write's read-back and a probe are made of, as the card layer has
// them; stand-ins in tests.
struct card_reads {
    block_reader read_block;
    card_result (*run_begin)(card_bus& bus, bool block_addressing, std::uint64_t block);
    card_result (*run_next)(card_bus& bus, std::uint8_t* buffer);
    bool (*run_end)(card_bus& bus);
};

// The card layer's own: read_block_fast and the card layer's multiple-block run.
const card_reads& card_layer_reads();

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

// Told of a block that failed every try (its bytes are zeros); false stops the reading there.
using block_given_up = std::function<bool(std::uint64_t block, const tried_block& got)>;

// Blocks first to first + count - 1, each into its place in blocks (count * BLOCK_BYTES bytes),
// on the fast exchange with the card's CRC checking on. Returns the blocks done, given up ones
// included: count, or fewer when given_up stopped it (the block it stopped at not counted; the
// blocks before it are in blocks).
std::uint64_t read_card_blocks(bool block_addressing, std::uint64_t first, std::uint64_t count,
                               std::uint8_t* blocks, const block_given_up& given_up);

}  // namespace session
