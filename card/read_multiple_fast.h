// Runs of blocks in one command on the fast exchange: READ_MULTIPLE_BLOCK sends block after block
// until STOP_TRANSMISSION, so the command, its answer and the card's first access time are paid
// once a run instead of once a block. Every block's CRC16 is checked as in fast_read_block.
#pragma once

#include <cstdint>

#include "card/read_fast.h"
#include "link/spi_fast.h"

constexpr std::uint8_t CMD_STOP_TRANSMISSION = 12;    // CMD12
constexpr std::uint8_t CMD_READ_MULTIPLE_BLOCK = 18;  // CMD18

// R1b of STOP_TRANSMISSION: the card holds DO low while it finishes. Both limits must pass before
// the wait gives up: 2048 bytes are about 50 ms on a legacy port at 24 accesses a byte, and the
// clock keeps 250 ms, the longest busy time cards are given for reads, on a faster link.
constexpr std::uint32_t BUSY_WAIT_MIN_BYTES = 2048;
constexpr int BUSY_WAIT_MS = 250;

// Selects the card and starts a run at block (block or byte address as in fast_read_block). On
// any status but ok the card is deselected again and there is no run.
fast_read_result fast_run_begin(fast_lines* lines, std::uint64_t block, bool block_addressing);

// The next block of the run into buffer, 512 bytes. After any status but ok the run must be ended;
// the block is then to be read again on its own.
fast_read_result fast_run_next(fast_lines* lines, std::uint8_t* buffer);

// STOP_TRANSMISSION, its busy time waited out, the card deselected. False when the card did not
// answer or stayed busy.
bool fast_run_end(fast_lines* lines);
