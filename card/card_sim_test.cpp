// The card protocol against the simulated card, read back from the card's decoded trace.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "card/block.h"
#include "card/command.h"
#include "card/init.h"
#include "link/lines.h"
#include "link/spi.h"
#include "testing/captured_output.h"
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

using frames = sim_card_test;

TEST_F(frames, six_bytes_big_endian_argument) {
    const struct {
        std::uint8_t index;
        std::uint32_t argument;
        std::uint8_t checksum;
        const char* wire;
    } cases[] = {
        {17, 0x400, 0xFF, "51 00 00 04 00 FF"},      {16, 512, 0xFF, "50 00 00 02 00 FF"},
        {1, 0x00FFC000, 0xFF, "41 00 FF C0 00 FF"},  {0, 0, 0x95, "40 00 00 00 00 95"},
        {17, 0x12345678, 0xFF, "51 12 34 56 78 FF"},
    };
    insert();
    set_cs(0);
    for (const auto& c : cases) {
        const std::size_t from = trace.size();
        send_command(c.index, c.argument, c.checksum);
        EXPECT_EQ(wire(from), c.wire);
    }
}

using polling = sim_card_test;

TEST_F(polling, stops_at_the_first_answer_or_after_nine) {
    const struct {
        const char* name;
        int ncr;
        bool leave_idle;  // initialise first, so CMD16 is legal
        std::uint8_t index;
        std::uint32_t argument;
        std::uint8_t checksum;
        std::uint8_t result;
        std::size_t exchanges;
    } cases[] = {
        // GO_IDLE_STATE answered on the third poll.
        {"answer_on_third_poll", 2, false, 0, 0, 0x95, 0x01, 3},
        // SET_BLOCKLEN is illegal in idle state: 0x05 once, then silence.
        {"error_then_silence", 0, false, 16, 512, 0xFF, 0xFF, 9},
        {"error_on_ninth_poll", 8, false, 16, 512, 0xFF, 0x05, 9},
        {"ready_at_once", 0, true, 16, 512, 0xFF, 0x00, 1},
    };
    for (const auto& c : cases) {
        mmcsim::card_options options;
        options.ncr = c.ncr;
        insert(options);
        harness::captured_output out;
        if (c.leave_idle) {
            ASSERT_TRUE(card_init(out.stream())) << c.name;
            set_cs(0);
        } else {
            reset_card();
            if (c.index != 0) {
                ASSERT_EQ(wait_response(), 0x01) << c.name;
            }
        }
        if (c.index != 0) {
            send_command(c.index, c.argument, c.checksum);
        }
        const std::size_t from = trace.size();
        EXPECT_EQ(wait_response(), c.result) << c.name;
        EXPECT_EQ(bytes_since(from), c.exchanges) << c.name;
    }
}

const char ATTEMPT[] = " CS1 FF CS0 41 00 FF C0 00 FF";

using initialisation = sim_card_test;

TEST_F(initialisation, idle_twice_then_ready) {
    mmcsim::card_options options;
    options.idle_attempts = 2;
    insert(options);
    harness::captured_output out;
    EXPECT_TRUE(card_init(out.stream()));
    EXPECT_EQ(out.text(), "Sending Command 1\n"
                          "Sending Command 1\n"
                          "Sending Command 1\n"
                          "RESPONSE WAS GOOD\n"
                          "MMC INITIALIZED AND SET TO SPI MODE PROPERLY.\n");
    EXPECT_EQ(wire(), std::string("CS1 FFx10 CS0 40 00 00 00 00 95 FF>01") + ATTEMPT + " FF>01" +
                          ATTEMPT + " FF>01" + ATTEMPT + " FF>00 CS1 FF");
    EXPECT_EQ(commands(),
              (std::vector<std::string>{"CMD0 0x00000000 -> 0x01", "CMD1 0x00FFC000 -> 0x01",
                                        "CMD1 0x00FFC000 -> 0x01", "CMD1 0x00FFC000 -> 0x00"}));
}

TEST_F(initialisation, no_card_fails_silently_with_card_selected) {
    mmcsim::card_options options;
    options.present = false;
    insert(options);
    harness::captured_output out;
    EXPECT_FALSE(card_init(out.stream()));
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(wire(), "CS1 FFx10 CS0 40 00 00 00 00 95 FFx9");
    EXPECT_EQ(port->read(0x378) & CS_MASK, 0);
}

