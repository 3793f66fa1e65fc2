#include "link/spi.h"

#include <gtest/gtest.h>

#include "testing/recording_port.h"

using fake::read_of;
using fake::write_of;

namespace {

TEST(reverse_bits, mirrors_the_byte) {
    const struct {
        std::uint8_t in, out;
    } cases[] = {{0x01, 0x80}, {0x80, 0x01}, {0x95, 0xA9}, {0xFF, 0xFF}, {0x00, 0x00},
                 {0x40, 0x02}, {0x0F, 0xF0}, {0xA5, 0xA5}, {0x12, 0x48}};
    for (const auto& c : cases) {
        EXPECT_EQ(reverse_bits(c.in), c.out) << "reverse_bits(" << int(c.in) << ")";
    }
}

// Expands the data-register writes of one byte into the full access log: every write is preceded
// by a read that returns the register as it stands, and every third write (clock high) is followed
// by one status read.
std::vector<fake::access> byte_log(std::uint8_t start, const std::vector<std::uint8_t>& writes,
                                   const std::vector<std::uint8_t>& status) {
    std::vector<fake::access> log;
    std::uint8_t reg = start;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        log.push_back(read_of(0x378, reg));
        log.push_back(write_of(0x378, writes[i]));
        reg = writes[i];
        if (i % 3 == 2 && i / 3 < status.size()) {
            log.push_back(read_of(0x379, status[i / 3]));
        }
    }
    return log;
}

// 0xA5 = 1010 0101 on the wire, MSB first. The data register starts with the upper bits set and
// every output low: the upper bits must survive, data out changes only while the clock is low, and
// the status is sampled after each rising edge.
TEST(spi_exchange, waveform_of_one_byte) {
    fake::port().reset(0xF0);
    fake::port().script_input_levels({1, 0, 0, 0, 0, 0, 0, 1});
    const std::deque<std::uint8_t> status(fake::port().status);

    const std::uint8_t rx = spi_exchange(0xA5);

    const std::vector<std::uint8_t> writes = {
        0xF0, 0xF4, 0xF6,  // 1: clock low, data high, clock high
        0xF4, 0xF0, 0xF2,  // 0
        0xF0, 0xF4, 0xF6,  // 1
        0xF4, 0xF0, 0xF2,  // 0
        0xF0, 0xF0, 0xF2,  // 0
        0xF0, 0xF4, 0xF6,  // 1
        0xF4, 0xF0, 0xF2,  // 0
        0xF0, 0xF4, 0xF6,  // 1
        0xF6,              // data out left high
    };
    EXPECT_EQ(fake::port().log,
              byte_log(0xF0, writes, std::vector<std::uint8_t>(status.begin(), status.end())));
    EXPECT_EQ(fake::port().log.size(), 58u);
    EXPECT_EQ(rx, 0x81);
}

TEST(spi_exchange, drives_0x40_msb_first_and_leaves_data_high) {
    fake::port().reset(0x00);
    spi_exchange(0x40);
    std::vector<int> on_rising_edge;
    for (const fake::access& a : fake::port().writes()) {
        if (a.port == 0x378 && (a.value & 0x02) && on_rising_edge.size() < 8) {
            on_rising_edge.push_back((a.value >> 2) & 1);
        }
    }
    // Clock-high writes come in the order of the bits; the last write is data out high.
    EXPECT_EQ(on_rising_edge, (std::vector<int>{0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(fake::port().data & 0x06, 0x06);
}

TEST(spi_exchange, idle_line_levels) {
    const struct {
        std::uint8_t status;
        std::uint8_t expected;
    } cases[] = {{0x00, 0xFF}, {0x7F, 0xFF}, {0x80, 0x00}, {0xFF, 0x00}};
    for (const auto& c : cases) {
        fake::port().reset(0x00);
        fake::port().status_idle = c.status;
        EXPECT_EQ(spi_exchange(0x00), c.expected) << "status " << int(c.status);
        EXPECT_EQ(spi_exchange(0x5A), c.expected);
        EXPECT_TRUE(fake::port().data & 0x04) << "data out left high after 0x5A";
    }
}

TEST(spi_exchange, zero_still_ends_with_data_high) {
    fake::port().reset(0x00);
    spi_exchange(0x00);
    const std::vector<fake::access> w = fake::port().writes();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), write_of(0x378, 0x06));
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
        EXPECT_EQ(w[i].value & 0x04, 0) << "data went high before the end, write " << i;
    }
}

}  // namespace
