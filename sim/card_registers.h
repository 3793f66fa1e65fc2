// The simulated card's registers: CSD, CID and OCR, made from its kind and capacity.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sim/card_options.h"

namespace mmcsim {

using card_register = std::array<std::uint8_t, 16>;  // sent most significant byte first

// The CSD states the capacity exactly when its fields can: CSD version 1 (MMC, SD standard
// capacity) counts (C_SIZE + 1) x 2^(C_SIZE_MULT + 2) blocks of 2^READ_BL_LEN bytes, so a multiple
// of 4 blocks up to 4096 x 4 blocks and coarser above; CSD version 2 (SDHC) counts units of 1024
// blocks. A capacity between two such sizes is stated as the lower one (the blocks above still
// read), one too large as the largest: 4 GiB for SD standard capacity, 2^22 units for SDHC. An MMC
// above 2 GiB states C_SIZE 0xFFF, as such cards do, whose real size only EXT_CSD gives; a card
// smaller than the smallest size the CSD states is stated as that size.
struct csd_capacity {
    std::uint32_t c_size;
    std::uint8_t c_size_mult;  // CSD version 1 only
    std::uint8_t read_bl_len;  // CSD version 1 only
    std::uint64_t blocks;      // what the fields state
};
csd_capacity csd_capacity_for(card_kind kind, std::uint64_t blocks);

// With protect set, TMP_WRITE_PROTECT (bit 12) or PERM_WRITE_PROTECT (bit 13), the CRC7 made over.
card_register make_csd(card_kind kind, std::uint64_t blocks, int mmc_spec_vers,
                       write_protect protect = write_protect::none);

// An MMC erases whole groups of (ERASE_GRP_SIZE + 1) x (ERASE_GRP_MULT + 1) write blocks of
// 2^WRITE_BL_LEN bytes; the CSD states 16 x 2 = 32 write blocks, 16 KiB on cards that write 512
// bytes a block (those up to 1 GiB, and those over 2 GiB), as many MMCs of those sizes do.
constexpr std::uint32_t MMC_ERASE_GRP_SIZE = 15;
constexpr std::uint32_t MMC_ERASE_GRP_MULT = 1;
// The 512-byte blocks of an MMC's erase group, by the card's capacity.
std::uint64_t mmc_erase_group_blocks(std::uint64_t blocks);

// The SD Configuration Register, 8 bytes as sent: SCR_STRUCTURE 0, SD_SPEC by kind, 1- and 4-bit
// buses, and DATA_STAT_AFTER_ERASE (bit 55) set when erased blocks read as 0xFF bytes.
using scr_register = std::array<std::uint8_t, 8>;
scr_register make_scr(card_kind kind, bool erased_ones);
// The SD Status, 64 bytes as sent: all zero but AU_SIZE (bits 431-428), 9 (4 MiB) on an SDHC
// card, 6 (512 KiB) on a standard-capacity one.
using sd_status_register = std::array<std::uint8_t, 64>;
sd_status_register make_sd_status(card_kind kind);
// On an MMC of SPEC_VERS 4 with EXT_CSD_REV 5 or later, the year is written as such cards count
// it, from 2013.
card_register make_cid(card_kind kind, int mmc_spec_vers, int ext_csd_rev = 0);

// An MMC of SPEC_VERS 4 and later has EXT_CSD, 512 bytes.
constexpr int MMC_SPEC_VERS_EXT_CSD = 4;
constexpr std::size_t EXT_CSD_BYTES = 512;
using ext_csd_register = std::array<std::uint8_t, EXT_CSD_BYTES>;
// EXT_CSD_REV ext_csd_rev, CSD_STRUCTURE 1.2, CARD_TYPE 26 and 52 MHz, and from EXT_CSD_REV 2 on
// SEC_COUNT = blocks.
// With hc_erase_group > 0 (EXT_CSD_REV 3 and later): HC_ERASE_GRP_SIZE hc_erase_group,
// ERASE_GROUP_DEF 1 and ERASE_TIMEOUT_MULT 1.
ext_csd_register make_ext_csd(std::uint64_t blocks, int ext_csd_rev, int hc_erase_group = 0);
// The blocks one high-capacity erase group of size (512 KiB units) holds.
constexpr std::uint64_t HC_ERASE_UNIT_BLOCKS = 1024;

// The largest MMC the CSD alone states: 2 GiB. A larger one is a version-4 MMC whose SEC_COUNT
// gives the size (EXT_CSD_REV 2 and later), and it takes block numbers in its reads.
constexpr std::uint64_t MMC_CSD_BLOCKS_MAX = std::uint64_t{4096} << 10;
constexpr int EXT_CSD_REV_SEC_COUNT = 2;
constexpr std::uint64_t SEC_COUNT_MAX = 0xFFFFFFFF;
bool has_sec_count(const card_options& options);
// Reads take block numbers: SDHC, and an MMC above 2 GiB.
bool block_addressed(const card_options& options, std::uint64_t blocks);
// The capacity the registers state for a card of blocks: SEC_COUNT's where there is one, else
// the CSD's.
std::uint64_t stated_blocks(const card_options& options, std::uint64_t blocks);

// OCR bits.
constexpr std::uint32_t OCR_VOLTAGE_WINDOW = 0x00FF8000;  // 2.7 V to 3.6 V
constexpr std::uint32_t OCR_CCS = 0x40000000;             // card capacity status: block addresses
constexpr std::uint32_t OCR_POWER_UP_DONE = 0x80000000;   // busy bit: set once out of idle
std::uint32_t make_ocr(card_kind kind, bool ready);

}  // namespace mmcsim