// Given up only once both limits have passed: the attempt count and the second of steady clock.
TEST_F(initialisation, card_that_never_leaves_idle_is_given_up) {
    mmcsim::card_options options;
    options.stuck_idle = true;
    insert(options);
    harness::captured_output out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(card_init(out.stream()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, OP_COND_TIME);
    const std::size_t attempts = commands().size() - 1;
    EXPECT_GE(attempts, static_cast<std::size_t>(OP_COND_ATTEMPTS));
    std::string expected;
    for (std::size_t i = 0; i < attempts; ++i) {
        expected += "Sending Command 1\n";
    }
    expected += "Card did not leave idle state after " + std::to_string(attempts) + " attempts.\n";
    EXPECT_EQ(out.text(), expected);
    const std::string w = wire();
    EXPECT_EQ(w.substr(w.size() - 34), "CS0 41 00 FF C0 00 FF FF>01 CS1 FF");
    EXPECT_EQ(port->read(0x378) & CS_MASK, CS_MASK);
}

// A card takes its power-up time in time, not in attempts: on a fast link it is still idle when
// the attempt count has long run out, and must still be waited for.
TEST_F(initialisation, card_idle_for_a_fifth_of_a_second_is_waited_for) {
    mmcsim::card_options options;
    options.idle_time = std::chrono::milliseconds(200);
    insert(options);
    harness::captured_output out;
    EXPECT_TRUE(card_init(out.stream()));
    EXPECT_NE(out.text().find("RESPONSE WAS GOOD\n"), std::string::npos);
    EXPECT_EQ(commands().back(), "CMD1 0x00FFC000 -> 0x00");
}

// Without the 74 clocks deselected the card ignores the reset; card_init supplies them every time.
TEST_F(initialisation, can_be_repeated) {
    insert();
    harness::captured_output out;
    EXPECT_TRUE(card_init(out.stream()));
    EXPECT_TRUE(card_init(out.stream()));
}

class block_read : public sim_card_test {
  protected:
    void ready(mmcsim::card_options options = {}) {
        insert(options);
        harness::captured_output out;
        ASSERT_TRUE(card_init(out.stream()));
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

// A refused command leaves the buffer alone, the card selected, and sends nothing more.
TEST_F(block_read, refused_commands) {
    const struct {
        const char* name;
        bool initialise;
        std::uint32_t address;
        std::uint32_t length;
        std::vector<std::string> commands;
    } cases[] = {
        {"blocklen_in_idle_state", false, 0, 512, {"CMD16 0x00000200 -> 0x05"}},
        {"blocklen_zero", true, 0, 0, {"CMD16 0x00000000 -> 0x40"}},
        {"misaligned_address",
         true,
         0x201,
         512,
         {"CMD16 0x00000200 -> 0x00", "CMD17 0x00000201 -> 0x20"}},
        {"past_the_end",
         true,
         64 * 512,
         512,
         {"CMD16 0x00000200 -> 0x00", "CMD17 0x00008000 -> 0x40"}},
    };
    for (const auto& c : cases) {
        insert();
        harness::captured_output out;
        if (c.initialise) {
            ASSERT_TRUE(card_init(out.stream()));
        } else {
            reset_card();
            ASSERT_EQ(wait_response(), 0x01);
        }
        const std::size_t start = trace.size();
        std::uint8_t buffer[512];
        std::fill(std::begin(buffer), std::end(buffer), 0xAA);
        EXPECT_FALSE(read_block(buffer, c.address, c.length)) << c.name;
        EXPECT_EQ(commands(start), c.commands) << c.name;
        EXPECT_TRUE(std::all_of(std::begin(buffer), std::end(buffer), [](std::uint8_t b) {
            return b == 0xAA;
        })) << c.name;
        EXPECT_EQ(port->read(0x378) & CS_MASK, 0) << c.name;
        const std::string w = wire(start);
        EXPECT_EQ(w.find("CS1"), std::string::npos) << c.name << ": " << w;
    }
}

// A data error token is not a start token, and neither ever comes: the wait gives up, the card
// is deselected with its trailing clocks, and the next read works.
TEST_F(block_read, token_that_never_comes) {
    const mmcsim::block_fault faults[] = {mmcsim::block_fault::no_token,
                                          mmcsim::block_fault::error_token};
    for (mmcsim::block_fault fault : faults) {
        mmcsim::card_options options;
        options.fault_block = 2;
        options.fault = fault;
        ready(options);
        std::uint8_t buffer[512];
        EXPECT_FALSE(read_block(buffer, 2 * 512, 512));
        const std::string w = wire(from);
        EXPECT_EQ(w.substr(w.size() - 7), " CS1 FF");
        EXPECT_GE(bytes_since(from), 15u + TOKEN_WAIT_MIN_BYTES);
        ASSERT_TRUE(read_block(buffer, 3 * 512, 512));
        EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 512), block(3));
    }
}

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
