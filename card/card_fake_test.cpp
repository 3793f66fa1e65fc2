// Card answers no real card gives, scripted on the recording port.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "card/block.h"
#include "card/command.h"
#include "card/init.h"
#include "testing/captured_output.h"
#include "testing/fake_wire.h"
#include "testing/recording_port.h"

namespace {

std::vector<std::uint8_t> filler(std::size_t n) {
    return std::vector<std::uint8_t>(n, 0xFF);
}

std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a,
                                    const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The wire since the last reset, which started from start_register.
std::string wire(std::uint8_t start_register = 0x00) {
    return fake::wire_text(fake::decode_wire(fake::port().log, start_register));
}

struct init_case {
    const char* name;
    std::vector<std::uint8_t> card_sends;  // one byte per exchange, after 16 bytes of idle line
    std::string printed;
    std::string wire;
    std::uint8_t cs_after;  // chip select when card_init returns
};

void PrintTo(const init_case& c, std::ostream* os) {
    *os << c.name;
}

class card_init_scripted : public ::testing::TestWithParam<init_case> {};

// Every scripted answer is a failure of card_init.
TEST_P(card_init_scripted, fails) {
    const init_case& c = GetParam();
    fake::port().reset();
    fake::port().script_input_bytes(filler(16) + c.card_sends);
    harness::captured_output out;
    EXPECT_FALSE(card_init(out.stream()));
    EXPECT_EQ(out.text(), c.printed);
    EXPECT_EQ(wire(), c.wire);
    EXPECT_EQ(fake::port().data & 0x01, c.cs_after);
}

const init_case init_cases[] = {
    // Only 0x01 means the card took the reset; 0x00 still ends the polling at once, and the card
    // stays selected.
    {"ready_answer_to_go_idle_is_a_failure",
     {0x00},
     "",
     "CS1 FFx10 CS0 40 00 00 00 00 95 FF>00",
     0},
    // A card that takes the reset and then goes silent: the silence ends the loop after one
    // attempt, and it is a failure, not "initialized".
    {"silence_after_reset_is_reported",
     {0x01},
     "Sending Command 1\n"
     "Card did not become ready (response 0xFF).\n",
     "CS1 FFx10 CS0 40 00 00 00 00 95 FF>01 CS1 FF CS0 41 00 FF C0 00 FFx10 CS1 FF",
     1},
    // A card that answers CMD1 with errors: the last of the nine polls is the answer named.
    {"error_answer_to_op_cond_is_named",
     std::vector<std::uint8_t>{0x01} + filler(8) + std::vector<std::uint8_t>{0x05} + filler(6) +
         std::vector<std::uint8_t>{0x04},
     "Sending Command 1\nCard did not become ready (response 0x04).\n",
     "CS1 FFx10 CS0 40 00 00 00 00 95 FF>01 CS1 FF CS0 41 00 FF C0 00 FF FF FF>05 FFx6 FF>04 CS1 "
     "FF",
     1},
};

INSTANTIATE_TEST_SUITE_P(answers, card_init_scripted, ::testing::ValuesIn(init_cases),
                         [](const ::testing::TestParamInfo<init_case>& info) {
                             return std::string(info.param.name);
                         });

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

}  // namespace
