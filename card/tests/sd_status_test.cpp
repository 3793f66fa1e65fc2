// SD_STATUS on every kind of simulated card, and its AU_SIZE read as blocks.
#include <gtest/gtest.h>

#include <cstdint>

#include "card/identify.h"
#include "card/protocol.h"
#include "card/reads.h"
#include "card/sd_status.h"
#include "testing/case_table.h"
#include "testing/sim_fixture.h"

namespace {

using harness::sim_card_test;

struct status_case {
    const char* name;
    mmcsim::card_kind kind;
    card_status status;
    std::uint32_t au_blocks;
};

const status_case status_cases[] = {
    {"mmc_knows_no_application_command", mmcsim::card_kind::mmc, card_status::r1_error, 0},
    {"sd1_allocation_unit_512_kib", mmcsim::card_kind::sd1, card_status::ok, 1024},
    {"sd2_allocation_unit_512_kib", mmcsim::card_kind::sd2, card_status::ok, 1024},
    {"sdhc_allocation_unit_4_mib", mmcsim::card_kind::sdhc, card_status::ok, 8192},
};

class sd_status_on_kind : public sim_card_test,
                          public ::testing::WithParamInterface<status_case> {};

// The R2's second byte comes before the data block, which is checked by its CRC16 and by the one
// field the card sets.
TEST_P(sd_status_on_kind, comes_after_its_r2_with_its_crc16) {
    const status_case& c = GetParam();
    mmcsim::card_options options;
    options.kind = c.kind;
    insert(options);
    card_info info{};
    ASSERT_TRUE(card_ok(card_identify(&info).result));
    card_bus bus = fast_bus();
    ASSERT_EQ(set_crc_checking(bus, true).status, card_status::ok);
    std::uint8_t status[SD_STATUS_BYTES] = {};
    std::uint8_t r2 = 0xEE;
    const card_result r = read_sd_status(bus, status, &r2);
    EXPECT_EQ(r.status, c.status);
    if (c.status == card_status::ok) {
        EXPECT_EQ(r.command, ACMD_SD_STATUS);
        EXPECT_TRUE(r.application);
        EXPECT_EQ(r2, 0x00);
        EXPECT_EQ(sd_status_au_blocks(status), c.au_blocks);
        // The card takes the next command as ever: nothing of the block is left on the wire.
        std::uint8_t again[SD_STATUS_BYTES] = {};
        EXPECT_EQ(read_sd_status(bus, again, &r2).status, card_status::ok);
    }
}

INSTANTIATE_TEST_SUITE_P(kinds, sd_status_on_kind, ::testing::ValuesIn(status_cases),
                         harness::case_name());

struct au_case {
    const char* name;
    std::uint8_t code;
    std::uint32_t blocks;
};

const au_case au_cases[] = {
    {"not_defined", 0x0, 0},
    {"kib_16", 0x1, 32},
    {"kib_512", 0x6, 1024},
    {"mib_4", 0x9, 8192},
    {"mib_12_not_a_power_of_two", 0xB, 24576},
    {"mib_24", 0xD, 49152},
    {"mib_64", 0xF, 131072},
};

class au_size : public ::testing::TestWithParam<au_case> {};

// AU_SIZE is the high nibble of byte 10; its neighbours must not leak in.
TEST_P(au_size, is_read_from_bits_431_to_428_alone) {
    const au_case& c = GetParam();
    std::uint8_t status[SD_STATUS_BYTES];
    for (std::uint8_t& b : status) {
        b = 0xFF;
    }
    status[10] = static_cast<std::uint8_t>(c.code << 4 | 0x0F);
    EXPECT_EQ(sd_status_au_blocks(status), c.blocks);
}

INSTANTIATE_TEST_SUITE_P(codes, au_size, ::testing::ValuesIn(au_cases), harness::case_name());

}  // namespace
