// The cache between the volume layer and the card: each block asked of the device once while it
// is kept, missing blocks asked as runs, failures zeroed and asked again later.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "testing/case_table.h"
#include "volume/block_cache.h"
#include "volume/tests/logged_device.h"

namespace {

using mmcvol::BLOCK_BYTES;
using mmcvol::block_cache;
using mmcvol::block_failure;

std::uint64_t number_in(const std::vector<std::uint8_t>& buffer, std::size_t block) {
    std::uint64_t number = 0;
    for (int i = 7; i >= 0; --i) {
        number = number << 8 | buffer[block * BLOCK_BYTES + i];
    }
    return number;
}

struct cache_test : ::testing::Test {
    std::shared_ptr<voltest::device_log> log = std::make_shared<voltest::device_log>();
    block_cache cache{voltest::logged(voltest::numbered_blocks(1000), log), 16};

    std::vector<block_failure> read(std::uint64_t first, std::uint64_t count, bool keep = true) {
        buffer.assign(count * BLOCK_BYTES, 0xAA);
        return cache.read(first, count, buffer.data(), keep);
    }
    std::vector<std::uint8_t> buffer;
};

TEST_F(cache_test, kept_blocks_come_from_memory_and_the_rest_as_one_run) {
    EXPECT_TRUE(read(10, 4).empty());
    ASSERT_EQ(log->calls.size(), 1u);
    log->clear();
    // 8 to 15: 8 and 9 are new, 10 to 13 kept, 14 and 15 new.
    EXPECT_TRUE(read(8, 8).empty());
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(number_in(buffer, i), 8 + i);
    }
    ASSERT_EQ(log->calls.size(), 2u);
    EXPECT_EQ(log->calls[0].first, 8u);
    EXPECT_EQ(log->calls[0].count, 2u);
    EXPECT_EQ(log->calls[1].first, 14u);
    EXPECT_EQ(log->calls[1].count, 2u);
    EXPECT_EQ(cache.counts().calls, 3u);
    EXPECT_EQ(cache.counts().blocks, 8u);
}

TEST_F(cache_test, a_long_read_is_split_into_runs_of_the_longest_length) {
    block_cache wide(voltest::logged(voltest::numbered_blocks(1000), log), 0);
    buffer.resize(300 * BLOCK_BYTES);
    EXPECT_TRUE(wide.read(0, 300, buffer.data()).empty());
    ASSERT_EQ(log->calls.size(), 3u);
    EXPECT_EQ(log->calls[0].count, mmcvol::MAX_RUN_BLOCKS);
    EXPECT_EQ(log->calls[1].first, mmcvol::MAX_RUN_BLOCKS);
    EXPECT_EQ(log->calls[2].count, 300 - 2 * mmcvol::MAX_RUN_BLOCKS);
    EXPECT_EQ(number_in(buffer, 299), 299u);
    // Without room nothing is kept: the same blocks are asked again.
    EXPECT_TRUE(wide.read(0, 1, buffer.data()).empty());
    EXPECT_EQ(log->calls.size(), 4u);
}

TEST_F(cache_test, the_least_recently_used_block_goes_first_when_full) {
    EXPECT_TRUE(read(0, 16).empty());
    EXPECT_TRUE(read(0, 1).empty());    // block 0 used again
    EXPECT_TRUE(read(100, 1).empty());  // pushes out block 1, the oldest
    log->clear();
    EXPECT_TRUE(read(0, 1).empty());
    EXPECT_TRUE(log->calls.empty());
    EXPECT_TRUE(read(1, 1).empty());
    ASSERT_EQ(log->calls.size(), 1u);
    EXPECT_EQ(log->calls[0].first, 1u);
    EXPECT_LE(cache.kept(), 16u);
}

TEST_F(cache_test, blocks_read_without_keeping_are_served_but_not_kept) {
    EXPECT_TRUE(read(5, 1).empty());
    EXPECT_TRUE(read(4, 3, false).empty());
    EXPECT_EQ(number_in(buffer, 1), 5u);
    EXPECT_EQ(cache.kept(), 1u);
    log->clear();
    EXPECT_TRUE(read(5, 1).empty());
    EXPECT_TRUE(log->calls.empty());
}

