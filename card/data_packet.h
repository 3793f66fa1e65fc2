// The data packet a card sends after a read command's R1: a start token, the data, its CRC16. The
// CSD and CID come framed the same way, 16 bytes long.
#pragma once

#include <cstdint>

#include "card/frame.h"

// A data error token replaces the start token when the card cannot send the data: bits 7-5 are 0,
// the bits set say why.
constexpr std::uint8_t TOKEN_ERROR = 0x01;         // error
constexpr std::uint8_t TOKEN_CC_ERROR = 0x02;      // CC error: internal card controller error
constexpr std::uint8_t TOKEN_ECC_FAILED = 0x04;    // card ECC failed
constexpr std::uint8_t TOKEN_OUT_OF_RANGE = 0x08;  // out of range
constexpr std::uint8_t TOKEN_CARD_LOCKED = 0x10;   // card locked (SD)

enum class packet_status : std::uint8_t { ok, error_token, token_timeout, crc_mismatch };

struct packet_result {
    packet_status status;
    std::uint8_t token;  // the error token, with error_token
    std::uint16_t crc_received;
    std::uint16_t crc_computed;
};

// True for a byte that is a data error token.
bool is_error_token(std::uint8_t byte);

// Waits for the start token (both TOKEN_WAIT_MIN_BYTES and TOKEN_WAIT_TIME must pass before it
// gives up), then clocks in length bytes into buffer and the two CRC bytes, and checks the CRC16.
// buffer must hold length bytes; it is written only after a start token. Chip select is the
// caller's.
packet_result receive_data_packet(std::uint8_t* buffer, std::uint32_t length, line_watch& watch);

// Writes the meanings of the bits set in an error token into text (at most size bytes with the
// terminator), as "out of range, card ECC failed".
void describe_error_token(std::uint8_t token, char* text, int size);
