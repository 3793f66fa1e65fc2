// Reading one 512-byte block by block number, with the reason when it fails.
#pragma once

#include <cstdint>

#include "card/data_packet.h"
#include "card/identify.h"

constexpr std::uint32_t CARD_BLOCK_BYTES = 512;

enum class block_status : std::uint8_t {
    ok,
    no_answer,          // no R1 to READ_SINGLE_BLOCK
    r1_error,           // an R1 other than 0x00
    error_token,        // the card sent a data error token instead of the data
    token_timeout,      // neither start token nor error token came
    crc_mismatch,       // the CRC16 after the data is not that of the data
    beyond_addressing,  // byte addressing cannot reach the block (32-bit byte address)
};

struct block_result {
    block_status status;
    std::uint8_t r1;
    std::uint8_t token;                        // with error_token
    std::uint16_t crc_received, crc_computed;  // with ok and crc_mismatch
    line_watch line;
};

// Reads block into buffer, which must hold CARD_BLOCK_BYTES. The address is block x 512 on a
// byte-addressed card and the block number on a block-addressed one; the card must have been
// identified (block length 512). Only ok means buffer holds the block whole with its CRC16
// checked; otherwise buffer may hold part of it. The card is deselected afterwards.
block_result card_read_block(const card_info& info, std::uint64_t block, std::uint8_t* buffer);

// Writes the reason of a failed result into text (at most size bytes with the terminator), as
// "error token 0x08 (out of range)".
void describe_block_result(const block_result& result, char* text, int size);
