// Writes on every kind of simulated card, each block read back with its CRC16 checked.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "card/identify.h"
#include "card/reads.h"
#include "card/writes.h"
#include "testing/case_table.h"
#include "testing/sim_fixture.h"

namespace {

using harness::sim_card_test;

struct kind_case {
    const char* name;
    mmcsim::card_kind kind;
};

const kind_case kind_cases[] = {
    {"mmc", mmcsim::card_kind::mmc},
    {"sd1", mmcsim::card_kind::sd1},
    {"sd2", mmcsim::card_kind::sd2},
    {"sdhc", mmcsim::card_kind::sdhc},
};

class writes_on_kind : public sim_card_test, public ::testing::WithParamInterface<kind_case> {
  protected:
    // An identified card of the row's kind, busy a few bytes after each block, CRC checking on.
    card_info identified() {
        mmcsim::card_options options;
        options.kind = GetParam().kind;
        options.write_busy_bytes = 5;
        insert(options);
        card_info info{};
        EXPECT_TRUE(card_ok(card_identify(&info).result));
        card_bus bus = line_bus();
        EXPECT_EQ(set_crc_checking(bus, true).status, card_status::ok);
        return info;
    }

    // A block no block of the card's pattern equals: each byte names the block and its offset.
    static std::vector<std::uint8_t> written(std::uint64_t block) {
        std::vector<std::uint8_t> data(BLOCK_BYTES);
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<std::uint8_t>(0xA5 ^ (block * 7) ^ (i * 13) ^ (i >> 8));
        }
        return data;
    }

    void expect_reads_back(const card_info& info, std::uint64_t block) {
        card_bus bus = fast_bus();
        std::uint8_t buffer[BLOCK_BYTES];
        ASSERT_EQ(read_single_block(bus, info.block_addressing, block, buffer).status,
                  card_status::ok)
            << "block " << block;
        EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + BLOCK_BYTES), written(block))
            << "block " << block;
    }
};

// A run of blocks on the fast bus, then one block on its own, each read back; the blocks around
// them keep the card's own content. An SD card counts the run's blocks.
TEST_P(writes_on_kind, a_run_and_a_block_read_back_equal) {
    const card_info info = identified();
    card_bus bus = fast_bus();
    ASSERT_EQ(write_run_begin(bus, info, 10, 3).status, card_status::ok);
    for (std::uint64_t block = 10; block < 13; ++block) {
        const std::vector<std::uint8_t> data = written(block);
        const card_result next = write_run_next(bus, data.data());
        EXPECT_EQ(next.status, card_status::ok) << "block " << block;
        EXPECT_EQ(next.token & DATA_RESPONSE_MASK, DATA_ACCEPTED);
        EXPECT_GT(next.detail, 0u) << "the card's busy time was seen";
    }
    EXPECT_EQ(write_run_end(bus).status, card_status::ok);
    if (info.type != card_type::mmc) {
        std::uint32_t count = 0;
        ASSERT_EQ(written_block_count(bus, &count).status, card_status::ok);
        EXPECT_EQ(count, 3u);
    }
    const std::vector<std::uint8_t> single = written(20);
    card_bus line = line_bus();
    EXPECT_EQ(write_single_block(line, info.block_addressing, 20, single.data()).status,
              card_status::ok);

    for (const std::uint64_t block : {10, 11, 12, 20}) {
        expect_reads_back(info, block);
    }
    std::uint8_t buffer[BLOCK_BYTES];
    for (const std::uint64_t block : {9, 13, 19, 21}) {
        ASSERT_EQ(read_single_block(bus, info.block_addressing, block, buffer).status,
                  card_status::ok);
        EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + BLOCK_BYTES),
                  this->block(static_cast<std::uint32_t>(block)))
            << "block " << block << " was not to be written";
    }
    std::uint16_t r2 = 0xFFFF;
    EXPECT_EQ(send_status(bus, &r2).status, card_status::ok);
    EXPECT_EQ(r2, 0x0000);
}

INSTANTIATE_TEST_SUITE_P(writes_sim, writes_on_kind, ::testing::ValuesIn(kind_cases),
                         harness::case_name());

}  // namespace
