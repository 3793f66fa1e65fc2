// Reading one data block.
#pragma once

#include <chrono>
#include <cstdint>

constexpr std::uint8_t TOKEN_START_BLOCK = 0xFE;  // start block token of a single-block read

// How long a card may take from the READ_SINGLE_BLOCK answer to the start token. Both limits must
// pass before the wait gives up: the byte count is about 120 ms on a legacy port (58 accesses of
// about 1 us per byte), and the clock keeps the 100 ms read timeout of the standard on a faster
// link where 2048 bytes go by sooner.
constexpr std::uint32_t TOKEN_WAIT_MIN_BYTES = 2048;
constexpr std::chrono::milliseconds TOKEN_WAIT_TIME{100};

// Reads length bytes from card byte address into buffer, which must hold at least length bytes.
// False when SET_BLOCKLEN or READ_SINGLE_BLOCK is not answered with 0x00 (buffer untouched, chip
// select left low), when the start token does not come (card deselected), or when a port access
// failed during the read (the buffer then holds what the port gave instead of the card's bytes).
bool read_block(std::uint8_t* buffer, std::uint32_t address, std::uint32_t length);
