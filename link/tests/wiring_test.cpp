#include "link/wiring.h"

#include <gtest/gtest.h>

#include "testing/case_table.h"

namespace {

// The adapter's own wiring, written out by pin: what every other part takes from the first row.
TEST(default_wiring, is_the_adapters_pins) {
    EXPECT_STREQ(WIRING.name, "default");
    EXPECT_EQ(data_pin(WIRING.cs), 2);
    EXPECT_EQ(data_pin(WIRING.sck), 3);
    EXPECT_EQ(data_pin(WIRING.mosi), 4);
    EXPECT_EQ(WIRING.miso, 0x80);  // BUSY
    EXPECT_EQ(status_pin(WIRING.miso), 11);
    EXPECT_TRUE(WIRING.miso_inverted);
    EXPECT_EQ(WIRING.data_high | WIRING.data_low | WIRING.control_set, 0);
}

struct pin_case {
    const char* name;
    std::uint8_t bit;
    int data;    // data_pin
    int status;  // status_pin
};

class pins : public ::testing::TestWithParam<pin_case> {};

// The DB-25 pins: D0-D7 on pins 2-9; ERROR, SELECT, PE, ACK and BUSY on 15, 13, 12, 10 and 11;
// the status register's low bits and anything but a single bit on none.
TEST_P(pins, of_a_register_bit) {
    const pin_case& c = GetParam();
    EXPECT_EQ(data_pin(c.bit), c.data);
    EXPECT_EQ(status_pin(c.bit), c.status);
}

const pin_case pin_cases[] = {
    {"bit_0", 0x01, 2, 0},    {"bit_1", 0x02, 3, 0},        {"bit_2", 0x04, 4, 0},
    {"bit_3", 0x08, 5, 15},   {"bit_4", 0x10, 6, 13},       {"bit_5", 0x20, 7, 12},
    {"bit_6", 0x40, 8, 10},   {"bit_7", 0x80, 9, 11},       {"no_bit", 0x00, 0, 0},
    {"two_bits", 0x03, 0, 0}, {"busy_and_ack", 0xC0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(wiring, pins, ::testing::ValuesIn(pin_cases), harness::case_name());

struct row_case {
    const char* name;
    wiring row;
    bool sound;
};

class wiring_rows : public ::testing::TestWithParam<row_case> {};

// What a row of the table must be: the three outputs distinct single data bits, clear of the
// cable's own bits, MISO a status bit with a pin, inverted exactly when it is BUSY.
TEST_P(wiring_rows, are_refused_when_impossible) {
    EXPECT_EQ(wiring_is_sound(GetParam().row), GetParam().sound);
}

const row_case row_cases[] = {
    {"the_default", WIRING, true},
    {"miso_on_ack_not_inverted", {"r", 0x20, 0x40, 0x80, 0x40, false, 0, 0, 0}, true},
    {"enable_on_cs", {"p", 0x04, 0x02, 0x01, 0x10, false, 0x10, 0x0C, 0}, false},
    {"power_clear_of_the_lines", {"p", 0x04, 0x02, 0x01, 0x10, false, 0x10, 0x00, 0}, true},
    {"cs_and_sck_on_one_pin", {"x", 0x01, 0x01, 0x04, 0x80, true, 0, 0, 0}, false},
    {"mosi_two_bits", {"x", 0x01, 0x02, 0x0C, 0x80, true, 0, 0, 0}, false},
    {"miso_on_a_low_status_bit", {"x", 0x01, 0x02, 0x04, 0x01, false, 0, 0, 0}, false},
    {"busy_taken_as_not_inverted", {"x", 0x01, 0x02, 0x04, 0x80, false, 0, 0, 0}, false},
    {"ack_taken_as_inverted", {"x", 0x01, 0x02, 0x04, 0x40, true, 0, 0, 0}, false},
    {"enable_on_the_clock", {"x", 0x01, 0x02, 0x04, 0x80, true, 0, 0x02, 0}, false},
    {"bit_both_high_and_low", {"x", 0x01, 0x02, 0x04, 0x80, true, 0x10, 0x10, 0}, false},
};

INSTANTIATE_TEST_SUITE_P(wiring, wiring_rows, ::testing::ValuesIn(row_cases), harness::case_name());

}  // namespace
