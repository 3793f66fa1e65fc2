// The card's own names for what travels on the wire in SPI mode: command indices, frame layout,
// R1 bits and tokens. Kept apart from the host's on purpose.
#pragma once

#include <cstdint>

namespace mmcsim {

// Command indices the card acts on, with their names in the MMC and SD standards.
constexpr std::uint8_t GO_IDLE_STATE = 0;            // CMD0
constexpr std::uint8_t SEND_OP_COND = 1;             // CMD1
constexpr std::uint8_t SEND_IF_COND = 8;             // CMD8, SD version 2
constexpr std::uint8_t SEND_EXT_CSD = 8;             // CMD8 of an MMC of version 4
constexpr std::uint8_t SEND_CSD = 9;                 // CMD9
constexpr std::uint8_t SEND_CID = 10;                // CMD10
constexpr std::uint8_t STOP_TRANSMISSION = 12;       // CMD12
constexpr std::uint8_t SEND_STATUS = 13;             // CMD13: R2
constexpr std::uint8_t SET_BLOCKLEN = 16;            // CMD16
constexpr std::uint8_t READ_SINGLE_BLOCK = 17;       // CMD17
constexpr std::uint8_t READ_MULTIPLE_BLOCK = 18;     // CMD18
constexpr std::uint8_t WRITE_BLOCK = 24;             // CMD24
constexpr std::uint8_t WRITE_MULTIPLE_BLOCK = 25;    // CMD25
constexpr std::uint8_t ERASE_WR_BLK_START = 32;      // CMD32, SD
constexpr std::uint8_t ERASE_WR_BLK_END = 33;        // CMD33, SD
constexpr std::uint8_t ERASE_GROUP_START = 35;       // CMD35, MMC
constexpr std::uint8_t ERASE_GROUP_END = 36;         // CMD36, MMC
constexpr std::uint8_t ERASE = 38;                   // CMD38: R1b
constexpr std::uint8_t APP_CMD = 55;                 // CMD55
constexpr std::uint8_t READ_OCR = 58;                // CMD58
constexpr std::uint8_t CRC_ON_OFF = 59;              // CMD59
constexpr std::uint8_t SD_SEND_OP_COND = 41;         // ACMD41, after APP_CMD
constexpr std::uint8_t SEND_NUM_WR_BLOCKS = 22;      // ACMD22: 4 bytes as a data block
constexpr std::uint8_t SET_WR_BLK_ERASE_COUNT = 23;  // ACMD23
constexpr std::uint8_t SEND_SCR = 51;                // ACMD51: 8 bytes as a data block
constexpr std::uint8_t SD_STATUS = 13;               // ACMD13: R2, then 64 bytes as a data block

// A frame: start bit 0, transmission bit 1, six-bit index, 32-bit argument, CRC7 and end bit.
constexpr int FRAME_BYTES = 6;
constexpr std::uint8_t FRAME_START_MASK = 0xC0;
constexpr std::uint8_t FRAME_START = 0x40;
constexpr std::uint8_t FRAME_INDEX_MASK = 0x3F;
constexpr std::uint8_t FRAME_END_BIT = 0x01;

// R1 bits in SPI mode.
constexpr std::uint8_t R1_READY = 0x00;
constexpr std::uint8_t R1_IN_IDLE_STATE = 0x01;
constexpr std::uint8_t R1_ERASE_RESET = 0x02;
constexpr std::uint8_t R1_ILLEGAL_COMMAND = 0x04;
constexpr std::uint8_t R1_COM_CRC_ERROR = 0x08;
constexpr std::uint8_t R1_ERASE_SEQUENCE_ERROR = 0x10;
constexpr std::uint8_t R1_ADDRESS_ERROR = 0x20;
constexpr std::uint8_t R1_PARAMETER_ERROR = 0x40;

// R2's second byte, after the R1.
constexpr std::uint8_t R2_CARD_LOCKED = 0x01;
constexpr std::uint8_t R2_WP_ERASE_SKIP = 0x02;  // or lock/unlock failed
constexpr std::uint8_t R2_ERROR = 0x04;
constexpr std::uint8_t R2_CC_ERROR = 0x08;
constexpr std::uint8_t R2_CARD_ECC_FAILED = 0x10;
constexpr std::uint8_t R2_WP_VIOLATION = 0x20;
constexpr std::uint8_t R2_ERASE_PARAM = 0x40;
constexpr std::uint8_t R2_OUT_OF_RANGE = 0x80;  // or CSD overwrite

constexpr std::uint8_t START_BLOCK_TOKEN = 0xFE;           // also WRITE_BLOCK's data token
constexpr std::uint8_t START_MULTIPLE_WRITE_TOKEN = 0xFC;  // each block of WRITE_MULTIPLE_BLOCK
constexpr std::uint8_t STOP_TRAN_TOKEN = 0xFD;             // ends WRITE_MULTIPLE_BLOCK
// The data response after a written block: xxx0sss1.
constexpr std::uint8_t DATA_ACCEPTED = 0x05;
constexpr std::uint8_t DATA_CRC_ERROR = 0x0B;
constexpr std::uint8_t DATA_WRITE_ERROR = 0x0D;
constexpr std::uint8_t DATA_ERROR_TOKEN_ERROR = 0x01;         // data error token: general error
constexpr std::uint8_t DATA_ERROR_TOKEN_OUT_OF_RANGE = 0x08;  // data error token: out of range
constexpr std::uint8_t IDLE_BYTE = 0xFF;                      // DO held high
constexpr std::uint8_t BUSY_BYTE = 0x00;                      // DO held low while busy

// SEND_IF_COND's argument and R7: VHS (supply voltage) in bits 11-8, check pattern in bits 7-0.
constexpr std::uint32_t IF_COND_VHS_MASK = 0x00000F00;
constexpr std::uint32_t IF_COND_VHS_27_36 = 0x00000100;  // 2.7 V to 3.6 V
constexpr std::uint32_t IF_COND_PATTERN_MASK = 0x000000FF;
// SD_SEND_OP_COND's argument: HCS, the host takes block addresses.
constexpr std::uint32_t ACMD41_HCS = 0x40000000;
constexpr std::uint32_t CRC_ON_OFF_ON = 0x00000001;  // CRC_ON_OFF argument bit 0

constexpr int NO_ANSWER = -1;

}  // namespace mmcsim
