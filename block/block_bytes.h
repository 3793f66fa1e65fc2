// The size of a block: what the card reads and writes at a time (its READ_BL_LEN, and the length
// SET_BLOCKLEN sets on a byte-addressed card), a sector of the volumes on it, and the unit the
// image files and their maps count in. Every layer that counts in blocks takes it from here.
#pragma once

#include <cstdint>

constexpr std::uint32_t BLOCK_BYTES = 512;
