#include "card/registers.h"

#include <cstdio>

#include "card/crc.h"
#include "card/protocol.h"

bool register_crc_ok(const std::uint8_t reg[16]) {
    return reg[15] == static_cast<std::uint8_t>((crc7(reg, 15) << 1) | 1);
}

std::uint32_t register_bits(const std::uint8_t reg[16], int hi, int lo) {
    std::uint32_t value = 0;
    for (int bit = hi; bit >= lo; --bit) {
        const int byte = 15 - bit / 8;
        value = (value << 1) | ((reg[byte] >> (bit % 8)) & 1u);
    }
    return value;
}

namespace {

// MMC SPEC_VERS 3 and above use the CID layout of MMC version 3.
constexpr std::uint32_t MMC_SPEC_VERS_3 = 3;

constexpr int SD_YEAR_BASE = 2000;
constexpr int MMC_YEAR_BASE = 1997;
// Where the year bits run out from the base of 1997, and how far EXT_CSD_REV 5 moves them.
constexpr int MMC_YEAR_MOVED_BEFORE = 2010;
constexpr int MMC_YEAR_MOVE = 16;

// CSD version 1: (C_SIZE+1) x 2^(C_SIZE_MULT+2) x 2^READ_BL_LEN bytes.
std::uint64_t csd_v1_blocks(const std::uint8_t csd[16]) {
    const std::uint64_t c_size = register_bits(csd, 73, 62);
    const std::uint32_t c_size_mult = register_bits(csd, 49, 47);
    const std::uint32_t read_bl_len = register_bits(csd, 83, 80);
    const std::uint64_t bytes = (c_size + 1) << (c_size_mult + 2 + read_bl_len);
    return bytes / BLOCK_BYTES;
}

void copy_name(const std::uint8_t cid[16], int first_byte, int length, char* out) {
    for (int i = 0; i < length; ++i) {
        const std::uint8_t c = cid[first_byte + i];
        out[i] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    out[length] = '\0';
}

// By EXT_CSD_REV: 4 was set aside for a version 4.4 that never came out.
const char* const EXT_CSD_REV_VERSIONS[] = {"4.0",  "4.1",      "4.2",      "4.3", "4.4 (obsolete)",
                                            "4.41", "4.5/4.51", "5.0/5.01", "5.1"};

}  // namespace

std::uint32_t csd_spec_vers(const std::uint8_t csd[16]) {
    return register_bits(csd, 125, 122);
}

std::uint64_t csd_capacity_blocks(card_type type, const std::uint8_t csd[16]) {
    switch (type) {
    case card_type::sdhc:
        // CSD version 2: (C_SIZE+1) x 512 KiB, C_SIZE 22 bits.
        return (std::uint64_t{register_bits(csd, 69, 48)} + 1) * 1024;
    case card_type::mmc:
    case card_type::sd_v1:
    case card_type::sd_v2:
        break;
    }
    return csd_v1_blocks(csd);
}

card_identity decode_cid(card_type type, const std::uint8_t csd[16], const std::uint8_t cid[16],
                         const std::uint8_t* ext_csd) {
    card_identity id{};
    if (type != card_type::mmc) {
        id.manufacturer = cid[0];
        copy_name(cid, 1, 2, id.oem);
        copy_name(cid, 3, 5, id.product);
        id.revision_major = static_cast<std::uint8_t>(cid[8] >> 4);
        id.revision_minor = static_cast<std::uint8_t>(cid[8] & 0x0F);
        id.serial = register_bits(cid, 55, 24);
        id.year = SD_YEAR_BASE + static_cast<int>(register_bits(cid, 19, 12));
        id.month = static_cast<int>(register_bits(cid, 11, 8));
        return id;
    }
    if (csd_spec_vers(csd) >= MMC_SPEC_VERS_3) {
        id.manufacturer = cid[0];
        std::snprintf(id.oem, sizeof id.oem, "0x%02X", cid[2]);
        copy_name(cid, 3, 6, id.product);
        id.revision_major = static_cast<std::uint8_t>(cid[9] >> 4);
        id.revision_minor = static_cast<std::uint8_t>(cid[9] & 0x0F);
        id.serial = register_bits(cid, 47, 16);
    } else {
        id.manufacturer = register_bits(cid, 127, 104);
        copy_name(cid, 3, 7, id.product);
        id.revision_major = static_cast<std::uint8_t>(cid[10] >> 4);    // hardware revision
        id.revision_minor = static_cast<std::uint8_t>(cid[10] & 0x0F);  // firmware revision
        id.serial = register_bits(cid, 39, 16);
    }
    id.month = static_cast<int>(register_bits(cid, 15, 12));
    id.year = MMC_YEAR_BASE + static_cast<int>(register_bits(cid, 11, 8));
    if (ext_csd != nullptr && ext_csd[EXT_CSD_REV] >= EXT_CSD_REV_CID_YEARS_MOVED &&
        id.year < MMC_YEAR_MOVED_BEFORE) {
        id.year += MMC_YEAR_MOVE;
    }
    return id;
}

ext_csd_fields decode_ext_csd(const std::uint8_t* ext_csd) {
    ext_csd_fields fields{};
    fields.rev = ext_csd[EXT_CSD_REV];
    fields.csd_structure = ext_csd[EXT_CSD_CSD_STRUCTURE];
    fields.card_type = ext_csd[EXT_CSD_CARD_TYPE];
    if (fields.rev >= EXT_CSD_REV_SEC_COUNT) {
        for (int i = EXT_CSD_SEC_COUNT_BYTES - 1; i >= 0; --i) {
            fields.sec_count = (fields.sec_count << 8) | ext_csd[EXT_CSD_SEC_COUNT + i];
        }
    }
    return fields;
}

bool ext_csd_capacity(const ext_csd_fields& fields, std::uint64_t* blocks, bool* sector_addressed) {
    if (fields.sec_count == 0) {
        return false;
    }
    *blocks = fields.sec_count;
    *sector_addressed = fields.sec_count > MMC_BYTE_ADDRESSED_SECTORS;
    return true;
}

const char* ext_csd_rev_version(std::uint8_t rev) {
    return rev < sizeof EXT_CSD_REV_VERSIONS / sizeof EXT_CSD_REV_VERSIONS[0]
               ? EXT_CSD_REV_VERSIONS[rev]
               : "?";
}
