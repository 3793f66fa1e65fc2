// Reading blocks: the console's own single-block read of a byte address, the checked read of one
// block by number, runs of blocks in one READ_MULTIPLE_BLOCK, and the card's CRC checking that the
// checked reads rely on.
#pragma once

#include <cstdint>

#include "card/bus.h"
#include "card/result.h"

// Reads length bytes from card byte address into buffer, which must hold at least length bytes,
// on the exchange of the port lines with the frames' checksums off: SET_BLOCKLEN, one byte of gap,
// READ_SINGLE_BLOCK, every byte before the start token skipped, the CRC16 clocked in unchecked.
// False when SET_BLOCKLEN or READ_SINGLE_BLOCK is not answered with 0x00 (buffer untouched, chip
// select left low), when the start token does not come within TOKEN_WAIT (card deselected), or when
// a port access failed during the read (the buffer then holds what the port gave instead of the
// card's bytes).
bool read_block(std::uint8_t* buffer, std::uint32_t address, std::uint32_t length);

// Reads block (a block number; its byte address on a byte-addressed card) into buffer, which must
// hold BLOCK_BYTES, with the frame's CRC7 and the data's CRC16 checked. The card must have been
// identified (block length BLOCK_BYTES). Only ok means buffer holds the block whole; otherwise it
// may hold part of it. The card is selected for the read and deselected after.
card_result read_single_block(card_bus& bus, bool block_addressing, std::uint64_t block,
                              std::uint8_t* buffer);

// Selects the card and starts a run at block with READ_MULTIPLE_BLOCK. On any status but ok the
// card is deselected again and there is no run.
card_result run_begin(card_bus& bus, bool block_addressing, std::uint64_t block);

// The next block of the run into buffer, BLOCK_BYTES, its CRC16 checked. After any status but ok
// the run must be ended; the block is then to be read again on its own.
card_result run_next(card_bus& bus, std::uint8_t* buffer);

// STOP_TRANSMISSION, its busy time waited out, the card deselected. False when the card did not
// answer or stayed busy.
bool run_end(card_bus& bus);

// CRC_ON_OFF with checking on or off, in a selection of its own: ok when the card answered 0x00.
// While it is on, the card rejects frames with a wrong CRC7 and sends real CRC16s; while it is
// off, a card may send any checksum with its data.
card_result set_crc_checking(card_bus& bus, bool on);
