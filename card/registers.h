// Decoding of the CSD and CID registers. Their layouts differ between MMC and SD, and the type
// found at identification chooses which one applies: an MMC's CSD_STRUCTURE takes values that
// look like an SD CSD version 2.
#pragma once

#include <cstdint>

#include "card/card_info.h"

// True when the register's last byte carries the CRC7 of its first 15 bytes and the end bit.
bool register_crc_ok(const std::uint8_t reg[16]);

// Bits hi..lo (hi - lo < 32) of a 128-bit register sent most significant byte first.
std::uint32_t register_bits(const std::uint8_t reg[16], int hi, int lo);

// The card's capacity in 512-byte blocks. 0 for an MMC of more than 2 GB, which keeps its
// capacity only in EXT_CSD.
std::uint64_t csd_capacity_blocks(card_type type, const std::uint8_t csd[16]);

// What the CID says about the card, decoded for printing.
struct card_identity {
    std::uint32_t manufacturer;  // 8 bits; 24 bits on an MMC before SPEC_VERS 3
    char oem[5];                 // SD: two characters; MMC: the OEM byte as 0xNN; else empty
    char product[8];             // 5 characters on SD, 6 or 7 on MMC
    std::uint8_t revision_major, revision_minor;
    std::uint32_t serial;  // 32 bits; 24 bits on an MMC before SPEC_VERS 3
    int year, month;
};

// Decodes cid by the layout of card type; an MMC's layout depends on the CSD's SPEC_VERS.
// Characters outside printable ASCII show as '?'.
card_identity decode_cid(card_type type, const std::uint8_t csd[16], const std::uint8_t cid[16]);
