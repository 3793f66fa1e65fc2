// What identification learns of a card, once: the layers above take these facts as found and
// never guess them again.
#pragma once

#include <cstdint>

#include "card/protocol.h"

enum class card_type : std::uint8_t { mmc, sd_v1, sd_v2, sdhc };

struct card_info {
    card_type type;
    bool block_addressing;  // SDHC/SDXC: READ commands take block numbers, not byte addresses
    std::uint64_t capacity_blocks;  // of BLOCK_BYTES; 0 when the card does not say (MMC over 2 GB)
    std::uint32_t ocr;
    std::uint8_t csd[REGISTER_BYTES];
    std::uint8_t cid[REGISTER_BYTES];
};

// "MMC", "SD v1", "SD v2" or "SDHC/SDXC".
const char* card_type_name(card_type type);
