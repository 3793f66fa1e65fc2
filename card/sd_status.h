// An SD card's SD_STATUS (ACMD13): 512 bits sent as a 64-byte data block after an R2, and the
// allocation unit it states, the card's erase boundary that a file system is laid out on.
#pragma once

#include <cstdint>

#include "card/bus.h"
#include "card/result.h"

constexpr int SD_STATUS_BYTES = 64;

// SD_STATUS in a selection of its own: APP_CMD, SD_STATUS, the R2's second byte into *r2_status,
// the 64 bytes into status with their CRC16 checked. ok when the block came whole; the R2 bits
// are the caller's to judge. Only SD cards know the command.
card_result read_sd_status(card_bus& bus, std::uint8_t status[SD_STATUS_BYTES],
                           std::uint8_t* r2_status);

// AU_SIZE (bits 431-428) as blocks of BLOCK_BYTES: 16 KiB for 1 up to 4 MiB for 9, then 8, 12,
// 16, 24, 32 and 64 MiB. 0 when the card states none (AU_SIZE 0).
std::uint32_t sd_status_au_blocks(const std::uint8_t status[SD_STATUS_BYTES]);
