// One result for every card operation: what failed, with what came from the card, and the words
// for it. The card layer returns these; the front ends print them.
#pragma once

#include <cstdint>

#include "card/bus.h"

enum class card_status : std::uint8_t {
    ok,
    no_response,    // no R1: every poll had bit 7 set
    r1_error,       // an R1, but not the one the step needs
    token_timeout,  // neither start token nor error token within TOKEN_WAIT
    error_token,    // a data error token instead of the data
    crc_mismatch,   // the CRC16 after the data is not that of the data
    out_of_range,   // byte addressing cannot reach the block
    // Writes and erases.
    data_response,  // a data response other than accepted (token: the response byte)
    busy_timeout,   // the card still busy when the busy wait was over
    stopped,        // the card still busy when a stop request gave up the wait
    // Identification only.
    bad_echo,       // SEND_IF_COND echoed another voltage or check pattern (detail: the echo)
    stayed_idle,    // still idle when the power-up wait was over (detail: the attempts)
    register_crc7,  // a CSD or CID whose own CRC7 is wrong
};

struct card_result {
    card_status status;
    std::uint8_t command;  // index of the command the fault came with
    bool application;      // that command was an ACMD, sent after APP_CMD
    bool mmc;              // command went to a card known to be an MMC: its CMD8 is SEND_EXT_CSD
    std::uint8_t r1;       // the last R1, or the last byte polled when none came
    std::uint8_t token;    // with error_token, and the data response with data_response
    std::uint16_t crc_received, crc_computed;  // once a data block came
    std::uint32_t detail;
    line_watch line;  // what DO did during the operation
};

inline bool card_ok(const card_result& result) {
    return result.status == card_status::ok;
}

// The fault in plain words, as "error token 0x08 (out of range)" or "CRC16 mismatch: card sent
// 0x1234, data gives 0x5678"; "read" for ok. Into text, at most size bytes with the terminator.
void describe_card_result(const card_result& result, char* text, int size);

// The meanings of the bits set in r1, as "illegal command, CRC error"; "no error" for 0x00 and
// "no answer" when bit 7 is set.
void describe_r1(std::uint8_t r1, char* text, int size);

// The meanings of the bits set in an error token, as "out of range, card ECC failed".
void describe_error_token(std::uint8_t token, char* text, int size);

// When DO stayed low or high all through, the likely wiring or card fault in one sentence; empty
// when it changed.
void describe_data_in(const line_watch& watch, char* text, int size);
