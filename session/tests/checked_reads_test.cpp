#include "session/checked_reads.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/case_table.h"

namespace {

using session::tried_block;

// The outcomes the stand-in reader gives, one per read, and what it was asked.
std::vector<card_status> outcomes;
std::vector<std::uint64_t> asked;

card_result scripted_read(std::uint8_t* buffer, std::uint64_t block, bool) {
    asked.push_back(block);
    const card_status status =
        asked.size() <= outcomes.size() ? outcomes[asked.size() - 1] : card_status::ok;
    // A failed read leaves whatever came over the wire; a good one the block's bytes.
    std::memset(buffer, status == card_status::ok ? 0x5A : 0xEE, 512);
    card_result result{};
    result.status = status;
    result.token = 0x08;
    return result;
}

using s = card_status;

struct retry_case {
    const char* name;
    int tries_made;
    std::vector<card_status> script;
    bool good;
    int tries;
    card_status last;
};

const retry_case retry_cases[] = {
    {"good_at_once", 0, {}, true, 1, s::ok},
    {"good_at_the_second_try", 0, {s::crc_mismatch}, true, 2, s::ok},
    {"good_at_the_fourth_try",
     0,
     {s::no_response, s::error_token, s::token_timeout},
     true,
     4,
     s::ok},
    {"four_bad_reads_give_up",
     0,
     {s::crc_mismatch, s::crc_mismatch, s::crc_mismatch, s::crc_mismatch},
     false,
     4,
     s::crc_mismatch},
    {"no_fifth_try",
     0,
     {s::r1_error, s::crc_mismatch, s::no_response, s::error_token, s::ok},
     false,
     4,
     s::error_token},
    // One try already spent in a multiple-block read: three left.
    {"one_spent_good_at_the_last_try", 1, {s::crc_mismatch, s::crc_mismatch}, true, 4, s::ok},
    {"one_spent_three_bad_reads_give_up",
     1,
     {s::crc_mismatch, s::crc_mismatch, s::crc_mismatch, s::ok},
     false,
     4,
     s::crc_mismatch},
};

class read_with_retries_outcome : public ::testing::TestWithParam<retry_case> {};

TEST_P(read_with_retries_outcome, tries_until_a_good_read_and_at_most_four_times) {
    const retry_case& c = GetParam();
    outcomes = c.script;
    asked.clear();
    std::uint8_t buffer[512];
    const tried_block got =
        session::read_with_retries(scripted_read, buffer, 77, true, c.tries_made);
    EXPECT_EQ(got.good, c.good);
    EXPECT_EQ(got.tries, c.tries);
    EXPECT_EQ(got.last.status, c.last);
    EXPECT_EQ(asked,
              std::vector<std::uint64_t>(static_cast<std::size_t>(c.tries - c.tries_made), 77));
    // Good: the bytes of the good read; given up: zeros, nothing of the failed reads.
    const std::uint8_t expected = c.good ? 0x5A : 0x00;
    for (int i = 0; i < 512; ++i) {
        ASSERT_EQ(buffer[i], expected) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(read_with_retries, read_with_retries_outcome,
                         ::testing::ValuesIn(retry_cases), harness::case_name());

}  // namespace
