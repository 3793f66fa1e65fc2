// CSD and CID decoding on register values of real cards and datasheets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "card/crc.h"
#include "card/registers.h"
#include "testing/case_table.h"

namespace {

struct reg16 {
    std::uint8_t bytes[16];
};

reg16 from_hex(const char* hex) {
    reg16 r{};
    for (int i = 0; i < 16; ++i) {
        r.bytes[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    }
    return r;
}

struct example {
    const char* name;
    card_type type;
    const char* csd;
    const char* cid;
    std::uint64_t blocks;
    std::uint32_t manufacturer;
    const char* oem;
    const char* product;
    int revision_major, revision_minor;
    std::uint32_t serial;
    int year, month;
};

// Where the values come from:
// - sd_v1_256mb: the card-information example of the Rogue Robotics uMMC/uMP3 documentation
//   ("K I" command: card type SD V1, with OCR 80FF8000), a SanDisk SD256.
// - sdhc_4gb, sdxc_128gb, emmc_16gb: register values read from /sys/block/mmcblk*/device on a
//   Chromebook and published by Gough Lui ("Project: Read, Collect & Decode SD Card CID/CSD
//   Register Data", 2014): a Samsung SDHC, a Kingston 128 GB SDXC and the Chromebook's internal
//   eMMC (SPEC_VERS 4, C_SIZE 0xFFF: the 1 GiB its CSD states is not its size, which only
//   EXT_CSD's SEC_COUNT gives).
// - mmc_16mb: the CSD assembled from the field values of the CSD table of the Hitachi
//   HB288016MM1 MultiMediaCard datasheet (SPEC_VERS 2, C_SIZE 0x7AB, C_SIZE_MULT 2, READ_BL_LEN 9:
//   16 MByte; fields the table leaves open are 0), its CRC7 computed. Its CID is assembled in the
//   MMC layout before version 3 (24-bit MID, 7 characters, HWREV/FWREV, 24-bit serial), as the
//   SanDisk MultiMediaCard Product Manual tabulates it.
const example EXAMPLES[] = {
    {"sd_v1_256mb", card_type::sd_v1, "002600321F5983C4FEFACFFF924040C1",
     "03534453443235365540116A94003C29", 494080, 0x03, "SD", "SD256", 5, 5, 0x40116A94, 2003, 12},
    {"sdhc_4gb", card_type::sdhc, "400E00325B5900001D697F800A40008B",
     "1B534D3030303030100337410200D13B", 7710720, 0x1B, "SM", "00000", 1, 0, 0x03374102, 2013, 1},
    {"sdxc_128gb", card_type::sdhc, "400E00325B590003A5DF7F800A400007",
     "41343253443132383002B800B600DA6F", 244809728, 0x41, "42", "SD128", 3, 0, 0x02B800B6, 2013,
     10},
    {"emmc_16gb", card_type::mmc, "D00F00320F5903FFFFFFFFFF92404011",
     "45010053454D31364790E03506AEBF4D", 2097152, 0x45, "0x00", "SEM16G", 9, 0, 0xE03506AE, 2012,
     11},
    {"mmc_16mb", card_type::mmc, "480E012A0FF981EAECB101E000000085",
     "00000253444D422D3136002A81234B09", 31424, 0x000002, "", "SDMB-16", 0, 0, 0x2A8123, 2008, 4},
};

class published_example : public ::testing::TestWithParam<example> {};

TEST_P(published_example, decodes_to_its_fields) {
    const example& e = GetParam();
    reg16 csd = from_hex(e.csd);
    reg16 cid = from_hex(e.cid);
    EXPECT_TRUE(register_crc_ok(csd.bytes));
    EXPECT_EQ(csd_capacity_blocks(e.type, csd.bytes), e.blocks);
    const card_identity id = decode_cid(e.type, csd.bytes, cid.bytes);
    EXPECT_EQ(id.manufacturer, e.manufacturer);
    EXPECT_STREQ(id.oem, e.oem);
    EXPECT_STREQ(id.product, e.product);
    EXPECT_EQ(id.revision_major, e.revision_major);
    EXPECT_EQ(id.revision_minor, e.revision_minor);
    EXPECT_EQ(id.serial, e.serial);
    EXPECT_EQ(id.year, e.year);
    EXPECT_EQ(id.month, e.month);
}

INSTANTIATE_TEST_SUITE_P(register_decoding, published_example, ::testing::ValuesIn(EXAMPLES),
                         harness::case_name());

// The type found, not CSD_STRUCTURE, chooses the formula: the eMMC's CSD_STRUCTURE 3 and an
// MMC CSD_STRUCTURE 1 would read as SD version 2 fields.
TEST(register_decoding, card_type_chooses_the_capacity_formula) {
    const reg16 mmc = from_hex("480E012A0FF981EAECB101E000000085");
    EXPECT_EQ(csd_capacity_blocks(card_type::mmc, mmc.bytes), 31424u);
    EXPECT_NE(csd_capacity_blocks(card_type::sdhc, mmc.bytes), 31424u);
    const reg16 sdsc = from_hex("002600321F5983C4FEFACFFF924040C1");
    EXPECT_EQ(csd_capacity_blocks(card_type::sd_v2, sdsc.bytes), 494080u);
}

// READ_BL_LEN 10 and 11 code the 2 GB and 4 GB standard-capacity cards.
TEST(register_decoding, csd_version_1_block_lengths) {
    reg16 csd = from_hex("002600321F5983C4FEFACFFF924040C1");
    csd.bytes[5] = static_cast<std::uint8_t>((csd.bytes[5] & 0xF0) | 10);
    EXPECT_EQ(csd_capacity_blocks(card_type::sd_v1, csd.bytes), 494080u * 2);
    csd.bytes[5] = static_cast<std::uint8_t>((csd.bytes[5] & 0xF0) | 11);
    EXPECT_EQ(csd_capacity_blocks(card_type::sd_v1, csd.bytes), 494080u * 4);
}

TEST(register_decoding, crc7_of_register_checked) {
    reg16 cid = from_hex("03534453443235365540116A94003C29");
    EXPECT_TRUE(register_crc_ok(cid.bytes));
    for (int byte = 0; byte < 16; ++byte) {
        reg16 bad = cid;
        bad.bytes[byte] ^= byte == 15 ? 0x02 : 0x10;
        EXPECT_FALSE(register_crc_ok(bad.bytes)) << "byte " << byte;
    }
    reg16 no_end_bit = cid;
    no_end_bit.bytes[15] &= 0xFE;
    EXPECT_FALSE(register_crc_ok(no_end_bit.bytes));
}

// Unprintable name bytes never reach the terminal.
TEST(register_decoding, unprintable_names_shown_as_question_marks) {
    const reg16 csd = from_hex("002600321F5983C4FEFACFFF924040C1");
    reg16 cid = from_hex("03534453443235365540116A94003C29");
    cid.bytes[1] = 0x00;
    cid.bytes[4] = 0x1B;
    cid.bytes[7] = 0xFF;
    const card_identity id = decode_cid(card_type::sd_v1, csd.bytes, cid.bytes);
    EXPECT_STREQ(id.oem, "?D");
    EXPECT_STREQ(id.product, "S?25?");
}

// Checksums of the standards' worked examples: CMD0 and CMD8 frames, CMD17 address 0, and the
// CRC16 of a 512-byte block of 0xFF.
TEST(checksums, standard_examples) {
    const std::uint8_t cmd0[] = {0x40, 0, 0, 0, 0};
    const std::uint8_t cmd8[] = {0x48, 0, 0, 0x01, 0xAA};
    const std::uint8_t cmd17[] = {0x51, 0, 0, 0, 0};
    EXPECT_EQ(crc7(cmd0, 5), 0x4A);
    EXPECT_EQ(crc7(cmd8, 5), 0x43);
    EXPECT_EQ(crc7(cmd17, 5), 0x2A);
    const std::vector<std::uint8_t> ones(512, 0xFF);
    EXPECT_EQ(crc16(ones.data(), ones.size()), 0x7FA1);
}

}  // namespace
