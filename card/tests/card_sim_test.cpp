// The card protocol against the simulated card, read back from the card's decoded trace.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "card/frames.h"
#include "card/init.h"
#include "card/protocol.h"
#include "card/reads.h"
#include "card/responses.h"
#include "link/lines.h"
#include "link/spi.h"
#include "testing/case_table.h"
#include "testing/sim_fixture.h"

namespace {

using harness::sim_card_test;

// What a card needs before it takes any command: 80 clocks deselected, then GO_IDLE_STATE.
void reset_card() {
    set_cs(1);
    for (int i = 0; i < 10; ++i) {
        spi_exchange(0xFF);
    }
    set_cs(0);
    send_command(CMD_GO_IDLE_STATE, 0, CRC_GO_IDLE_STATE);
}

struct frame_case {
    const char* name;
    std::uint8_t index;
    std::uint32_t argument;
    std::uint8_t checksum;
    const char* wire;
};

const frame_case frame_cases[] = {
    {"read_single_block_at_0x400", 17, 0x400, 0xFF, "51 00 00 04 00 FF"},
    {"set_blocklen_512", 16, 512, 0xFF, "50 00 00 02 00 FF"},
    {"send_op_cond_voltage_window", 1, 0x00FFC000, 0xFF, "41 00 FF C0 00 FF"},
    {"go_idle_state_with_its_crc", 0, 0, 0x95, "40 00 00 00 00 95"},
    {"every_argument_byte_differs", 17, 0x12345678, 0xFF, "51 12 34 56 78 FF"},
};

class command_frame : public sim_card_test, public ::testing::WithParamInterface<frame_case> {};

TEST_P(command_frame, six_bytes_big_endian_argument) {
    const frame_case& c = GetParam();
    insert();
    set_cs(0);
    const std::size_t from = trace.size();
    send_command(c.index, c.argument, c.checksum);
    EXPECT_EQ(wire(from), c.wire);
}

INSTANTIATE_TEST_SUITE_P(frames, command_frame, ::testing::ValuesIn(frame_cases),
                         harness::case_name());

// The setups of the poll cases: each sends the command whose answer the poll waits for.
// GO_IDLE_STATE, after the wake-up clocks.
void go_idle_sent() {
    reset_card();
}
// SET_BLOCKLEN in idle state, where it is illegal.
void set_blocklen_in_idle_state() {
    reset_card();
    ASSERT_EQ(wait_response(), 0x01);
    send_command(16, 512, 0xFF);
}
// SET_BLOCKLEN to a card out of idle state.
void set_blocklen_when_ready() {
    ASSERT_TRUE(card_init(nullptr, nullptr).ready);
    set_cs(0);
    send_command(16, 512, 0xFF);
}

struct poll_case {
    const char* name;
    int ncr;
    void (*sent)();
    std::uint8_t result;
    std::size_t exchanges;
};

const poll_case poll_cases[] = {
    {"answer_on_third_poll", 2, go_idle_sent, 0x01, 3},
    // 0x05 once, then silence.
    {"error_then_silence", 0, set_blocklen_in_idle_state, 0xFF, 9},
    {"error_on_ninth_poll", 8, set_blocklen_in_idle_state, 0x05, 9},
    {"ready_at_once", 0, set_blocklen_when_ready, 0x00, 1},
};

class response_poll : public sim_card_test, public ::testing::WithParamInterface<poll_case> {};

TEST_P(response_poll, stops_at_the_first_answer_or_after_nine) {
    const poll_case& c = GetParam();
    mmcsim::card_options options;
    options.ncr = c.ncr;
    insert(options);
    ASSERT_NO_FATAL_FAILURE(c.sent());
    const std::size_t from = trace.size();
    EXPECT_EQ(wait_response(), c.result);
    EXPECT_EQ(bytes_since(from), c.exchanges);
}

INSTANTIATE_TEST_SUITE_P(polling, response_poll, ::testing::ValuesIn(poll_cases),
                         harness::case_name());

using initialisation = sim_card_test;

// A card takes its power-up time in time, not in attempts: on a fast link it is still idle when
// the attempt count has long run out, and must still be waited for.
TEST_F(initialisation, card_idle_for_a_fifth_of_a_second_is_waited_for) {
    mmcsim::card_options options;
    options.idle_time = std::chrono::milliseconds(200);
    insert(options);
    EXPECT_TRUE(card_init(nullptr, nullptr).ready);
    EXPECT_EQ(commands().back(), "CMD1 0x00FFC000 -> 0x00");
}

// An initialised card takes the reset and SEND_OP_COND again: card_init does not depend on the
// state a previous one left. (The model wants its wake-up clocks only once after power-up, so it
// cannot show whether a real card would take the second reset without them.)
TEST_F(initialisation, can_be_repeated) {
    insert();
    EXPECT_TRUE(card_init(nullptr, nullptr).ready);
    EXPECT_TRUE(card_init(nullptr, nullptr).ready);
}

class block_read : public sim_card_test {
  protected:
    void ready(mmcsim::card_options options = {}) {
        insert(options);
        ASSERT_TRUE(card_init(nullptr, nullptr).ready);
        from = trace.size();
    }
    std::size_t from = 0;
};

TEST_F(block_read, whole_sequence_for_address_0x200) {
    ready();
    std::uint8_t buffer[512];
    ASSERT_TRUE(read_block(buffer, 0x200, 512));
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 512), block(1));

    const std::string w = wire(from);
    const std::string head = "CS0 50 00 00 02 00 FF FF>00 FF 51 00 00 02 00 FF FF>00 FF>FE ";
    EXPECT_EQ(w.substr(0, head.size()), head);
    EXPECT_EQ(w.substr(w.size() - 7), " CS1 FF");
    // Token, 512 data bytes and the two CRC bytes, all clocked with 0xFF.
    std::size_t data_bytes = 0;
    bool after_token = false;
    for (std::size_t i = from; i < trace.size(); ++i) {
        const mmcsim::trace_event& e = trace[i];
        if (e.what == mmcsim::trace_event::kind::byte && after_token && e.selected) {
            EXPECT_EQ(e.mosi, 0xFF);
            ++data_bytes;
        }
        if (e.what == mmcsim::trace_event::kind::byte && e.miso == 0xFE && !after_token) {
            after_token = true;
        }
    }
    EXPECT_EQ(data_bytes, 512u + 2u);
    EXPECT_EQ(commands(from),
              (std::vector<std::string>{"CMD16 0x00000200 -> 0x00", "CMD17 0x00000200 -> 0x00"}));
}

