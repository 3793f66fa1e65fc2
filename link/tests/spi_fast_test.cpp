#include "link/spi_fast.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/case_table.h"
#include "testing/recording_port.h"

using fake::read_of;
using fake::write_of;

namespace {

// The log of bytes exchanged from a data register that reads start: one read of it, then for
// every bit the clock-low write carrying the bit, the clock-high write and one status read.
std::vector<fake::access> transfer_log(std::uint8_t start, const std::vector<std::uint8_t>& out,
                                       const std::deque<std::uint8_t>& status) {
    std::vector<fake::access> log{read_of(0x378, start)};
    std::uint8_t reg = start;
    std::size_t s = 0;
    for (std::uint8_t byte : out) {
        for (int bit = 7; bit >= 0; --bit) {
            reg = static_cast<std::uint8_t>((reg & ~0x06) | (((byte >> bit) & 1) << 2));
            log.push_back(write_of(0x378, reg));
            reg = static_cast<std::uint8_t>(reg | 0x02);
            log.push_back(write_of(0x378, reg));
            log.push_back(read_of(0x379, s < status.size() ? status[s++] : 0x00));
        }
    }
    return log;
}

struct bit_case {
    const char* name;
    std::uint8_t start, out, expected;
    std::vector<int> levels;
};

const bit_case bit_cases[] = {
    {"upper_bits_set_0xA5_out", 0xF0, 0xA5, 0x81, {1, 0, 0, 0, 0, 0, 0, 1}},
    {"cs_low_0x40_out", 0x0A, 0x40, 0x7E, {0, 1, 1, 1, 1, 1, 1, 0}},
    {"all_ones", 0xFF, 0xFF, 0xFF, {1, 1, 1, 1, 1, 1, 1, 1}},
    {"all_zeros", 0x00, 0x00, 0x00, {0, 0, 0, 0, 0, 0, 0, 0}},
};

class fast_exchange_byte : public ::testing::TestWithParam<bit_case> {};

// The other data bits (chip select low here, the upper bits set) are kept as first read, data out
// changes only in the clock-low write, and DO is sampled after each rising edge.
TEST_P(fast_exchange_byte, three_accesses_a_bit_from_one_read) {
    const bit_case& c = GetParam();
    fake::port().reset(c.start);
    for (int level : c.levels) {
        fake::port().script_input_levels({level});
    }
    const std::deque<std::uint8_t> status(fake::port().status);

    fast_lines lines = fast_begin();
    const std::uint8_t rx = fast_exchange(&lines, c.out);

    EXPECT_EQ(rx, c.expected) << "out " << int(c.out);
    EXPECT_EQ(fake::port().log, transfer_log(c.start, {c.out}, status)) << "out " << int(c.out);
    EXPECT_EQ(fake::port().log.size(), 25u);
    EXPECT_EQ(lines.data, fake::port().data);
}

INSTANTIATE_TEST_SUITE_P(fast_exchange, fast_exchange_byte, ::testing::ValuesIn(bit_cases),
                         harness::case_name());

TEST(fast_exchange, a_buffer_is_one_transfer_of_24_accesses_a_byte) {
    fake::port().reset(0x08);
    const std::vector<std::uint8_t> card = {0x12, 0x00, 0xFE, 0x81, 0x7F};
    fake::port().script_input_bytes(card);
    const std::deque<std::uint8_t> status(fake::port().status);

    fast_lines lines = fast_begin();
    std::uint8_t got[5] = {};
    fast_receive(&lines, got, 5);

    EXPECT_EQ(std::vector<std::uint8_t>(got, got + 5), card);
    EXPECT_EQ(fake::port().log, transfer_log(0x08, std::vector<std::uint8_t>(5, 0xFF), status));
    EXPECT_EQ(fake::port().log.size(), 1u + 5 * 24);
}

TEST(fast_exchange, send_drives_each_byte_msb_first) {
    fake::port().reset(0x01);
    const std::vector<std::uint8_t> frame = {0x51, 0x00, 0x00, 0x02, 0x00, 0x55};
    fast_lines lines = fast_begin();
    fast_send(&lines, frame.data(), 6);
    EXPECT_EQ(fake::port().log, transfer_log(0x01, frame, {}));
}

TEST(fast_exchange, chip_select_is_one_write_from_the_copy) {
    fake::port().reset(0xF7);
    fast_lines lines = fast_begin();
    fast_select(&lines, 0);
    fast_select(&lines, 0x100);  // only the low 8 bits count: low
    fast_select(&lines, 1);
    EXPECT_EQ(fake::port().log,
              (std::vector<fake::access>{read_of(0x378, 0xF7), write_of(0x378, 0xF6),
                                         write_of(0x378, 0xF6), write_of(0x378, 0xF7)}));
}

}  // namespace
