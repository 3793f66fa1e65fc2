#include "link/spi.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/case_table.h"
#include "testing/recording_port.h"

using fake::read_of;
using fake::write_of;

namespace {

struct mirror_case {
    const char* name;
    std::uint8_t in, out;
};

const mirror_case mirror_cases[] = {
    {"0x01_is_0x80", 0x01, 0x80}, {"0x80_is_0x01", 0x80, 0x01}, {"0x95_is_0xA9", 0x95, 0xA9},
    {"0xFF_is_0xFF", 0xFF, 0xFF}, {"0x00_is_0x00", 0x00, 0x00}, {"0x40_is_0x02", 0x40, 0x02},
    {"0x0F_is_0xF0", 0x0F, 0xF0}, {"0xA5_is_0xA5", 0xA5, 0xA5}, {"0x12_is_0x48", 0x12, 0x48},
};

class bit_reversal : public ::testing::TestWithParam<mirror_case> {};

TEST_P(bit_reversal, mirrors_the_byte) {
    const mirror_case& c = GetParam();
    EXPECT_EQ(reverse_bits(c.in), c.out) << "reverse_bits(" << int(c.in) << ")";
}

INSTANTIATE_TEST_SUITE_P(bytes, bit_reversal, ::testing::ValuesIn(mirror_cases),
                         harness::case_name());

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

// The data-register writes of one exchanged byte, three per bit and one at the end.
struct byte_case {
    const char* name;
    std::uint8_t start;                      // data register before the exchange
    std::uint8_t out;                        // byte sent
    std::optional<std::uint8_t> card_sends;  // none: the line idles, status reads 0x00
    std::vector<std::uint8_t> writes;
    std::uint8_t received;
};

class spi_exchange_writes : public ::testing::TestWithParam<byte_case> {};

// Data out changes only while the clock is low, the status is sampled after each rising edge, the
// bits go out MSB first, data out is left high, and the upper bits of the register survive.
TEST_P(spi_exchange_writes, waveform_of_one_byte) {
    const byte_case& c = GetParam();
    fake::port().reset(c.start);
    if (c.card_sends) {
        fake::port().script_input_bytes({*c.card_sends});
    }
    std::vector<std::uint8_t> status(fake::port().status.begin(), fake::port().status.end());
    status.resize(8, fake::port().status_idle);

    const std::uint8_t rx = spi_exchange(c.out);

    EXPECT_EQ(fake::port().log, byte_log(c.start, c.writes, status));
    EXPECT_EQ(fake::port().log.size(), 58u);
    EXPECT_EQ(rx, c.received);

    std::uint8_t on_rising_edge = 0;
    for (std::size_t i = 2; i < c.writes.size(); i += 3) {
        on_rising_edge =
            static_cast<std::uint8_t>((on_rising_edge << 1) | ((c.writes[i] >> 2) & 1));
    }
    EXPECT_EQ(on_rising_edge, c.out) << "data out on the rising edges";
    EXPECT_EQ(fake::port().data, c.start | 0x06) << "clock and data out left high";
}

const byte_case byte_cases[] = {
    // 0xA5 = 1010 0101 on the wire. The register starts with the upper bits set and every output
    // low.
    {"a5_under_upper_bits",
     0xF0,
     0xA5,
     0x81,
     {
         0xF0, 0xF4, 0xF6,  // 1: clock low, data high, clock high
         0xF4, 0xF0, 0xF2,  // 0
         0xF0, 0xF4, 0xF6,  // 1
         0xF4, 0xF0, 0xF2,  // 0
         0xF0, 0xF0, 0xF2,  // 0
         0xF0, 0xF4, 0xF6,  // 1
         0xF4, 0xF0, 0xF2,  // 0
         0xF0, 0xF4, 0xF6,  // 1
         0xF6,              // data out left high
     },
     0x81},
    // CMD0's first byte: a single 1 in the second bit sent.
    {"byte_0x40_msb_first",
     0x00,
     0x40,
     std::nullopt,
     {
         0x00, 0x00, 0x02,  // 0
         0x00, 0x04, 0x06,  // 1
         0x04, 0x00, 0x02,  // 0
         0x00, 0x00, 0x02,  // 0
         0x00, 0x00, 0x02,  // 0
         0x00, 0x00, 0x02,  // 0
         0x00, 0x00, 0x02,  // 0
         0x00, 0x00, 0x02,  // 0
         0x06,              // data out left high
     },
     0xFF},
    // Data out stays low until the very last write.
    {"zero_still_ends_with_data_high",
     0x00,
     0x00,
     std::nullopt,
     {
         0x00, 0x00, 0x02,  // 0
         0x00, 0x00, 0x02,  // 0
         0x00, 0x00, 0x02,  // 0
         0x00, 0x00, 0x02,  // 0
         0x00, 0x00, 0x02,  // 0
         0x00, 0x00, 0x02,  // 0
         0x00, 0x00, 0x02,  // 0
         0x00, 0x00, 0x02,  // 0
         0x06,              // data out left high
     },
     0xFF},
};

INSTANTIATE_TEST_SUITE_P(bytes, spi_exchange_writes, ::testing::ValuesIn(byte_cases),
                         harness::case_name());

struct idle_case {
    const char* name;
    std::uint8_t status;
    std::uint8_t expected;
};

const idle_case idle_cases[] = {
    {"status_0x00_reads_ones", 0x00, 0xFF},
    {"status_0x7F_reads_ones", 0x7F, 0xFF},
    {"status_0x80_reads_zeros", 0x80, 0x00},
    {"status_0xFF_reads_zeros", 0xFF, 0x00},
};

class idle_line : public ::testing::TestWithParam<idle_case> {};

TEST_P(idle_line, levels_read_by_spi_exchange) {
    const idle_case& c = GetParam();
    fake::port().reset(0x00);
    fake::port().status_idle = c.status;
    EXPECT_EQ(spi_exchange(0x00), c.expected) << "status " << int(c.status);
    EXPECT_EQ(spi_exchange(0x5A), c.expected);
    EXPECT_TRUE(fake::port().data & 0x04) << "data out left high after 0x5A";
}

INSTANTIATE_TEST_SUITE_P(spi_exchange, idle_line, ::testing::ValuesIn(idle_cases),
                         harness::case_name());

}  // namespace
