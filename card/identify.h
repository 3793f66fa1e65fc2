// Identification of any card of the SPI-mode family: MMC, SD version 1, SD version 2, SDHC/SDXC.
#pragma once

#include <cstdint>
#include <cstdio>

enum class card_type : std::uint8_t { mmc, sd_v1, sd_v2, sdhc };

// What identification learns once; the layers above take these facts as found and never guess
// them again.
struct card_info {
    card_type type;
    bool block_addressing;  // SDHC/SDXC: READ commands take block numbers, not byte addresses
    std::uint64_t capacity_blocks;  // 512-byte blocks; 0 when the card does not say (MMC over 2 GB)
    std::uint32_t ocr;
    std::uint8_t csd[16];
    std::uint8_t cid[16];
};

// Brings the card from power-up to ready and reads its registers. On failure prints to out which
// step failed, the raw answer and what the data-in line did, and returns false.
bool card_identify(card_info* info, std::FILE* out);

// "MMC", "SD v1", "SD v2" or "SDHC/SDXC".
const char* card_type_name(card_type type);
