// The data block a card sends after a read command's R1, and after SEND_CSD and SEND_CID: a start
// token, the data, its CRC16.
#pragma once

#include <cstdint>

#include "card/bus.h"
#include "card/result.h"

// Which bytes end the wait for the start token before TOKEN_WAIT is over.
enum class token_rule : std::uint8_t {
    error_token_ends,  // a data error token ends it with error_token
    start_token_only,  // every byte but 0xFE is skipped, error tokens too
};

enum class crc_rule : std::uint8_t {
    check,   // a CRC16 that is not that of the data gives crc_mismatch
    ignore,  // the two bytes are clocked in and kept in the result, nothing more
};

// Waits for the start token, then clocks length bytes into buffer and the two CRC bytes after
// them. buffer must hold length bytes; it is written only after a start token, and only ok means
// it holds the block whole (with its CRC16 checked under crc_rule::check). Chip select is the
// caller's; the result's command is left for the caller to set.
card_result receive_data_block(card_bus& bus, std::uint8_t* buffer, std::uint32_t length,
                               token_rule tokens, crc_rule crc);

// A register sent as a data block after its command's answer in result: receive_data_block with
// error tokens ending the wait and the CRC16 checked, its status, token and CRCs put into result.
void receive_register_block(card_bus& bus, card_result& result, std::uint8_t* bytes,
                            std::uint32_t length);
