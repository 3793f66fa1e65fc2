// Checked block reads on the fast exchange against the simulated card.
#include "card/reads.h"

#include <gtest/gtest.h>

#include <vector>

#include "card/identify.h"
#include "card/init.h"
#include "testing/case_table.h"
#include "testing/sim_fixture.h"

namespace {

using fast_read = harness::sim_card_test;

card_result fast_read_block(std::uint8_t* buffer, std::uint64_t block, bool block_addressing) {
    card_bus bus = fast_bus();
    return read_single_block(bus, block_addressing, block, buffer);
}

bool fast_set_crc_checking(bool on, std::uint8_t* r1) {
    card_bus bus = fast_bus();
    const card_result got = set_crc_checking(bus, on);
    *r1 = got.r1;
    return card_ok(got);
}

// What came with a failure: the error token, or the R1 of a refused command.
std::uint8_t detail_of(const card_result& got) {
    if (got.status == card_status::error_token) {
        return got.token;
    }
    return got.status == card_status::r1_error ? got.r1 : 0;
}

void ready_card() {
    ASSERT_TRUE(card_init(nullptr, nullptr).ready);
}

TEST_F(fast_read, block_arrives_whole_with_its_crc_checked) {
    insert();
    ready_card();
    for (std::uint32_t n : {0u, 1u, 37u, harness::SIM_BLOCKS - 1}) {
        std::uint8_t buffer[512];
        const std::size_t from = trace.size();
        const card_result got = fast_read_block(buffer, n, false);
        EXPECT_EQ(got.status, card_status::ok) << "block " << n;
        EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 512), block(n)) << "block " << n;
        // Byte address on a byte-addressed card, the frame's CRC7 computed.
        ASSERT_FALSE(commands(from).empty());
        char expected[40];
        std::snprintf(expected, sizeof expected, "CMD17 0x%08X -> 0x00", n * 512);
        EXPECT_EQ(commands(from).front(), expected);
    }
}

struct failure_case {
    const char* name;
    mmcsim::block_fault fault;
    card_status status;
    std::uint8_t detail;
};

const failure_case failure_cases[] = {
    {"bad_crc", mmcsim::block_fault::bad_crc, card_status::crc_mismatch, 0},
    {"error_token", mmcsim::block_fault::error_token, card_status::error_token, 0x08},
    {"r1_error", mmcsim::block_fault::r1_error, card_status::r1_error, 0x20},
    {"no_token", mmcsim::block_fault::no_token, card_status::token_timeout, 0},
};

class fast_read_failure : public harness::sim_card_test,
                          public ::testing::WithParamInterface<failure_case> {};

TEST_P(fast_read_failure, has_its_reason) {
    const failure_case& c = GetParam();
    mmcsim::card_options options;
    options.fault_block = 5;
    options.fault = c.fault;
    insert(options);
    ready_card();
    std::uint8_t buffer[512];
    const card_result got = fast_read_block(buffer, 5, false);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(detail_of(got), c.detail);
    // The card is left deselected and ready: the next block reads.
    EXPECT_EQ(fast_read_block(buffer, 6, false).status, card_status::ok);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 512), block(6));
}

INSTANTIATE_TEST_SUITE_P(fast_read, fast_read_failure, ::testing::ValuesIn(failure_cases),
                         harness::case_name());

TEST_F(fast_read, a_pulled_card_gives_no_answer) {
    mmcsim::card_options options;
    options.pull_after_blocks = 1;
    insert(options);
    ready_card();
    std::uint8_t buffer[512];
    fast_read_block(buffer, 0, false);
    EXPECT_EQ(fast_read_block(buffer, 1, false).status, card_status::no_response);
}

}  // namespace

namespace {

using checked_read = harness::sim_card_test;

// Two faults a checksum catches: a bit flipped on the way (the CRC16 of the true data), and a card
// that sends no real CRC16 while checking is off. Checking on, a retry mends the first and the
// second does not arise.
TEST_F(checked_read, crc_checking_catches_what_the_data_alone_hides) {
    mmcsim::card_options options;
    options.kind = mmcsim::card_kind::sd2;
    options.flip_block = 9;
    options.flip_reads = 1;
    options.zero_crc_when_off = true;
    insert(options);
    card_info info{};
    ASSERT_TRUE(card_ok(card_identify(&info).result));
    std::uint8_t buffer[512];

    EXPECT_EQ(fast_read_block(buffer, 3, info.block_addressing).status, card_status::crc_mismatch)
        << "checking off: the card's zero CRC16 must not pass";

    std::uint8_t r1 = 0xFF;
    ASSERT_TRUE(fast_set_crc_checking(true, &r1)) << int(r1);
    EXPECT_EQ(fast_read_block(buffer, 3, info.block_addressing).status, card_status::ok);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 512), block(3));

    EXPECT_EQ(fast_read_block(buffer, 9, info.block_addressing).status, card_status::crc_mismatch);
    EXPECT_EQ(fast_read_block(buffer, 9, info.block_addressing).status, card_status::ok);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 512), block(9));

    ASSERT_TRUE(fast_set_crc_checking(false, &r1)) << int(r1);
}

}  // namespace
