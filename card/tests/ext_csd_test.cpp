// EXT_CSD decoding and what it makes of an MMC: its size, its addressing, its CID's year.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "card/protocol.h"
#include "card/registers.h"
#include "testing/case_table.h"

namespace {

struct ext_csd_bytes {
    std::uint8_t bytes[EXT_CSD_BYTES];
};

// An EXT_CSD with the given revision and the four SEC_COUNT bytes as they stand in the register
// (least significant first); the bytes around them are 0x5A, so a field read from the wrong place
// shows.
ext_csd_bytes make_ext_csd(std::uint8_t rev, const std::uint8_t sec_count[4]) {
    ext_csd_bytes e{};
    std::memset(e.bytes, 0x5A, sizeof e.bytes);
    e.bytes[192] = rev;
    e.bytes[194] = 0x02;  // CSD_STRUCTURE 1.2
    e.bytes[196] = 0x07;  // CARD_TYPE: 26 MHz, 52 MHz, 52 MHz DDR
    std::memcpy(e.bytes + 212, sec_count, 4);
    return e;
}

struct ext_csd_case {
    const char* name;
    std::uint8_t rev;
    std::uint8_t sec_count[4];  // bytes 212 to 215
    const char* version;
    std::uint32_t decoded;  // SEC_COUNT as decoded
    bool sized;             // EXT_CSD gives the size
    bool sector_addressed;
};

// SEC_COUNT 0x01D5A000 is a 16 GB eMMC's 30,777,344 sectors; 0x00400000 is 2 GiB exactly, the
// largest byte-addressed MMC.
const ext_csd_case EXT_CSD_CASES[] = {
    {"rev_0_bytes_reserved", 0, {0x00, 0xA0, 0xD5, 0x01}, "4.0", 0, false, false},
    {"rev_1_bytes_reserved", 1, {0x00, 0xA0, 0xD5, 0x01}, "4.1", 0, false, false},
    {"rev_2_sec_count_0", 2, {0x00, 0x00, 0x00, 0x00}, "4.2", 0, false, false},
    {"rev_2_2_gib_byte_addressed", 2, {0x00, 0x00, 0x40, 0x00}, "4.2", 0x00400000, true, false},
    {"rev_3_one_sector_over_2_gib", 3, {0x01, 0x00, 0x40, 0x00}, "4.3", 0x00400001, true, true},
    {"rev_5_16_gb", 5, {0x00, 0xA0, 0xD5, 0x01}, "4.41", 0x01D5A000, true, true},
    {"rev_6_2_tib", 6, {0xFF, 0xFF, 0xFF, 0xFF}, "4.5/4.51", 0xFFFFFFFF, true, true},
    {"rev_7", 7, {0x00, 0x00, 0x00, 0x01}, "5.0/5.01", 0x01000000, true, true},
    {"rev_8", 8, {0x00, 0x10, 0x00, 0x00}, "5.1", 0x00001000, true, false},
    {"rev_9_unknown", 9, {0x00, 0x10, 0x00, 0x00}, "?", 0x00001000, true, false},
};

class ext_csd_of_revision : public ::testing::TestWithParam<ext_csd_case> {};

TEST_P(ext_csd_of_revision, revision_size_and_addressing) {
    const ext_csd_case& c = GetParam();
    const ext_csd_bytes e = make_ext_csd(c.rev, c.sec_count);
    const ext_csd_fields f = decode_ext_csd(e.bytes);
    EXPECT_EQ(f.rev, c.rev);
    EXPECT_EQ(f.csd_structure, 0x02);
    EXPECT_EQ(f.card_type, 0x07);
    EXPECT_EQ(f.sec_count, c.decoded);
    EXPECT_STREQ(ext_csd_rev_version(c.rev), c.version);
    std::uint64_t blocks = 12345;
    bool sector_addressed = false;
    EXPECT_EQ(ext_csd_capacity(f, &blocks, &sector_addressed), c.sized);
    EXPECT_EQ(blocks, c.sized ? std::uint64_t{c.decoded} : 12345u);
    EXPECT_EQ(sector_addressed, c.sector_addressed);
}

INSTANTIATE_TEST_SUITE_P(ext_csd_decoding, ext_csd_of_revision, ::testing::ValuesIn(EXT_CSD_CASES),
                         harness::case_name());

// The eMMC of the register examples: SPEC_VERS 4. Its CID's date byte is replaced by each case's.
const char EMMC_CSD[] = "D00F00320F5903FFFFFFFFFF92404011";
const char EMMC_CID[] = "45010053454D31364790E03506AEBF4D";

void from_hex(const char* hex, std::uint8_t* out) {
    for (int i = 0; i < 16; ++i) {
        out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    }
}

struct cid_year_case {
    const char* name;
    int rev;  // -1: no EXT_CSD
    std::uint8_t year_bits;
    int year;
};

const cid_year_case cid_year_cases[] = {
    {"no_ext_csd", -1, 1, 1998},       {"rev_4_base_1997", 4, 1, 1998},
    {"rev_5_moved", 5, 1, 2014},       {"rev_5_first_moved", 5, 0, 2013},
    {"rev_6_last_moved", 6, 12, 2025}, {"rev_5_2010_stays", 5, 13, 2010},
    {"rev_8_2012_stays", 8, 15, 2012}, {"rev_4_2012", 4, 15, 2012},
};

class mmc_cid_year : public ::testing::TestWithParam<cid_year_case> {};

// The CID's four year bits count from 1997; from EXT_CSD_REV 5 on, a year that puts before 2010
// is 16 years later (2013 to 2025), and 2010 to 2012 stay.
TEST_P(mmc_cid_year, follows_ext_csd_rev) {
    const cid_year_case& c = GetParam();
    std::uint8_t csd[16];
    from_hex(EMMC_CSD, csd);
    std::uint8_t cid[16];
    from_hex(EMMC_CID, cid);
    cid[14] = static_cast<std::uint8_t>(0xB0 | c.year_bits);  // November
    const std::uint8_t sec_count[4] = {0x00, 0xA0, 0xD5, 0x01};
    const ext_csd_bytes e =
        make_ext_csd(static_cast<std::uint8_t>(c.rev < 0 ? 0 : c.rev), sec_count);
    const card_identity id = decode_cid(card_type::mmc, csd, cid, c.rev < 0 ? nullptr : e.bytes);
    EXPECT_EQ(id.year, c.year);
    EXPECT_EQ(id.month, 11);
}

INSTANTIATE_TEST_SUITE_P(ext_csd_decoding, mmc_cid_year, ::testing::ValuesIn(cid_year_cases),
                         harness::case_name());

// An SD card's CID never moves: its year bits count from 2000 whatever is passed.
TEST(ext_csd_decoding, sd_cid_year_ignores_ext_csd) {
    std::uint8_t csd[16];
    from_hex(EMMC_CSD, csd);
    std::uint8_t sd_cid[16];
    from_hex("03534453443235365540116A94003C29", sd_cid);
    const std::uint8_t sec_count[4] = {};
    const ext_csd_bytes e = make_ext_csd(8, sec_count);
    EXPECT_EQ(decode_cid(card_type::sd_v1, csd, sd_cid, e.bytes).year, 2003);
}

// Both standards' CMD8: SEND_IF_COND for an SD card (and a card not yet identified), SEND_EXT_CSD
// for an MMC; the other commands have one name for both.
TEST(command_names, cmd8_is_named_by_the_card) {
    EXPECT_STREQ(command_name(8), "SEND_IF_COND");
    EXPECT_STREQ(command_name(8, false, true), "SEND_EXT_CSD");
    EXPECT_STREQ(command_name(CMD_SEND_IF_COND), "SEND_IF_COND");
    EXPECT_STREQ(command_name(CMD_SEND_EXT_CSD, false, true), "SEND_EXT_CSD");
    EXPECT_STREQ(command_name(17, false, true), "READ_SINGLE_BLOCK");
    EXPECT_STREQ(command_name(17), "READ_SINGLE_BLOCK");
    EXPECT_STREQ(command_name(41, true), "SD_SEND_OP_COND");
    EXPECT_STREQ(command_name(8, true), "?");
}

}  // namespace
