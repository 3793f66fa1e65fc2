// Card answers no real card gives, scripted on the recording port.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "card/protocol.h"
#include "card/reads.h"
#include "testing/card_script.h"
#include "testing/case_table.h"
#include "testing/recording_port.h"

namespace {

using fake::filler;
using fake::operator+;
using fake::wire;

// Everything before 0xFE is skipped: idle bytes, zeros, a data error token.
TEST(read_block_scripted, skips_every_byte_before_the_start_token) {
    std::vector<std::uint8_t> data(16);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(0xF0 - i);
    }
    fake::port().reset(0x01);
    fake::port().script_input_bytes(filler(6) + std::vector<std::uint8_t>{0x00} + filler(7) +
                                    std::vector<std::uint8_t>{0x00, 0xFF, 0x00, 0x08, 0xFF, 0xFE} +
                                    data + std::vector<std::uint8_t>{0x12, 0x34});
    std::uint8_t buffer[16] = {};
    ASSERT_TRUE(read_block(buffer, 0x1000, 16));
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 16), data);
    const std::string w = wire(0x01);
    EXPECT_EQ(w.substr(0, w.find(" FF>F0")),
              "CS0 50 00 00 00 10 FF FF>00 FF 51 00 00 10 00 FF FF>00 FF FF>00 FF>08 FF FF>FE");
    EXPECT_EQ(w.substr(w.size() - 18), "FF>12 FF>34 CS1 FF");
}

// What the card sends through a read of block 0: SET_BLOCKLEN and READ_SINGLE_BLOCK answered at the
// first poll, the start token at once, then data and CRC all 0xFF.
std::vector<std::uint8_t> whole_read_sends() {
    return filler(6) + std::vector<std::uint8_t>{0x00} + filler(7) +
           std::vector<std::uint8_t>{0x00, 0xFE} + filler(514);
}

struct port_failure_case {
    const char* name;
    std::size_t (*fail_from)(std::size_t whole);  // of the accesses of a read that went well
    bool expected;
};

const port_failure_case port_failure_cases[] = {
    {"port_fails_in_the_data", [](std::size_t whole) { return whole * 2 / 3; }, false},
    {"port_fails_at_the_last_access", [](std::size_t whole) { return whole - 1; }, false},
    {"port_fails_before_the_read", [](std::size_t) -> std::size_t { return 0; }, true},
    {"port_never_fails", [](std::size_t) -> std::size_t { return SIZE_MAX; }, true},
};

class read_block_port_failure : public ::testing::TestWithParam<port_failure_case> {};

// A port access that fails during the read (the adapter gone, a device error) leaves bytes in the
// buffer that the card never sent: the read fails, however whole it looked. Failures before the
// read do not count against it.
TEST_P(read_block_port_failure, fails_when_the_port_failed_during_the_read) {
    const port_failure_case& c = GetParam();
    // The accesses of a whole read, from one that goes well.
    fake::port().reset(0x01);
    fake::port().script_input_bytes(whole_read_sends());
    std::uint8_t buffer[BLOCK_BYTES] = {};
    ASSERT_TRUE(read_block(buffer, 0, BLOCK_BYTES));
    const std::size_t whole = fake::port().log.size();

    fake::port().reset(0x01);
    const std::size_t fail_from = c.fail_from(whole);
    if (fail_from == 0) {
        fake::port().failures = 1;  // one failed access before the read
    } else {
        fake::port().fail_from = fail_from;
    }
    const std::size_t before = fake::port().log.size();
    fake::port().script_input_bytes(whole_read_sends());
    EXPECT_EQ(read_block(buffer, 0, BLOCK_BYTES), c.expected);
    EXPECT_EQ(fake::port().log.size() - before, whole) << "whole read expected";
}

INSTANTIATE_TEST_SUITE_P(read_block_scripted, read_block_port_failure,
                         ::testing::ValuesIn(port_failure_cases), harness::case_name());

struct exchange_case {
    const char* name;
    card_bus (*bus)();
};

const exchange_case exchange_cases[] = {
    {"exchange_of_the_port_lines", line_bus},
    {"fast_exchange", fast_bus},
};

class read_single_block_on_exchange : public ::testing::TestWithParam<exchange_case> {};

// DO held low after the card accepted the read: a stream of 0x00 bytes is no error token (those
// have an error bit set), so both exchanges wait for the token and give up with a timeout.
TEST_P(read_single_block_on_exchange, data_in_held_low_after_the_answer_is_a_token_timeout) {
    const exchange_case& c = GetParam();
    fake::port().reset(0x01);
    fake::port().status_idle = 0x80;  // bit 7 set: DO low
    card_bus bus = c.bus();
    std::uint8_t buffer[BLOCK_BYTES];
    const card_result got = read_single_block(bus, false, 5, buffer);
    EXPECT_EQ(got.status, card_status::token_timeout);
    EXPECT_EQ(got.r1, 0x00);
    EXPECT_EQ(got.line.any_or, 0x00) << "DO never went high";
}

INSTANTIATE_TEST_SUITE_P(read_single_block_scripted, read_single_block_on_exchange,
                         ::testing::ValuesIn(exchange_cases), harness::case_name());

}  // namespace

namespace {

// STOP_TRANSMISSION's answer may come at the end of its window, eight polls after the stuff byte
// that follows the frame, and the stuff byte may look like an R1 (here 0x00). The run ends
// cleanly: the R1 taken from the eighth poll, its busy time waited out, and nothing the card sent
// left unread.
TEST(run_end_scripted, skips_the_stuff_byte_and_takes_an_answer_at_the_end_of_its_window) {
    fake::port().reset(0x00);
    fake::port().script_input_bytes(filler(6) + std::vector<std::uint8_t>{0x00} + filler(7) +
                                    std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0xFF} + filler(1));
    card_bus bus = line_bus();
    EXPECT_TRUE(run_end(bus));
    EXPECT_TRUE(fake::port().status.empty())
        << fake::port().status.size() / 8 << " bytes the card sent were not read";
}

}  // namespace