TEST_F(cache_test, failed_blocks_are_zeros_reported_and_asked_again) {
    log->failing = {21, 23};
    const std::vector<block_failure> failures = read(20, 5);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].block, 21u);
    EXPECT_EQ(failures[1].block, 23u);
    EXPECT_NE(failures[0].reason.find("test fault at block 21"), std::string::npos);
    for (std::size_t at = 0; at < BLOCK_BYTES; ++at) {
        EXPECT_EQ(buffer[1 * BLOCK_BYTES + at], 0) << at;
    }
    EXPECT_EQ(number_in(buffer, 2), 22u);
    log->failing.clear();
    log->clear();
    EXPECT_TRUE(read(20, 5).empty());
    ASSERT_EQ(log->calls.size(), 2u);  // 21 and 23 alone: the others were kept
    EXPECT_EQ(number_in(buffer, 1), 21u);
}

TEST_F(cache_test, blocks_past_the_device_end_fail_without_asking_it) {
    const std::vector<block_failure> failures = read(998, 4);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].block, 1000u);
    EXPECT_NE(failures[0].reason.find("beyond the end of the card (1000 blocks)"),
              std::string::npos);
    ASSERT_EQ(log->calls.size(), 1u);
    EXPECT_EQ(log->calls[0].count, 2u);
    EXPECT_EQ(number_in(buffer, 1), 999u);
}

TEST_F(cache_test, forget_drops_everything_kept) {
    EXPECT_TRUE(read(0, 4).empty());
    cache.forget();
    EXPECT_EQ(cache.kept(), 0u);
    log->clear();
    EXPECT_TRUE(read(0, 4).empty());
    EXPECT_EQ(log->calls.size(), 1u);
}

struct each_case {
    const char* name;
    bool stream;  // the device gives its runs a block at a time
};

class read_each : public cache_test, public ::testing::WithParamInterface<each_case> {};

// Blocks taken one at a time, as the folder walk takes them: a block that failed is given with
// its failure and never kept, so that the next read asks the device for it again instead of
// serving what the failed read left as good; the blocks read well are kept.
TEST_P(read_each, a_failed_block_is_reported_and_asked_again) {
    block_cache each(voltest::logged(voltest::numbered_blocks(1000), log), 16);
    mmcvol::block_device plain = voltest::logged(voltest::numbered_blocks(1000), log);
    plain.stream = nullptr;
    block_cache runs(plain, 16);
    block_cache& c = GetParam().stream ? each : runs;
    log->failing = {22};
    std::vector<std::string> taken;
    const auto take = [&](std::uint64_t block, const std::uint8_t* bytes,
                          const block_failure* failed) {
        std::uint64_t number = 0;
        std::memcpy(&number, bytes, sizeof number);
        taken.push_back(std::to_string(block) + " " +
                        (failed != nullptr ? std::string("failed") : std::to_string(number)));
        return true;
    };
    c.read_each(20, 5, take);
    EXPECT_EQ(taken, (std::vector<std::string>{"20 20", "21 21", "22 failed", "23 23", "24 24"}));
    log->failing.clear();
    log->clear();
    taken.clear();
    c.read_each(20, 5, take);
    EXPECT_EQ(taken, (std::vector<std::string>{"20 20", "21 21", "22 22", "23 23", "24 24"}));
    EXPECT_EQ(log->reads, (std::map<std::uint64_t, int>{{22, 1}}));
}

const each_case each_cases[] = {
    {"streamed", true},
    {"in_runs", false},
};

INSTANTIATE_TEST_SUITE_P(cache, read_each, ::testing::ValuesIn(each_cases), harness::case_name());

// A reader that reports blocks outside the run, twice, or out of order is taken at its word
// only for the blocks it was asked.
TEST(cache, a_reader_report_outside_its_run_is_ignored) {
    mmcvol::block_device device = voltest::numbered_blocks(100);
    const mmcvol::read_function inner = device.read;
    device.read = [inner](std::uint64_t first, std::uint32_t count, std::uint8_t* into) {
        std::vector<block_failure> failures = inner(first, count, into);
        failures.push_back({first + count + 5, "outside"});
        failures.push_back({first + 1, "second"});
        failures.push_back({first + 1, "second again"});
        failures.push_back({first, "first"});
        return failures;
    };
    block_cache cache(device);
    std::vector<std::uint8_t> buffer(4 * BLOCK_BYTES);
    const std::vector<block_failure> failures = cache.read(10, 4, buffer.data());
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].block, 10u);
    EXPECT_EQ(failures[1].block, 11u);
}

}  // namespace
