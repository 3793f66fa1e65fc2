#include "link/wiring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testing/case_table.h"

namespace {

// The adapter's own wiring, written out by pin: what every other part takes from the first row.
TEST(default_wiring, is_the_adapters_pins) {
    EXPECT_STREQ(DEFAULT_WIRING.name, "default");
    EXPECT_EQ(data_pin(DEFAULT_WIRING.cs), 2);
    EXPECT_EQ(data_pin(DEFAULT_WIRING.sck), 3);
    EXPECT_EQ(data_pin(DEFAULT_WIRING.mosi), 4);
    EXPECT_EQ(DEFAULT_WIRING.miso, 0x80);  // BUSY
    EXPECT_EQ(status_pin(DEFAULT_WIRING.miso), 11);
    EXPECT_TRUE(DEFAULT_WIRING.miso_inverted);
    EXPECT_EQ(DEFAULT_WIRING.data_high | DEFAULT_WIRING.data_low | DEFAULT_WIRING.control_set, 0);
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
    {"the_default", DEFAULT_WIRING, true},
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

// Every known cable, written out by DB-25 pin as its maker wires it: a wrong bit in the table is a
// cable that answers nothing.
struct cable_case {
    const char* name;
    int cs, sck, mosi, miso;  // pins
    bool inverted;
    int high_pin, low_pins[2];  // 0: none
    std::uint8_t control;
};

class cables : public ::testing::TestWithParam<cable_case> {};

TEST_P(cables, are_wired_as_their_makers_wire_them) {
    const cable_case& c = GetParam();
    const wiring* w = find_wiring(c.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(data_pin(w->cs), c.cs);
    EXPECT_EQ(data_pin(w->sck), c.sck);
    EXPECT_EQ(data_pin(w->mosi), c.mosi);
    EXPECT_EQ(status_pin(w->miso), c.miso);
    EXPECT_EQ(w->miso_inverted, c.inverted);
    EXPECT_EQ(w->data_high, c.high_pin != 0 ? data_bit_of_pin(c.high_pin) : 0);
    std::uint8_t low = 0;
    for (int pin : c.low_pins) {
        low = static_cast<std::uint8_t>(low | (pin != 0 ? data_bit_of_pin(pin) : 0));
    }
    EXPECT_EQ(w->data_low, low);
    EXPECT_EQ(w->control_set, c.control);
}

const cable_case cable_cases[] = {
    {"default", 2, 3, 4, 11, true, 0, {0, 0}, 0},
    {"dlc5", 4, 3, 2, 13, false, 6, {0, 0}, 0},
    {"byteblastermv", 3, 2, 8, 11, true, 0, {0, 0}, 0x02},
    {"stk200", 9, 6, 7, 10, false, 0, {4, 5}, 0},
    {"wiggler", 3, 4, 5, 11, true, 0, {0, 0}, 0},
    {"spi_tt", 4, 2, 6, 11, true, 0, {0, 0}, 0},
    {"rayer", 7, 8, 9, 10, false, 0, {0, 0}, 0},
};

INSTANTIATE_TEST_SUITE_P(wiring, cables, ::testing::ValuesIn(cable_cases), harness::case_name());

TEST(cables, are_every_row_of_the_table_once) {
    EXPECT_EQ(WIRING_COUNT, 7);
    EXPECT_EQ(find_wiring("nonesuch"), nullptr);
    EXPECT_EQ(&DEFAULT_WIRING, find_wiring("default"));
}

struct words_case {
    const char* name;
    const char* words;
    bool ok;
    const char* reason_part;  // ok: nothing; refused: words the reason must hold
};

class wiring_words : public ::testing::TestWithParam<words_case> {};

// A wiring by pins is taken only when the port can drive it: outputs on data pins, MISO on a
// status pin, each line once on a pin of its own; the reason names what is wrong.
TEST_P(wiring_words, are_taken_or_refused_with_the_reason) {
    const words_case& c = GetParam();
    const wiring_by_pins read = wiring_from_words(c.words);
    EXPECT_EQ(read.ok, c.ok) << read.reason;
    if (c.ok) {
        EXPECT_TRUE(wiring_is_sound(read.row));
    } else {
        EXPECT_NE(std::strstr(read.reason, c.reason_part), nullptr) << read.reason;
    }
}

const words_case words_cases[] = {
    {"a_name", "stk200", true, ""},
    {"pins_of_the_default", "cs=2,sck=3,mosi=4,miso=11", true, ""},
    {"pins_in_any_order_with_power", "miso=13,power=6,mosi=2,sck=3,cs=4", true, ""},
    {"an_unknown_name", "parallel", false, "no wiring is named 'parallel': the names are default"},
    {"a_pin_twice", "cs=2,sck=2,mosi=4,miso=11", false, "cs and sck both name pin 2"},
    {"power_on_a_line", "cs=2,sck=3,mosi=4,miso=11,power=4", false,
     "mosi and power both name pin 4"},
    {"a_data_pin_as_miso", "cs=2,sck=3,mosi=4,miso=9", false, "pin 9 is a data line"},
    {"a_status_pin_as_output", "cs=2,sck=11,mosi=4,miso=10", false,
     "sck is driven by the port, and pin 11 is a status line"},
    {"a_control_pin_as_output", "cs=1,sck=3,mosi=4,miso=10", false, "pin 1 is no data line"},
    {"a_ground_pin_as_miso", "cs=2,sck=3,mosi=4,miso=18", false, "pin 18 is no status line"},
    {"a_line_missing", "cs=2,sck=3,miso=11", false, "mosi is missing"},
    {"a_line_twice", "cs=2,cs=3,mosi=4,miso=11", false, "cs is given twice"},
    {"an_unknown_line", "cs=2,sck=3,mosi=4,miso=11,clk=5", false, "'clk=5' names no line"},
    {"no_pin_number", "cs=2,sck=3,mosi=4,miso=", false, "miso needs a DB-25 pin number"},
    {"a_pin_past_25", "cs=2,sck=3,mosi=4,miso=26", false, "miso needs a DB-25 pin number"},
    {"not_a_number", "cs=2,sck=3,mosi=four,miso=11", false, "mosi needs a DB-25 pin number"},
    {"a_word_without_a_pin", "cs=2,sck", false, "'sck' is not a LINE=PIN word"},
};

INSTANTIATE_TEST_SUITE_P(wiring, wiring_words, ::testing::ValuesIn(words_cases),
                         harness::case_name());

// A wiring by pins is the row the same pins make, named custom, inverted exactly on BUSY.
TEST(wiring_words, by_pins_make_the_row_of_those_bits) {
    const wiring_by_pins read = wiring_from_pins("cs=4,sck=3,mosi=2,miso=13,power=6");
    ASSERT_TRUE(read.ok) << read.reason;
    const wiring& dlc5 = *find_wiring("dlc5");
    EXPECT_STREQ(read.row.name, "custom");
    EXPECT_EQ(read.row.cs, dlc5.cs);
    EXPECT_EQ(read.row.sck, dlc5.sck);
    EXPECT_EQ(read.row.mosi, dlc5.mosi);
    EXPECT_EQ(read.row.miso, dlc5.miso);
    EXPECT_FALSE(read.row.miso_inverted);
    EXPECT_EQ(read.row.data_high, dlc5.data_high);
    EXPECT_TRUE(wiring_from_pins("cs=2,sck=3,mosi=4,miso=11").row.miso_inverted);
}

TEST(wiring_words, describe_each_pin) {
    char text[160];
    describe_wiring_pins(*find_wiring("stk200"), text, sizeof text);
    EXPECT_STREQ(text, "CS pin 9, SCK pin 6, MOSI pin 7, MISO pin 10 (ACK); pin 4 held low; pin 5 "
                       "held low");
    describe_wiring_pins(*find_wiring("byteblastermv"), text, sizeof text);
    EXPECT_STREQ(text, "CS pin 3, SCK pin 2, MOSI pin 8, MISO pin 11 (BUSY, inverted by the port); "
                       "pin 14 (AUTOFD) held low");
    describe_wiring_pins(DEFAULT_WIRING, text, 12);
    EXPECT_STREQ(text, "CS pin 2, S");
}

}  // namespace
