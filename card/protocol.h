// The facts of the MMC/SD SPI-mode protocol that the host relies on: command indexes and names,
// argument values, answers, tokens, the block size and how long the card may take.
#pragma once

#include <chrono>
#include <cstdint>

#include "block/block_bytes.h"
#include "link/spi.h"

// Command indexes, with their names in the MMC and SD standards. COMMANDS below gives the names
// that messages show.
constexpr std::uint8_t CMD_GO_IDLE_STATE = 0;          // CMD0
constexpr std::uint8_t CMD_SEND_OP_COND = 1;           // CMD1
constexpr std::uint8_t CMD_SEND_IF_COND = 8;           // CMD8 of SD cards
constexpr std::uint8_t CMD_SEND_EXT_CSD = 8;           // CMD8 of an MMC: the two standards differ
constexpr std::uint8_t CMD_SEND_CSD = 9;               // CMD9
constexpr std::uint8_t CMD_SEND_CID = 10;              // CMD10
constexpr std::uint8_t CMD_STOP_TRANSMISSION = 12;     // CMD12
constexpr std::uint8_t CMD_SEND_STATUS = 13;           // CMD13: R2
constexpr std::uint8_t CMD_SET_BLOCKLEN = 16;          // CMD16
constexpr std::uint8_t CMD_READ_SINGLE_BLOCK = 17;     // CMD17
constexpr std::uint8_t CMD_READ_MULTIPLE_BLOCK = 18;   // CMD18
constexpr std::uint8_t CMD_WRITE_BLOCK = 24;           // CMD24
constexpr std::uint8_t CMD_WRITE_MULTIPLE_BLOCK = 25;  // CMD25
constexpr std::uint8_t CMD_ERASE_WR_BLK_START = 32;    // CMD32, SD
constexpr std::uint8_t CMD_ERASE_WR_BLK_END = 33;      // CMD33, SD
constexpr std::uint8_t CMD_ERASE_GROUP_START = 35;     // CMD35, MMC
constexpr std::uint8_t CMD_ERASE_GROUP_END = 36;       // CMD36, MMC
constexpr std::uint8_t CMD_ERASE = 38;                 // CMD38: R1b
constexpr std::uint8_t CMD_APP_CMD = 55;               // CMD55: the next command is an ACMD
constexpr std::uint8_t CMD_READ_OCR = 58;              // CMD58
constexpr std::uint8_t CMD_CRC_ON_OFF = 59;            // CMD59
constexpr std::uint8_t ACMD_SEND_NUM_WR_BLOCKS = 22;   // ACMD22: 4 bytes as a data block
constexpr std::uint8_t ACMD_SET_WR_BLK_ERASE_COUNT = 23;  // ACMD23: blocks to pre-erase
constexpr std::uint8_t ACMD_SD_SEND_OP_COND = 41;         // ACMD41, sent after APP_CMD
constexpr std::uint8_t ACMD_SEND_SCR = 51;                // ACMD51: 8 bytes as a data block
constexpr std::uint8_t ACMD_SD_STATUS = 13;  // ACMD13: R2, then 64 bytes as a data block

// Which cards know a command by a row's name: both standards share most indexes, but CMD8 is
// SEND_IF_COND on an SD card and SEND_EXT_CSD on an MMC.
enum class command_set : std::uint8_t { both, sd, mmc };

struct command_name_row {
    std::uint8_t index;
    bool application;  // an ACMD: sent after APP_CMD
    command_set set;
    const char* name;
};

extern const command_name_row COMMANDS[];
extern const int COMMAND_COUNT;

// The standard's name of a command ("READ_SINGLE_BLOCK"): as an MMC knows it when mmc is set,
// else as an SD card does, which is how the host asks a card not yet identified. "?" for one the
// host never sends.
const char* command_name(std::uint8_t index, bool application = false, bool mmc = false);

// Byte 0 of a frame: start bit 0, transmission bit 1, then the six-bit index.
constexpr std::uint8_t FRAME_START = 0x40;
constexpr int FRAME_BYTES = 6;
// CRC7 of the frame 40 00 00 00 00 followed by the end bit. Only CMD0 needs a real CRC while CRC
// checking is off: the card checks it until it is in SPI mode.
constexpr std::uint8_t CRC_GO_IDLE_STATE = 0x95;
constexpr std::uint8_t CRC_NONE = 0xFF;

