// Reading EXT_CSD, the extended CSD of an MMC of system version 4 or later (registers.h decodes
// it). An SD card is never asked: its CMD8 is SEND_IF_COND.
#pragma once

#include <cstdint>

#include "card/bus.h"
#include "card/result.h"

// SEND_EXT_CSD to a selected MMC out of idle state: R1 0x00, then EXT_CSD_BYTES into ext_csd as a
// data block with its CRC16 checked, then one byte of gap. ext_csd must hold EXT_CSD_BYTES; only ok
// means it holds the register whole. Chip select is the caller's.
card_result read_ext_csd(card_bus& bus, std::uint8_t* ext_csd);
