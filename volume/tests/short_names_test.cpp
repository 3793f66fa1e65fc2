// Short names made from long ones as Windows makes them, and the names FAT cannot hold.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "testing/case_table.h"
#include "volume/short_names.h"

namespace {

struct short_case {
    std::string name;
    std::string long_name;
    const char* taken;  // 11-byte names already in the folder, joined by '|'
    const char* bytes;  // the 11 bytes made
    std::uint8_t case_flags;
    bool needs_long_name;
};

const short_case short_cases[] = {
    {"upper_8_3_as_is", "README.TXT", "", "README  TXT", 0x00, false},
    {"lower_8_3_by_case_flags", "hello.txt", "", "HELLO   TXT", 0x18, false},
    {"lower_base_only", "notes.TXT", "", "NOTES   TXT", 0x08, false},
    {"no_extension", "Makefile", "", "MAKEFILE   ", 0x00, true},
    {"mixed_case_keeps_its_bytes", "MixedCase.TxT", "", "MIXEDC~1TXT", 0x00, true},
    {"long_base_gets_a_tail", "a long file name.txt", "", "ALONGF~1TXT", 0x00, true},
    {"tail_counts_past_taken", "a long file name.txt", "ALONGF~1TXT|ALONGF~2TXT", "ALONGF~3TXT",
     0x00, true},
    {"long_extension_cut", "photo.jpeg", "", "PHOTO~1 JPE", 0x00, true},
    {"inner_dots_left_out", "a.b.c.txt", "", "ABC~1   TXT", 0x00, true},
    {"leading_dot_left_out", ".profile", "", "PROFIL~1   ", 0x00, true},
    {"non_ascii_made_underscore", "Ünï.txt", "", "_N_~1   TXT", 0x00, true},
    {"no_unit_taken_for_the_ascii_its_low_byte_is", "Šibenik.txt", "", "_IBENI~1TXT", 0x00, true},
    {"plus_and_brackets_made_underscore", "a+b[1].c", "", "A_B_1_~1C  ", 0x00, true},
    {"taken_8_3_gets_a_tail", "hello.txt", "HELLO   TXT", "HELLO~1 TXT", 0x00, true},
};

class short_names : public ::testing::TestWithParam<short_case> {};

TEST_P(short_names, are_made_as_windows_makes_them) {
    const short_case& c = GetParam();
    std::set<std::string> taken;
    const std::string joined = c.taken;
    for (std::size_t at = 0; at < joined.size(); at += 12) {
        taken.insert(joined.substr(at, 11));
    }
    const mmcvol::short_name made =
        mmcvol::make_short_name(c.long_name, [&](const std::uint8_t* n) {
            return taken.count(std::string(reinterpret_cast<const char*>(n), 11)) != 0;
        });
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(made.bytes.data()), 11), c.bytes);
    EXPECT_EQ(made.case_flags, c.case_flags);
    EXPECT_EQ(made.needs_long_name, c.needs_long_name);
}

INSTANTIATE_TEST_SUITE_P(names, short_names, ::testing::ValuesIn(short_cases),
                         harness::case_name());

// 16 characters outside the BMP: 32 UTF-16 units.
const std::string emoji_16 = [] {
    std::string made;
    for (int i = 0; i < 16; ++i) {
        made += "\xF0\x9F\x98\x80";
    }
    return made;
}();

struct fault_case {
    std::string name;
    std::string long_name;
    bool refused;
};

const fault_case fault_cases[] = {
    {"plain", "report 2024.txt", false},
    {"unicode", "日本語のファイル.txt", false},
    {"longest", std::string(255, 'a'), false},
    {"too_long", std::string(256, 'a'), true},
    {"surrogate_pairs_count_twice", std::string(224, 'a') + emoji_16, true},
    {"star", "a*b", true},
    {"question", "a?b", true},
    {"colon", "a:b", true},
    {"quote", "a\"b", true},
    {"less", "a<b", true},
    {"greater", "a>b", true},
    {"pipe", "a|b", true},
    {"backslash", "a\\b", true},
    {"slash", "a/b", true},
    {"control",
     "a\x01"
     "b",
     true},
    {"trailing_dot", "name.", true},
    {"trailing_blank", "name ", true},
    {"dot", ".", true},
    {"dot_dot", "..", true},
    {"empty", "", true},
};

class name_faults : public ::testing::TestWithParam<fault_case> {};

TEST_P(name_faults, name_what_fat_cannot_hold) {
    const fault_case& c = GetParam();
    EXPECT_EQ(!mmcvol::name_fault(c.long_name).empty(), c.refused)
        << mmcvol::name_fault(c.long_name);
}

INSTANTIATE_TEST_SUITE_P(names, name_faults, ::testing::ValuesIn(fault_cases),
                         harness::case_name());

TEST(long_name_slots, carry_the_name_in_thirteen_unit_parts_last_first) {
    const auto slots = mmcvol::long_name_slots("A name of 14 u", 0x5A);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0][0], 0x42);  // the last part, ordinal 2
    EXPECT_EQ(slots[1][0], 0x01);
    EXPECT_EQ(slots[0][11], 0x0F);
    EXPECT_EQ(slots[0][13], 0x5A);
    EXPECT_EQ(slots[0][1], 'u');   // unit 14
    EXPECT_EQ(slots[0][3], 0x00);  // then the end mark
    EXPECT_EQ(slots[0][5], 0xFF);  // then padding
    EXPECT_EQ(slots[1][1], 'A');
}

}  // namespace
