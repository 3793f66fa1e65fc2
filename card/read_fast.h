// Block reads for whole-card copies, on the fast byte exchange: every frame with its CRC7, every
// block's CRC16 checked, and the reason of a failure kept for the operator.
#pragma once

#include <cstdint>

enum class fast_read_status : std::uint8_t {
    ok,
    no_answer,      // no R1 within NCR: DO stayed high
    r1_error,       // R1 with an error bit set (detail: the R1)
    error_token,    // data error token instead of the start token (detail: the token)
    token_timeout,  // neither token within the read timeout
    crc_mismatch,   // the block's CRC16 is not that of the data received
};

struct fast_read_result {
    fast_read_status status;
    std::uint8_t detail;
};

// CRC_ON_OFF: with checking on, the card refuses a frame whose CRC7 is wrong and the host can
// check every data block. True when the card answered R1 0x00.
bool fast_set_crc_checking(bool on, std::uint8_t* r1);

// Reads block number block (a block address on a block-addressed card, else byte address
// block x 512) into buffer, 512 bytes. The card is selected for the read and deselected after,
// whatever the outcome. On any status but ok the buffer's content means nothing.
fast_read_result fast_read_block(std::uint8_t* buffer, std::uint64_t block, bool block_addressing);

// Plain words for a failed read: "CRC16 mismatch", "error token 0x08 (out of range)" and so on.
void describe_fast_read(fast_read_result result, char* text, int size);
