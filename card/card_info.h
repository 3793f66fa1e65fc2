// What identification learns of a card, once: the layers above take these facts as found and
// never guess them again.
#pragma once

#include <cstdint>

#include "card/protocol.h"

enum class card_type : std::uint8_t { mmc, sd_v1, sd_v2, sdhc };

struct card_info {
    card_type type;
    // SDHC/SDXC and an MMC of more than 2 GiB: READ commands take block numbers, not byte
    // addresses.
    bool block_addressing;
    // Of BLOCK_BYTES: from the CSD, or from EXT_CSD's SEC_COUNT on an MMC whose EXT_CSD has one.
    std::uint64_t capacity_blocks;
    std::uint32_t ocr;
    std::uint8_t csd[REGISTER_BYTES];
    std::uint8_t cid[REGISTER_BYTES];
    bool has_ext_csd;  // an MMC of SPEC_VERS 4 or later: ext_csd holds its EXT_CSD
    std::uint8_t ext_csd[EXT_CSD_BYTES];
};

// "MMC", "SD v1", "SD v2" or "SDHC/SDXC".
const char* card_type_name(card_type type);