TEST_F(block_read, reads_after_the_card_access_time) {
    mmcsim::card_options options;
    options.access_bytes = 300;
    ready(options);
    std::uint8_t buffer[512];
    ASSERT_TRUE(read_block(buffer, 63 * 512, 512));
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 512), block(63));
}

struct refused_case {
    const char* name;
    bool initialise;
    std::uint32_t address;
    std::uint32_t length;
    std::vector<std::string> commands;
};

const refused_case refused_cases[] = {
    {"blocklen_in_idle_state", false, 0, 512, {"CMD16 0x00000200 -> 0x05"}},
    {"blocklen_zero", true, 0, 0, {"CMD16 0x00000000 -> 0x40"}},
    {"misaligned_address",
     true,
     0x201,
     512,
     {"CMD16 0x00000200 -> 0x00", "CMD17 0x00000201 -> 0x20"}},
    {"past_the_end", true, 64 * 512, 512, {"CMD16 0x00000200 -> 0x00", "CMD17 0x00008000 -> 0x40"}},
};

class refused_command : public block_read, public ::testing::WithParamInterface<refused_case> {};

// A refused command leaves the buffer alone, the card selected, and sends nothing more.
TEST_P(refused_command, leaves_the_buffer_alone_and_the_card_selected) {
    const refused_case& c = GetParam();
    insert();
    if (c.initialise) {
        ASSERT_TRUE(card_init(nullptr, nullptr).ready);
    } else {
        reset_card();
        ASSERT_EQ(wait_response(), 0x01);
    }
    const std::size_t start = trace.size();
    std::uint8_t buffer[512];
    std::fill(std::begin(buffer), std::end(buffer), 0xAA);
    EXPECT_FALSE(read_block(buffer, c.address, c.length));
    EXPECT_EQ(commands(start), c.commands);
    EXPECT_TRUE(std::all_of(std::begin(buffer), std::end(buffer),
                            [](std::uint8_t b) { return b == 0xAA; }));
    EXPECT_EQ(port->read(0x378) & DEFAULT_WIRING.cs, 0);
    const std::string w = wire(start);
    EXPECT_EQ(w.find("CS1"), std::string::npos) << w;
}

INSTANTIATE_TEST_SUITE_P(block_read, refused_command, ::testing::ValuesIn(refused_cases),
                         harness::case_name());

struct missing_token_case {
    const char* name;
    mmcsim::block_fault fault;
};

const missing_token_case missing_token_cases[] = {
    {"no_token", mmcsim::block_fault::no_token},
    {"error_token", mmcsim::block_fault::error_token},
};

class missing_token : public block_read,
                      public ::testing::WithParamInterface<missing_token_case> {};

// A data error token is not a start token, and neither ever comes: the wait gives up, the card
// is deselected with its trailing clocks, and the next read works.
TEST_P(missing_token, read_gives_up_and_the_next_one_works) {
    mmcsim::card_options options;
    options.fault_block = 2;
    options.fault = GetParam().fault;
    ready(options);
    std::uint8_t buffer[512];
    EXPECT_FALSE(read_block(buffer, 2 * 512, 512));
    const std::string w = wire(from);
    EXPECT_EQ(w.substr(w.size() - 7), " CS1 FF");
    EXPECT_GE(bytes_since(from), 15u + TOKEN_WAIT.polls);
    ASSERT_TRUE(read_block(buffer, 3 * 512, 512));
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 512), block(3));
}

INSTANTIATE_TEST_SUITE_P(block_read, missing_token, ::testing::ValuesIn(missing_token_cases),
                         harness::case_name());

// The byte count alone would give up on a card that takes its read access time in time: on a fast
// link 2048 bytes go by long before the card's 100 ms have passed.
TEST_F(block_read, token_late_by_time_is_waited_for) {
    mmcsim::card_options options;
    options.access_time = std::chrono::milliseconds(50);
    ready(options);
    std::uint8_t buffer[512];
    ASSERT_TRUE(read_block(buffer, 5 * 512, 512));
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 512), block(5));
}

TEST_F(block_read, card_pulled_out) {
    mmcsim::card_options options;
    options.pull_after_blocks = 2;
    ready(options);
    std::uint8_t buffer[512];
    EXPECT_TRUE(read_block(buffer, 0, 512));
    EXPECT_TRUE(read_block(buffer, 512, 512));
    EXPECT_FALSE(read_block(buffer, 1024, 512));
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 512), block(1));
}

}  // namespace
