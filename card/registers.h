// Decoding of the CSD, CID and EXT_CSD registers. Their layouts differ between MMC and SD, and the type
// found at identification chooses which one applies: an MMC's CSD_STRUCTURE takes values that
// look like an SD CSD version 2.
#pragma once

#include <cstdint>

#include "card/card_info.h"

// True when the register's last byte carries the CRC7 of its first 15 bytes and the end bit.
bool register_crc_ok(const std::uint8_t reg[16]);

// Bits hi..lo (hi - lo < 32) of a 128-bit register sent most significant byte first.
std::uint32_t register_bits(const std::uint8_t reg[16], int hi, int lo);

// The card's capacity in 512-byte blocks as its CSD states it. An MMC of more than 2 GB states
// C_SIZE 0xFFF, as one of 2 GB may too: on an MMC whose EXT_CSD has SEC_COUNT, that one counts.
std::uint64_t csd_capacity_blocks(card_type type, const std::uint8_t csd[16]);

// An MMC's SPEC_VERS, CSD bits 125-122: the system version, 4 and later with an EXT_CSD.
std::uint32_t csd_spec_vers(const std::uint8_t csd[16]);

// What the CID says about the card, decoded for printing.
struct card_identity {
    std::uint32_t manufacturer;  // 8 bits; 24 bits on an MMC before SPEC_VERS 3
    char oem[5];                 // SD: two characters; MMC: the OEM byte as 0xNN; else empty
    char product[8];             // 5 characters on SD, 6 or 7 on MMC
    std::uint8_t revision_major, revision_minor;
    std::uint32_t serial;  // 32 bits; 24 bits on an MMC before SPEC_VERS 3
    int year, month;
};

// Decodes cid by the layout of card type; an MMC's layout depends on the CSD's SPEC_VERS, its
// year on the EXT_CSD_REV of ext_csd (nullptr when the card has none). Characters outside
// printable ASCII show as '?'.
card_identity decode_cid(card_type type, const std::uint8_t csd[16], const std::uint8_t cid[16],
                         const std::uint8_t* ext_csd = nullptr);

// The fields of an MMC's EXT_CSD (EXT_CSD_BYTES) that the host reads.
struct ext_csd_fields {
    std::uint8_t rev;            // EXT_CSD_REV
    std::uint8_t csd_structure;  // CSD_STRUCTURE
    std::uint8_t card_type;      // CARD_TYPE
    std::uint32_t sec_count;     // SEC_COUNT; 0 before EXT_CSD_REV 2, where its bytes are reserved
};

ext_csd_fields decode_ext_csd(const std::uint8_t* ext_csd);

// The size EXT_CSD gives: SEC_COUNT sectors of BLOCK_BYTES into *blocks, and whether the card is
// sector addressed (more than 2 GiB) into *sector_addressed. False, with nothing set, when it gives
// none (before EXT_CSD_REV 2, or a SEC_COUNT of 0): then the CSD's size holds.
bool ext_csd_capacity(const ext_csd_fields& fields, std::uint64_t* blocks, bool* sector_addressed);

// The MMC system version an EXT_CSD_REV stands for, as "4.41"; "?" for one after the last known.
const char* ext_csd_rev_version(std::uint8_t rev);
