// MMC command frames in SPI mode and the one-byte R1 answer.
#pragma once

#include <cstdint>

// Command indices, with their names in the MMC standard.
constexpr std::uint8_t CMD_GO_IDLE_STATE = 0;       // CMD0
constexpr std::uint8_t CMD_SEND_OP_COND = 1;        // CMD1
constexpr std::uint8_t CMD_SET_BLOCKLEN = 16;       // CMD16
constexpr std::uint8_t CMD_READ_SINGLE_BLOCK = 17;  // CMD17

// Byte 0 of a frame: start bit 0, transmission bit 1, then the six-bit index.
constexpr std::uint8_t FRAME_START = 0x40;

// CRC7 of the frame 40 00 00 00 00 followed by the end bit. Only CMD0 needs a real CRC: the card
// checks it until it is in SPI mode, and SPI mode leaves CRC checking off.
constexpr std::uint8_t CRC_GO_IDLE_STATE = 0x95;
constexpr std::uint8_t CRC_NONE = 0xFF;

constexpr std::uint32_t OP_COND_ARGUMENT = 0x00FFC000;  // OCR voltage window 2.7-3.6 V

constexpr std::uint8_t R1_READY = 0x00;
constexpr std::uint8_t R1_IDLE = 0x01;  // in idle state

constexpr std::uint8_t FILLER = 0xFF;  // DI held high: clocks with nothing to say

// A card answers within NCR, at most 8 bytes after the frame; one more poll covers a card that
// takes the whole allowance. 9 bytes = 72 clocks.
constexpr int RESPONSE_POLLS = 9;

// Sends the six frame bytes, nothing before or after. The bytes received meanwhile are discarded.
void send_command(std::uint8_t index, std::uint32_t argument, std::uint8_t checksum);

// Clocks 0xFF until the card answers 0x00 or 0x01, at most RESPONSE_POLLS times. Returns the last
// byte received: 0x00, 0x01, or whatever the last poll brought.
std::uint8_t wait_response();