constexpr std::uint32_t OP_COND_ARGUMENT = 0x00FFC000;  // OCR voltage window 2.7-3.6 V
constexpr std::uint32_t IF_COND_ARGUMENT = 0x000001AA;  // VHS 1: 2.7-3.6 V, check pattern 0xAA
constexpr std::uint32_t IF_COND_ECHO_MASK = 0x00000FFF;
constexpr std::uint32_t ACMD41_HCS = 0x40000000;  // host supports high capacity
constexpr std::uint32_t OCR_CCS = 0x40000000;     // card capacity status: block addressing
// An R3 (READ_OCR) and an R7 (SEND_IF_COND) are the R1 and four more bytes.
constexpr int R3_R7_TAIL_BYTES = 4;

constexpr std::uint8_t FILLER = 0xFF;  // DI held high: clocks with nothing to say

// The card needs at least 74 clocks with CS and DI high after power-up before it takes a command.
constexpr int WAKE_UP_BYTES = 10;  // 80 clocks

// R1: bit 7 is always 0 in an answer, the others flag what went wrong.
constexpr std::uint8_t R1_READY = 0x00;
constexpr std::uint8_t R1_IDLE = 0x01;  // in idle state
constexpr std::uint8_t R1_ERASE_RESET = 0x02;
constexpr std::uint8_t R1_ILLEGAL_COMMAND = 0x04;
constexpr std::uint8_t R1_COM_CRC_ERROR = 0x08;
constexpr std::uint8_t R1_ERASE_SEQUENCE_ERROR = 0x10;
constexpr std::uint8_t R1_ADDRESS_ERROR = 0x20;
constexpr std::uint8_t R1_PARAMETER_ERROR = 0x40;
constexpr std::uint8_t R1_NO_ANSWER = 0x80;  // a byte with bit 7 set is no R1

// A card answers within NCR, at most 8 bytes after the frame; one more poll covers a card that
// takes the whole allowance. 9 bytes = 72 clocks.
constexpr int RESPONSE_POLLS = 9;

// Data tokens. The start token comes before the data of a read and of the CSD and CID; a data
// error token comes instead when the card cannot send the data: bits 7-5 clear, the bits set say
// why, so 0x00 is no token at all.
constexpr std::uint8_t TOKEN_START_BLOCK = 0xFE;
constexpr std::uint8_t TOKEN_ERROR_MASK = 0xE0;    // clear in an error token
constexpr std::uint8_t TOKEN_ERROR = 0x01;         // error
constexpr std::uint8_t TOKEN_CC_ERROR = 0x02;      // CC error: internal card controller error
constexpr std::uint8_t TOKEN_ECC_FAILED = 0x04;    // card ECC failed
constexpr std::uint8_t TOKEN_OUT_OF_RANGE = 0x08;  // out of range
constexpr std::uint8_t TOKEN_CARD_LOCKED = 0x10;   // card locked (SD)

constexpr bool is_error_token(std::uint8_t byte) {
    return byte != 0 && (byte & TOKEN_ERROR_MASK) == 0;
}

constexpr int CRC16_BYTES = 2;
constexpr int REGISTER_BYTES = 16;  // CSD and CID

