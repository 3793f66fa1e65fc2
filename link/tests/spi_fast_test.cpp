#include "link/spi_fast.h"

#include <gtest/gtest.h>

#include <vector>

#include "link/lines.h"
#include "link/wiring.h"
#include "testing/fake_wire.h"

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

struct write_case {
    const char* name;
    std::uint8_t start;  // the data register when the transfer begins
    std::vector<std::uint8_t> out;
};

const write_case write_cases[] = {
    {"cs_low_block_token_and_data", 0x00, {0xFC, 0xA5, 0x5A, 0x01, 0x80}},
    {"upper_bits_set_cs_high", 0xF9, {0xFE, 0x00, 0xFF, 0x3C}},
    {"stop_token_clock_low_at_start", 0x04, {0xFD}},
};

class fast_write_bytes : public ::testing::TestWithParam<write_case> {};

// Two writes a bit and no read: the first drops the clock with the new data bit, the second raises
// the clock with data out unchanged, so DI is stable across the edge the card samples it on. The
// bits go out most significant first, the other data bits stay as read, and the clock is left high
// as SPI mode 3 idles.
TEST_P(fast_write_bytes, two_writes_a_bit_data_stable_across_the_rising_edge) {
    const write_case& c = GetParam();
    fake::port().reset(c.start);
    fast_lines lines = fast_begin();
    fast_write(&lines, c.out.data(), static_cast<std::uint32_t>(c.out.size()));

    const std::vector<fake::access>& log = fake::port().log;
    ASSERT_EQ(log.size(), 1 + c.out.size() * FAST_WRITE_ACCESSES);
    EXPECT_EQ(log[0], read_of(0x378, c.start));
    std::vector<std::uint8_t> sent;
    std::uint8_t byte = 0;
    for (std::size_t i = 1; i < log.size(); i += 2) {
        const fake::access& low = log[i];
        const fake::access& high = log[i + 1];
        ASSERT_TRUE(low.write && low.port == 0x378) << "access " << i;
        ASSERT_TRUE(high.write && high.port == 0x378) << "access " << i + 1;
        EXPECT_EQ(low.value & 0x02, 0) << "clock low in the first write of bit " << i / 2;
        EXPECT_EQ(high.value, low.value | 0x02) << "only the clock rises in bit " << i / 2;
        EXPECT_EQ(low.value & ~0x06, c.start & ~0x06) << "other lines kept in bit " << i / 2;
        byte = static_cast<std::uint8_t>((byte << 1) | ((high.value >> 2) & 1));
        if ((i / 2) % 8 == 7) {
            sent.push_back(byte);
        }
    }
    EXPECT_EQ(sent, c.out);
    EXPECT_EQ(fake::port().data & 0x02, 0x02) << "clock left high";
    EXPECT_EQ(lines.data, fake::port().data);
}

INSTANTIATE_TEST_SUITE_P(fast_write, fast_write_bytes, ::testing::ValuesIn(write_cases),
                         harness::case_name());

// After a write-only stretch the copy still drives the lines: an exchange that follows starts from
// the register as the last write left it, and the card sees every byte in order.
TEST(fast_write, an_exchange_after_it_continues_from_the_copy) {
    fake::port().reset(0x00);
    fast_lines lines = fast_begin();
    const std::uint8_t block[] = {0xFC, 0x12, 0x34};
    fast_write(&lines, block, 3);
    fake::port().script_input_bytes({0xE5});
    EXPECT_EQ(fast_exchange(&lines, 0xFF), 0xE5);
    fast_select(&lines, 1);
    EXPECT_EQ(fake::wire_text(fake::decode_wire(fake::port().log, 0x00)), "FC 12 34 FF>E5 CS1");
}

struct row_case {
    const char* name;  // a row of the wiring table
};

class fast_exchange_wired : public ::testing::TestWithParam<row_case> {};

// On every wiring a byte is the same 24 accesses: the clock-low write with the new bit on the row's
// MOSI, the clock-high write, one status read whose MISO bit (inverted on BUSY) is the card's;
// every other data bit stays as first read, chip select and the cable's own bits among them.
TEST_P(fast_exchange_wired, moves_only_its_clock_and_data_bits) {
    const wiring& row = *find_wiring(GetParam().name);
    set_wiring(row);
    // Chip select high on every row, and other bits of both levels.
    constexpr std::uint8_t start = 0xB7, out = 0xA6, card = 0x3C;
    fake::port().reset(start);
    for (int bit = 7; bit >= 0; --bit) {
        const bool high = (card >> bit) & 1;
        // The other status bits say the opposite, so that one read from the wrong bit shows.
        const auto others = static_cast<std::uint8_t>(~row.miso & (high ? 0x00 : 0xF8));
        const bool set = high != row.miso_inverted;
        fake::port().status.push_back(static_cast<std::uint8_t>(others | (set ? row.miso : 0)));
    }
    fast_lines lines = fast_begin();
    const std::uint8_t rx = fast_exchange(&lines, out);
    set_wiring(DEFAULT_WIRING);

    std::vector<fake::access> expected{read_of(0x378, start)};
    std::uint8_t reg = start;
    std::size_t s = 0;
    for (int bit = 7; bit >= 0; --bit) {
        reg = static_cast<std::uint8_t>((reg & ~(row.sck | row.mosi)) |
                                        (((out >> bit) & 1) != 0 ? row.mosi : 0));
        expected.push_back(write_of(0x378, reg));
        reg = static_cast<std::uint8_t>(reg | row.sck);
        expected.push_back(write_of(0x378, reg));
        expected.push_back(read_of(0x379, fake::port().log.at(3 * s + 3).value));
        ++s;
    }
    EXPECT_EQ(rx, card);
    EXPECT_EQ(fake::port().log, expected);
    EXPECT_EQ(fake::port().log.size(), 1u + FAST_EXCHANGE_ACCESSES);
    const auto lines_mask = static_cast<std::uint8_t>(row.sck | row.mosi);
    EXPECT_EQ(fake::port().data & ~lines_mask & 0xFF, start & ~lines_mask & 0xFF);
}

const row_case row_cases[] = {{"default"}, {"dlc5"},   {"byteblastermv"}, {"stk200"},
                              {"wiggler"}, {"spi_tt"}, {"rayer"}};

INSTANTIATE_TEST_SUITE_P(fast_exchange, fast_exchange_wired, ::testing::ValuesIn(row_cases),
                         harness::case_name());

}  // namespace
