// What the CSD says about writing, on register values of real cards (those of
// registers_test.cpp), as read and with their protection bits set.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "card/writes.h"
#include "testing/case_table.h"

namespace {

card_info card_of(card_type type, const char* csd_hex) {
    card_info card{};
    card.type = type;
    for (int i = 0; i < REGISTER_BYTES; ++i) {
        card.csd[i] =
            static_cast<std::uint8_t>(std::stoi(std::string(csd_hex + 2 * i, 2), nullptr, 16));
    }
    return card;
}

struct csd_case {
    const char* name;
    card_type type;
    const char* csd;
    std::uint8_t byte14_set;  // bits set into CSD byte 14 (CSD bits 15-8) beforehand
    bool temporary, permanent;
    std::uint32_t erase_unit;
};

// The SD v1 card and the eMMC have COPY (bit 14) set, which is no protection; bits 12 and 13 sit
// in byte 14, bits 4 and 5. The eMMC's ERASE_GRP_SIZE and ERASE_GRP_MULT are both 31 with
// WRITE_BL_LEN 9: 32 x 32 blocks. The 16 MB MMC's ERASE_GRP_MULT is 15, its WRITE_BL_LEN left 0.
const csd_case csd_cases[] = {
    {"sd_v1_256mb_as_read", card_type::sd_v1, "002600321F5983C4FEFACFFF924040C1", 0, false, false,
     1},
    {"sd_v1_256mb_temporary", card_type::sd_v1, "002600321F5983C4FEFACFFF924040C1", 0x10, true,
     false, 1},
    {"sdhc_4gb_as_read", card_type::sdhc, "400E00325B5900001D697F800A40008B", 0, false, false, 1},
    {"sdhc_4gb_permanent", card_type::sdhc, "400E00325B5900001D697F800A40008B", 0x20, false, true,
     1},
    {"sdxc_128gb_both", card_type::sdhc, "400E00325B590003A5DF7F800A400007", 0x30, true, true, 1},
    {"emmc_16gb_as_read", card_type::mmc, "D00F00320F5903FFFFFFFFFF92404011", 0, false, false,
     1024},
    {"emmc_16gb_permanent", card_type::mmc, "D00F00320F5903FFFFFFFFFF92404011", 0x20, false, true,
     1024},
    {"mmc_16mb_write_block_under_512", card_type::mmc, "480E012A0FF981EAECB101E000000085", 0x10,
     true, false, 16},
};

class csd_write_side : public ::testing::TestWithParam<csd_case> {};

TEST_P(csd_write_side, protection_bits_and_erase_unit) {
    const csd_case& c = GetParam();
    card_info card = card_of(c.type, c.csd);
    card.csd[14] = static_cast<std::uint8_t>(card.csd[14] | c.byte14_set);
    const write_protection got = csd_write_protection(card.csd);
    EXPECT_EQ(got.temporary, c.temporary);
    EXPECT_EQ(got.permanent, c.permanent);
    EXPECT_EQ(erase_unit_blocks(card), c.erase_unit);
}

INSTANTIATE_TEST_SUITE_P(csd_write_side, csd_write_side, ::testing::ValuesIn(csd_cases),
                         harness::case_name());

// A WRITE_BL_LEN of 11 (2,048-byte write blocks) with ERASE_GRP_SIZE 1 and ERASE_GRP_MULT 0: two
// write blocks of four blocks each.
TEST(erase_unit_blocks, counts_write_blocks_longer_than_a_block) {
    card_info card = card_of(card_type::mmc, "D00F00320F5903FFFFFFFFFF92404011");
    card.csd[10] = 0x04;  // bits 47-40: ERASE_GRP_SIZE bits 46-42 = 1, ERASE_GRP_MULT bits 41-40
    card.csd[11] = 0x00;  // bits 39-32: ERASE_GRP_MULT bits 39-37
    card.csd[12] = static_cast<std::uint8_t>((card.csd[12] & ~0x03) | 0x02);  // bits 25-24: 10
    card.csd[13] = static_cast<std::uint8_t>((card.csd[13] & ~0xC0) | 0xC0);  // bits 23-22: 11
    EXPECT_EQ(erase_unit_blocks(card), 8u);
}

struct ext_csd_erase_case {
    const char* name;
    std::uint8_t rev, group_def, hc_size, timeout_mult;
    std::uint32_t erase_unit;
    std::int64_t ms;  // the wait of an erase of 4 MiB (8,192 blocks)
};

// The 16 GB eMMC, whose CSD gives groups of 1,024 blocks, with an EXT_CSD: the high-capacity group
// counts only once ERASE_GROUP_DEF bit 0 is set (from EXT_CSD_REV 3), and then its timeout of
// ERASE_TIMEOUT_MULT x 300 ms a group when longer than the one by blocks.
const ext_csd_erase_case ext_csd_erase_cases[] = {
    {"hc_group_not_enabled_takes_the_csd", 5, 0x00, 8, 4, 1024, 1000},
    {"hc_group_of_4_mib", 5, 0x01, 8, 4, 8192, 1200},
    {"hc_group_of_512_kib_with_long_timeouts", 3, 0x01, 1, 10, 1024, 24000},
    {"before_rev_3_the_byte_means_nothing", 2, 0x01, 8, 4, 1024, 1000},
    {"hc_group_of_size_0_is_never_erased", 6, 0x01, 0, 4, 0, 1000},
};

class ext_csd_erase_group : public ::testing::TestWithParam<ext_csd_erase_case> {};

TEST_P(ext_csd_erase_group, sets_the_unit_and_the_wait) {
    const ext_csd_erase_case& c = GetParam();
    card_info card = card_of(card_type::mmc, "D00F00320F5903FFFFFFFFFF92404011");
    card.has_ext_csd = true;
    card.ext_csd[EXT_CSD_REV] = c.rev;
    card.ext_csd[EXT_CSD_ERASE_GROUP_DEF] = c.group_def;
    card.ext_csd[EXT_CSD_HC_ERASE_GRP_SIZE] = c.hc_size;
    card.ext_csd[EXT_CSD_ERASE_TIMEOUT_MULT] = c.timeout_mult;
    EXPECT_EQ(erase_unit_blocks(card), c.erase_unit);
    EXPECT_EQ(erase_busy_wait(card, 8192).min_time.count(), c.ms);
}

INSTANTIATE_TEST_SUITE_P(erase_unit_blocks, ext_csd_erase_group,
                         ::testing::ValuesIn(ext_csd_erase_cases), harness::case_name());

struct erase_wait_case {
    const char* name;
    std::uint64_t blocks;
    std::int64_t ms;
};

const erase_wait_case erase_wait_cases[] = {
    {"one_block_one_second", 1, 1000},
    {"eight_units_two_seconds", 8 * 2048, 2000},
    {"a_part_unit_counts_whole", 8 * 2048 + 1, 2250},
    {"a_32_gb_card", 62'500'000, 7'629'500},
};

class erase_busy_wait_time : public ::testing::TestWithParam<erase_wait_case> {};

TEST_P(erase_busy_wait_time, grows_with_the_blocks) {
    const erase_wait_case& c = GetParam();
    const bounded_wait wait = erase_busy_wait(c.blocks);
    EXPECT_EQ(wait.min_time.count(), c.ms);
    EXPECT_GE(wait.polls, WRITE_BUSY_WAIT.polls);
}

INSTANTIATE_TEST_SUITE_P(erase_busy_wait, erase_busy_wait_time,
                         ::testing::ValuesIn(erase_wait_cases), harness::case_name());

TEST(erase_busy_wait, the_largest_count_is_still_bounded) {
    const bounded_wait wait = erase_busy_wait(UINT64_MAX);
    EXPECT_GT(wait.min_time.count(), 0);
    EXPECT_GT(wait.polls, 0u);
}

}  // namespace
