#include "sim/card_registers.h"

#include <algorithm>

#include "sim/crc.h"

namespace mmcsim {

namespace {

// Bits are numbered as in the register: bit 127 is the top bit of byte 0, bit 0 the last one.
void put(card_register& r, int high_bit, int width, std::uint32_t value) {
    for (int i = 0; i < width; ++i) {
        const int bit = high_bit - i;
        const int byte = 15 - bit / 8;
        const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
        if ((value >> (width - 1 - i)) & 1) {
            r[static_cast<std::size_t>(byte)] |= mask;
        } else {
            r[static_cast<std::size_t>(byte)] &= static_cast<std::uint8_t>(~mask);
        }
    }
}

// Bytes 0 to 14, then CRC7 and the end bit.
void seal(card_register& r) {
    r[15] = static_cast<std::uint8_t>((crc7(r.data(), 15) << 1) | 1);
}

void put_text(card_register& r, int high_bit, const char* text, int length) {
    for (int i = 0; i < length; ++i) {
        put(r, high_bit - 8 * i, 8, static_cast<std::uint8_t>(text[i]));
    }
}

constexpr std::uint32_t C_SIZE_V1_MAX = 0xFFF;  // 12 bits
constexpr std::uint32_t C_SIZE_V2_UNITS_MAX = 1u << 22;
constexpr std::uint64_t SDHC_UNIT_BLOCKS = 1024;  // 512 KiB
// 2^(C_SIZE_MULT + 2) x 2^(READ_BL_LEN - 9) blocks per C_SIZE step: 2^2 up to 2^11 (2 GiB MMC:
// up to 2^10).
constexpr int V1_SHIFT_MIN = 2;
constexpr int V1_SHIFT_MAX_SD = 11;
constexpr int V1_SHIFT_MAX_MMC = 10;
static_assert(MMC_CSD_BLOCKS_MAX == std::uint64_t{4096} << V1_SHIFT_MAX_MMC, "2 GiB");

// From EXT_CSD_REV 5 on, an MMC's four CID year bits count from 2013 (13 to 15: 2010 to 2012).
constexpr int CID_YEARS_FROM_2013_REV = 5;

// EXT_CSD offsets.
constexpr std::size_t EXT_CSD_REV = 192;
constexpr std::size_t CSD_STRUCTURE = 194;
constexpr std::size_t CARD_TYPE = 196;
constexpr std::size_t SEC_COUNT = 212;  // four bytes, least significant first

// The most common SD command classes (0, 2, 4, 5, 7, 8, 10) and an MMC's (0, 2, 4, 5, 6, 7).
constexpr std::uint32_t SD_CCC = 0x5B5;
constexpr std::uint32_t MMC_CCC = 0x0F5;

}  // namespace

csd_capacity csd_capacity_for(card_kind kind, std::uint64_t blocks) {
    if (kind == card_kind::sdhc) {
        const std::uint64_t units =
            std::clamp<std::uint64_t>(blocks / SDHC_UNIT_BLOCKS, 1, C_SIZE_V2_UNITS_MAX);
        return {static_cast<std::uint32_t>(units - 1), 0, 9, units * SDHC_UNIT_BLOCKS};
    }
    if (kind == card_kind::mmc && blocks > MMC_CSD_BLOCKS_MAX) {
        return {C_SIZE_V1_MAX, 7, 9, (C_SIZE_V1_MAX + 1) << 9};
    }
    const int shift_max = kind == card_kind::mmc ? V1_SHIFT_MAX_MMC : V1_SHIFT_MAX_SD;
    int best_shift = V1_SHIFT_MIN;
    std::uint64_t best = 0;
    for (int shift = V1_SHIFT_MIN; shift <= shift_max; ++shift) {
        const std::uint64_t steps = std::min<std::uint64_t>(blocks >> shift, C_SIZE_V1_MAX + 1);
        if ((steps << shift) > best) {
            best = steps << shift;
            best_shift = shift;
        }
    }
    if (best == 0) {
        best = std::uint64_t{1} << V1_SHIFT_MIN;  // smaller than any card the CSD can state
    }
    const int read_bl_len = 9 + std::max(0, best_shift - 9);
    const int c_size_mult = best_shift - (read_bl_len - 9) - 2;
    return {static_cast<std::uint32_t>((best >> best_shift) - 1),
            static_cast<std::uint8_t>(c_size_mult), static_cast<std::uint8_t>(read_bl_len), best};
}

card_register make_csd(card_kind kind, std::uint64_t blocks, int mmc_spec_vers,
                       write_protect protect) {
    card_register r{};
    // Both layouts keep the write protection in bits 13 and 12.
    if (protect == write_protect::permanent) {
        put(r, 13, 1, 1);  // PERM_WRITE_PROTECT
    } else if (protect == write_protect::temporary) {
        put(r, 12, 1, 1);  // TMP_WRITE_PROTECT
    }
    const csd_capacity c = csd_capacity_for(kind, blocks);
    const bool mmc = kind == card_kind::mmc;
    if (kind == card_kind::sdhc) {
        put(r, 127, 2, 1);         // CSD_STRUCTURE: version 2
        put(r, 119, 8, 0x0E);      // TAAC: 1 ms, the fixed value of this structure
        put(r, 111, 8, 0x00);      // NSAC
        put(r, 103, 8, 0x32);      // TRAN_SPEED: 25 MHz
        put(r, 95, 12, SD_CCC);    // CCC
        put(r, 83, 4, 9);          // READ_BL_LEN: 512
        put(r, 69, 22, c.c_size);  // C_SIZE
        put(r, 46, 1, 1);          // ERASE_BLK_EN
        put(r, 45, 7, 0x7F);       // SECTOR_SIZE
        put(r, 28, 3, 2);          // R2W_FACTOR
        put(r, 25, 4, 9);          // WRITE_BL_LEN
        seal(r);
        return r;
    }
    if (mmc) {
        // CSD_STRUCTURE 1.1 for SPEC_VERS below 3, 1.2 from 3 on.
        put(r, 127, 2, mmc_spec_vers >= 3 ? 2 : 1);
        put(r, 125, 4, static_cast<std::uint32_t>(mmc_spec_vers));  // SPEC_VERS
    }
    put(r, 119, 8, 0x26);                    // TAAC: 1.5 ms
    put(r, 111, 8, mmc ? 0x01 : 0x00);       // NSAC
    put(r, 103, 8, mmc ? 0x2A : 0x32);       // TRAN_SPEED: 20 MHz, 25 MHz
    put(r, 95, 12, mmc ? MMC_CCC : SD_CCC);  // CCC
    put(r, 83, 4, c.read_bl_len);            // READ_BL_LEN
    put(r, 79, 1, 1);                        // READ_BL_PARTIAL
    put(r, 73, 12, c.c_size);                // C_SIZE
    put(r, 61, 3, 5);                        // VDD_R_CURR_MIN: 35 mA
    put(r, 58, 3, 5);                        // VDD_R_CURR_MAX: 45 mA
    put(r, 55, 3, 5);                        // VDD_W_CURR_MIN
    put(r, 52, 3, 5);                        // VDD_W_CURR_MAX
    put(r, 49, 3, c.c_size_mult);            // C_SIZE_MULT
    if (mmc) {
        put(r, 46, 5, MMC_ERASE_GRP_SIZE);  // ERASE_GRP_SIZE
        put(r, 41, 5, MMC_ERASE_GRP_MULT);  // ERASE_GRP_MULT
        put(r, 36, 5, 0x0F);                // WP_GRP_SIZE
        put(r, 31, 1, 1);                   // WP_GRP_ENABLE
        put(r, 28, 3, 5);                   // R2W_FACTOR
    } else {
        put(r, 46, 1, 1);     // ERASE_BLK_EN
        put(r, 45, 7, 0x7F);  // SECTOR_SIZE
        put(r, 28, 3, 2);     // R2W_FACTOR
    }
    put(r, 25, 4, c.read_bl_len);  // WRITE_BL_LEN
    seal(r);
    return r;
}

card_register make_cid(card_kind kind, int mmc_spec_vers, int ext_csd_rev) {
    card_register r{};
    if (kind == card_kind::mmc && mmc_spec_vers < 3) {
        put(r, 127, 24, 0x00005A);       // MID, 24 bits
        put_text(r, 103, "SIMMMC1", 7);  // PNM
        put(r, 47, 8, 0x12);             // HWREV 1, FWREV 2
        put(r, 39, 24, 0x00A51C);        // serial number, 24 bits
        put(r, 15, 4, 3);                // MDT month: March
        put(r, 11, 4, 2001 - 1997);      // MDT year, from 1997
    } else if (kind == card_kind::mmc) {
        put(r, 127, 8, 0x5A);           // MID
        put(r, 111, 8, 0x4D);           // OID
        put_text(r, 103, "SIMMC3", 6);  // PNM
        put(r, 55, 8, 0x31);            // PRV 3.1
        put(r, 47, 32, 0x1D2C3B4A);     // PSN
        put(r, 15, 4, 9);               // MDT month: September
        if (mmc_spec_vers >= MMC_SPEC_VERS_EXT_CSD && ext_csd_rev >= CID_YEARS_FROM_2013_REV) {
            put(r, 11, 4, 2014 - 2013);  // MDT year, from 2013
        } else {
            put(r, 11, 4, 2006 - 1997);  // MDT year, from 1997
        }
    } else {
        static const char* const names[] = {"", "SIMV1", "SIMV2", "SIMHC"};
        put(r, 127, 8, 0x5A);                                           // MID
        put_text(r, 119, "SM", 2);                                      // OID
        put_text(r, 103, names[static_cast<int>(kind)], 5);             // PNM
        put(r, 63, 8, 0x10 + static_cast<std::uint32_t>(kind));         // PRV 1.1 to 1.3
        put(r, 55, 32, 0x5EC0DE00 + static_cast<std::uint32_t>(kind));  // PSN
        put(r, 19, 8, 2012 - 2000 + static_cast<std::uint32_t>(kind));  // MDT year, from 2000
        put(r, 11, 4, 6);                                               // MDT month: June
    }
    seal(r);
    return r;
}

ext_csd_register make_ext_csd(std::uint64_t blocks, int ext_csd_rev, int hc_erase_group) {
    ext_csd_register r{};
    // ERASE_GROUP_DEF, ERASE_TIMEOUT_MULT and HC_ERASE_GRP_SIZE, from EXT_CSD_REV 3 on.
    constexpr std::size_t ERASE_GROUP_DEF = 175;
    constexpr std::size_t ERASE_TIMEOUT_MULT = 223;
    constexpr std::size_t HC_ERASE_GRP_SIZE = 224;
    constexpr int EXT_CSD_REV_HC_ERASE = 3;
    if (hc_erase_group > 0 && ext_csd_rev >= EXT_CSD_REV_HC_ERASE) {
        r[ERASE_GROUP_DEF] = 0x01;  // the high-capacity group
        r[ERASE_TIMEOUT_MULT] = 1;  // 300 ms a group
        r[HC_ERASE_GRP_SIZE] = static_cast<std::uint8_t>(hc_erase_group);
    }
    r[EXT_CSD_REV] = static_cast<std::uint8_t>(ext_csd_rev);
    r[CSD_STRUCTURE] = 2;  // CSD version 1.2
    r[CARD_TYPE] = 0x03;   // 26 MHz and 52 MHz
    if (ext_csd_rev >= EXT_CSD_REV_SEC_COUNT) {
        const std::uint64_t count = std::min(blocks, SEC_COUNT_MAX);
        for (std::size_t i = 0; i < 4; ++i) {
            r[SEC_COUNT + i] = static_cast<std::uint8_t>(count >> (8 * i));
        }
    }
    return r;
}

std::uint64_t mmc_erase_group_blocks(std::uint64_t blocks) {
    const csd_capacity c = csd_capacity_for(card_kind::mmc, blocks);
    // WRITE_BL_LEN is READ_BL_LEN in the CSD made above.
    return std::uint64_t{(MMC_ERASE_GRP_SIZE + 1) * (MMC_ERASE_GRP_MULT + 1)}
           << (c.read_bl_len - 9);
}

scr_register make_scr(card_kind kind, bool erased_ones) {
    // SD_SPEC 0: version 1.0 and 1.01, 2: version 2.00 and later; SD_SECURITY 2: version 1.01,
    // 3: version 2.00 (SDHC); SD_BUS_WIDTHS 0x5: 1 and 4 bits.
    const bool version_2 = kind == card_kind::sd2 || kind == card_kind::sdhc;
    const std::uint8_t sd_spec = version_2 ? 2 : 0;
    const std::uint8_t security = kind == card_kind::sdhc ? 3 : 2;
    scr_register r{};
    r[0] = sd_spec;  // SCR_STRUCTURE 0 in the high nibble
    r[1] = static_cast<std::uint8_t>((erased_ones ? 0x80 : 0x00) | (security << 4) | 0x05);
    return r;
}

sd_status_register make_sd_status(card_kind kind) {
    constexpr std::uint8_t AU_4_MIB = 9;
    constexpr std::uint8_t AU_512_KIB = 6;
    sd_status_register r{};
    r[10] = static_cast<std::uint8_t>((kind == card_kind::sdhc ? AU_4_MIB : AU_512_KIB) << 4);
    return r;
}

bool has_sec_count(const card_options& options) {
    return options.kind == card_kind::mmc && options.mmc_spec_vers >= MMC_SPEC_VERS_EXT_CSD &&
           options.ext_csd_rev >= EXT_CSD_REV_SEC_COUNT;
}

bool block_addressed(const card_options& options, std::uint64_t blocks) {
    return options.kind == card_kind::sdhc ||
           (has_sec_count(options) && blocks > MMC_CSD_BLOCKS_MAX);
}

std::uint64_t stated_blocks(const card_options& options, std::uint64_t blocks) {
    if (has_sec_count(options)) {
        return std::min(blocks, SEC_COUNT_MAX);
    }
    return csd_capacity_for(options.kind, blocks).blocks;
}

std::uint32_t make_ocr(card_kind kind, bool ready) {
    std::uint32_t ocr = OCR_VOLTAGE_WINDOW;
    if (ready) {
        ocr |= OCR_POWER_UP_DONE;
        if (kind == card_kind::sdhc) {
            ocr |= OCR_CCS;
        }
    }
    return ocr;
}

}  // namespace mmcsim
