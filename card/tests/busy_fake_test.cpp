// The one busy rule and its waits, against busy times scripted on the recording port: the byte
// that ends a busy time, a stop request during an endless one, and a card that still holds DO low
// when it is selected again, to which nothing but 0xFF is sent.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "card/busy.h"
#include "card/protocol.h"
#include "card/writes.h"
#include "testing/card_script.h"
#include "testing/case_table.h"
#include "testing/recording_port.h"

namespace {

using fake::filler;
using fake::operator+;
using fake::wire;

using bytes = std::vector<std::uint8_t>;

// True when every byte the host sent in wire text is 0xFF: no command, no token.
bool only_filler_sent(const std::string& text) {
    std::istringstream in(text);
    std::string item;
    while (in >> item) {
        if (item.rfind("CS", 0) != 0 && item.rfind("FF", 0) != 0) {
            return false;
        }
    }
    return true;
}

struct end_case {
    const char* name;
    std::uint8_t last;  // the byte after three busy bytes
};

class busy_end_byte : public ::testing::TestWithParam<end_case> {};

// Three bytes of 0x00, then a byte in which DO went high (or stayed high): that byte ends the wait,
// whatever its bits; only a byte of 0x00 is busy.
TEST_P(busy_end_byte, ends_the_wait) {
    fake::port().reset(0x00);
    fake::port().script_input_bytes(bytes{0x00, 0x00, 0x00, GetParam().last});
    fake::port().status_idle = 0x80;  // DO low after the script: a wait that reads on finds busy
    card_bus bus = fast_bus();
    const busy_wait waited = wait_while_busy(bus, WRITE_BUSY_WAIT);
    EXPECT_EQ(waited.end, busy_end::ready);
    EXPECT_EQ(waited.polls, 3u);
}

const end_case end_cases[] = {
    {"released_in_the_last_bit", 0x01},
    {"released_mid_byte", 0x0F},
    {"released_after_the_first_bit", 0x7F},
    {"high_all_through", 0xFF},
};

INSTANTIATE_TEST_SUITE_P(busy_rule, busy_end_byte, ::testing::ValuesIn(end_cases),
                         harness::case_name());

int stop_calls = 0;

// A card busy for ever and a stop request made before the wait: the wait gives up by the first
// stop check, within stop_check_polls polls (half a second on a legacy port), not at the end of
// the allowance.
TEST(busy_wait_scripted, a_stop_request_ends_an_endless_busy_time_within_its_check) {
    fake::port().reset(0x00);
    fake::port().status_idle = 0x80;  // DO low for ever
    card_bus bus = fast_bus();
    bus.port_access = std::chrono::microseconds(1);
    stop_calls = 0;
    bus.stop_asked = [] {
        ++stop_calls;
        return true;
    };
    // Four times the polls of a stop check: a wait that never asks ends there instead.
    const bounded_wait longer{4 * stop_check_polls(bus.port_access), std::chrono::milliseconds(0)};
    const busy_wait waited = wait_while_busy(bus, longer);
    EXPECT_EQ(waited.end, busy_end::stopped);
    EXPECT_LE(waited.polls, stop_check_polls(bus.port_access));
    EXPECT_EQ(stop_calls, 1);
}

// The stop check is at most half a second of port accesses apart on the slowest exchange.
TEST(busy_wait_scripted, stop_checks_are_half_a_second_of_accesses_apart) {
    EXPECT_EQ(stop_check_polls(std::chrono::microseconds(1)), 500000u / SPI_EXCHANGE_ACCESSES);
    EXPECT_EQ(stop_check_polls(std::chrono::seconds(1)), 1u);
}

// A stop request not made leaves the wait to its allowance, the result saying busy_timeout.
TEST(busy_wait_scripted, no_stop_request_waits_out_the_allowance) {
    fake::port().reset(0x00);
    fake::port().status_idle = 0x80;
    card_bus bus = fast_bus();
    bus.stop_asked = [] { return false; };
    card_result result{};
    wait_busy_into(bus, result, bounded_wait{100, std::chrono::milliseconds(0)});
    EXPECT_EQ(result.status, card_status::busy_timeout);
    EXPECT_EQ(result.detail, 100u);
}

// A card that let DO go when deselected is ready again; one that still holds it low is not, and
// is sent nothing but 0xFF.
TEST(ready_again_scripted, tells_a_card_that_let_go_from_one_stuck_busy) {
    fake::port().reset(0x01);
    fake::port().script_input_bytes(filler(1) + bytes{0x00, 0xFF});
    card_bus bus = fast_bus();
    EXPECT_EQ(ready_again(bus).status, card_status::ok);

    fake::port().reset(0x01);
    fake::port().status_idle = 0x80;
    bus = fast_bus();
    const card_result stuck = ready_again(bus);
    EXPECT_EQ(stuck.status, card_status::busy_timeout);
    EXPECT_GE(stuck.detail, READY_AGAIN_WAIT.polls);
    const std::string w = wire(0x01);
    EXPECT_TRUE(only_filler_sent(w)) << w;
    EXPECT_EQ(fake::port().data & 0x01, 0x01) << "card deselected";
}

// A flush: the busy time waited out before SEND_STATUS goes; a card busy past the allowance is
// sent no command, so its 0x00 bytes are never read as an R1 of "no error".
TEST(wait_ready_and_status_scripted, asks_the_status_only_once_the_card_is_ready) {
    fake::port().reset(0x01);
    fake::port().script_input_bytes(bytes{0x00, 0x00, 0x0F} + filler(1 + FRAME_BYTES) +
                                    bytes{0x00, 0x20});
    card_bus bus = fast_bus();
    std::uint16_t r2 = 0;
    const card_result got = wait_ready_and_status(bus, WRITE_BUSY_WAIT, &r2);
    EXPECT_EQ(got.status, card_status::ok);
    EXPECT_EQ(r2, 0x0020);
    EXPECT_EQ(wire(0x01), "CS0 FF>00 FF>00 FF>0F CS1 FF CS0 4D 00 00 00 00 0D FF>00 FF>20 CS1 FF");

    fake::port().reset(0x01);
    fake::port().status_idle = 0x80;
    bus = fast_bus();
    r2 = 0x1234;
    const card_result busy =
        wait_ready_and_status(bus, bounded_wait{50, std::chrono::milliseconds(0)}, &r2);
    EXPECT_EQ(busy.status, card_status::busy_timeout);
    EXPECT_EQ(r2, 0x1234);
    const std::string w = wire(0x01);
    EXPECT_TRUE(only_filler_sent(w)) << w;
}

}  // namespace
