// Command frames that carry their own CRC7, the R1 poll that stops at any answer, and a watch on
// the data-in line for failure reports. Beside send_command and wait_response, which the original
// console commands keep using unchanged.
#pragma once

#include <cstdint>

// Command indices beyond those of card/command.h, with their names in the MMC and SD standards.
constexpr std::uint8_t CMD_SEND_IF_COND = 8;  // CMD8
constexpr std::uint8_t CMD_SEND_CSD = 9;      // CMD9
constexpr std::uint8_t CMD_SEND_CID = 10;     // CMD10
constexpr std::uint8_t CMD_APP_CMD = 55;      // CMD55: the next command is application-specific
constexpr std::uint8_t CMD_READ_OCR = 58;     // CMD58
constexpr std::uint8_t CMD_CRC_ON_OFF = 59;   // CMD59
constexpr std::uint8_t ACMD_SD_SEND_OP_COND = 41;  // ACMD41, sent after APP_CMD

// R1 bits, bit 7 always 0 in an answer.
constexpr std::uint8_t R1_ERASE_RESET = 0x02;
constexpr std::uint8_t R1_ILLEGAL_COMMAND = 0x04;
constexpr std::uint8_t R1_COM_CRC_ERROR = 0x08;
constexpr std::uint8_t R1_ERASE_SEQUENCE_ERROR = 0x10;
constexpr std::uint8_t R1_ADDRESS_ERROR = 0x20;
constexpr std::uint8_t R1_PARAMETER_ERROR = 0x40;
constexpr std::uint8_t R1_NO_ANSWER = 0x80;  // a byte with bit 7 set is no R1

// What the card's DO did over a stretch of exchanges: the AND and the OR of every byte received.
// all_and 0xFF: DO never went low; any_or 0x00: DO never went high.
struct line_watch {
    std::uint8_t all_and = 0xFF;
    std::uint8_t any_or = 0x00;
};

// One byte exchange whose received byte also goes into watch.
std::uint8_t exchange_watched(std::uint8_t out, line_watch& watch);

// The six bytes of the frame for index and argument into frame, the CRC7 computed from the first
// five, the end bit after it.
void build_frame(std::uint8_t index, std::uint32_t argument, std::uint8_t* frame);

// Sends the six bytes of the frame for index and argument, its CRC7 computed from the first five.
void send_frame(std::uint8_t index, std::uint32_t argument, line_watch& watch);

// The names of the bits set in bits, bit 0 first, joined by ", " into text (cut short to fit,
// always terminated); names[i] names bit i, for count bits.
void describe_bits(std::uint8_t bits, const char* const* names, int count, char* text, int size);

// Clocks 0xFF until a byte with bit 7 clear comes, at most RESPONSE_POLLS times (NCR is at most 8
// bytes). Returns that byte, or the last byte received when none came.
std::uint8_t poll_r1(line_watch& watch);

// Clocks in count bytes that follow an R1: the four of an R7 or R3 answer.
void receive_bytes(std::uint8_t* bytes, int count, line_watch& watch);

// Writes the meanings of the bits set in r1 into text (at most size bytes with the terminator), as
// "illegal command, CRC error"; "no error" for 0x00 and "no answer" when bit 7 is set.
void describe_r1(std::uint8_t r1, char* text, int size);

// What the data-in line did, for a failure report: when DO stayed low or high all through, the
// likely wiring or card fault in one sentence; empty when it changed.
void describe_data_in(const line_watch& watch, char* text, int size);