// An MMC of system version 4 or later (the CSD's SPEC_VERS) has an EXT_CSD: EXT_CSD_BYTES sent as
// a data block, with its CRC16, after SEND_EXT_CSD's R1. The fields the host reads, by offset:
constexpr std::uint32_t MMC_SPEC_VERS_EXT_CSD = 4;
constexpr std::uint32_t EXT_CSD_BYTES = BLOCK_BYTES;  // whatever SET_BLOCKLEN set
constexpr int EXT_CSD_REV = 192;            // EXT_CSD_REV: the revision of the register's layout
constexpr int EXT_CSD_CSD_STRUCTURE = 194;  // CSD_STRUCTURE: the CSD's version
constexpr int EXT_CSD_CARD_TYPE = 196;      // CARD_TYPE: the bus speeds the card takes
constexpr int EXT_CSD_SEC_COUNT = 212;      // SEC_COUNT, least significant byte first
constexpr int EXT_CSD_SEC_COUNT_BYTES = 4;
// From EXT_CSD_REV 3 (MMC 4.3) on: which erase group the card uses, bit 0 of ERASE_GROUP_DEF
// (0 after power-up: the CSD's ERASE_GRP_SIZE and ERASE_GRP_MULT; 1: the high-capacity group of
// HC_ERASE_GRP_SIZE units of 512 KiB), and the high-capacity erase's timeout, ERASE_TIMEOUT_MULT
// units of 300 ms for each group.
constexpr int EXT_CSD_ERASE_GROUP_DEF = 175;
constexpr int EXT_CSD_ERASE_TIMEOUT_MULT = 223;
constexpr int EXT_CSD_HC_ERASE_GRP_SIZE = 224;
constexpr std::uint8_t EXT_CSD_REV_HC_ERASE = 3;
constexpr std::uint8_t ERASE_GROUP_DEF_ENABLE = 0x01;
constexpr std::uint32_t HC_ERASE_UNIT_BLOCKS = 512 * 1024 / BLOCK_BYTES;
constexpr std::chrono::milliseconds HC_ERASE_TIMEOUT_UNIT{300};
// SEC_COUNT gives the card's size in sectors of BLOCK_BYTES from EXT_CSD_REV 2 (MMC 4.2) on;
// before, those bytes are reserved.
constexpr std::uint8_t EXT_CSD_REV_SEC_COUNT = 2;
// From EXT_CSD_REV 5 (MMC 4.41) on, the CID's four year bits count from 2013 up to 2025: a year
// that the base of 1997 puts before 2010 is 16 years later.
constexpr std::uint8_t EXT_CSD_REV_CID_YEARS_MOVED = 5;
// An MMC of more than 2 GiB is sector addressed: its reads take sector numbers, as SDHC's do.
constexpr std::uint64_t MMC_BYTE_ADDRESSED_SECTORS = (std::uint64_t{2} << 30) / BLOCK_BYTES;

// A byte-addressed card takes 32-bit byte addresses: block 8,388,608 would start at 4 GiB, which
// wraps to 0. No byte-addressed card of the standards is larger.
constexpr std::uint64_t BYTE_ADDRESSED_BLOCKS = (std::uint64_t{1} << 32) / BLOCK_BYTES;

// The argument of a read of block: the block number on a block-addressed card, its byte address on
// a byte-addressed one. False, with nothing set, when byte addressing cannot reach the block.
bool block_argument(bool block_addressing, std::uint64_t block, std::uint32_t* argument);

// How long the card may take for something: a wait gives up only when both limits have passed,
// the polls (a floor that holds whatever the clock does) and the time (which holds on a link fast
// enough to make the polls go by sooner).
struct bounded_wait {
    std::uint32_t polls;
    std::chrono::milliseconds min_time;
};

// From READ_SINGLE_BLOCK's answer (or the end of a block in a run) to the next start token: the
// read timeout of the standard is 100 ms.
constexpr bounded_wait TOKEN_WAIT{2048, std::chrono::milliseconds(100)};
// R1b of STOP_TRANSMISSION: the card holds DO low while it finishes; 250 ms is the longest busy
// time cards are given for reads.
constexpr bounded_wait BUSY_WAIT{2048, std::chrono::milliseconds(250)};

// Leaving idle state may take a card up to one second after the reset. The floor of attempts is
// what that second holds on the slowest port, whose accesses take port_access (the bus's), for the
// shortest attempt: a frame, its first poll and one byte between attempts, on the exchange of the
// port lines. At 1 us an access that is 2,155 attempts.
constexpr std::chrono::milliseconds POWER_UP_TIME{1000};
constexpr std::uint32_t OP_COND_ATTEMPT_BYTES = FRAME_BYTES + 2;
constexpr bounded_wait power_up_wait(std::chrono::nanoseconds port_access) {
    return bounded_wait{
        static_cast<std::uint32_t>(POWER_UP_TIME /
                                   (port_access * OP_COND_ATTEMPT_BYTES * SPI_EXCHANGE_ACCESSES)),
        POWER_UP_TIME};
}
