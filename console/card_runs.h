// Blocks read off the card as READ_MULTIPLE_BLOCK runs, each block that a run cannot give read
// again on its own with the tries it has left: what the plugin serves and the file commands read.
#pragma once

#include <cstdint>
#include <functional>

#include "console/image_retry.h"

// Told of a block that failed every try (its bytes are zeros); false stops the reading there.
using block_given_up = std::function<bool(std::uint64_t block, const tried_block& got)>;

// Blocks first to first + count - 1, each into its place in blocks (count * BLOCK_BYTES bytes),
// on the fast exchange with the card's CRC checking on. Returns the blocks done, given up ones
// included: count, or fewer when given_up stopped it (the block it stopped at not counted).
std::uint64_t read_card_blocks(bool block_addressing, std::uint64_t first, std::uint64_t count,
                               std::uint8_t* blocks, const block_given_up& given_up);
