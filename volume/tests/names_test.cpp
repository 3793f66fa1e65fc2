// Names and the small facts around them: UTF-16 and UTF-8 both ways, the built-in case folding,
// FAT and exFAT timestamps, paths with a partition number.
#include <gtest/gtest.h>

#include "testing/case_table.h"
#include "volume/names.h"
#include "volume/paths.h"
#include "volume/timestamps.h"

namespace {

using mmcvol::utf16_to_utf8;
using mmcvol::utf8_to_utf16;

// Checks conversions and small parsers of the volume layer against fixed values, with no card or
// image involved. Text conversion, path splitting and wildcard matching each have a table of rows
// and one parameterized test that makes a single call per row. Folding, the exFAT up-case table
// and timestamps are plain tests, as they check several related facts about one input.
struct utf16_case {
    const char* name;
    std::vector<std::uint16_t> units;
    std::string utf8;
};

// EF BF BD is U+FFFD in UTF-8. A lone surrogate costs one replacement and does not swallow its
// neighbour: D83D followed by 'x' still yields the x. The valid pair works out as 0x10000 + (0x3D
// << 10) + 0x200 = 0x1F600. In the last row the input ends right after a high surrogate, so the
// converter must check the length before looking for the second half.
const utf16_case utf16_cases[] = {
    {"ascii", {'a', 'B', ' ', '1'}, "aB 1"},
    {"latin_1", {0x00FC, 0x00DF}, "\xC3\xBC\xC3\x9F"},         // üß
    {"cjk", {0x65E5, 0x672C}, "\xE6\x97\xA5\xE6\x9C\xAC"},     // 日本
    {"surrogate_pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},  // U+1F600
    {"high_surrogate_alone", {0xD83D, 'x'}, "\xEF\xBF\xBDx"},
    {"low_surrogate_alone", {'x', 0xDE00}, "x\xEF\xBF\xBD"},
    {"surrogates_in_the_wrong_order", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"pair_cut_off", {0xD83D}, "\xEF\xBF\xBD"},
};

class utf16_to_utf8_of : public ::testing::TestWithParam<utf16_case> {};

TEST_P(utf16_to_utf8_of, is_utf8_and_a_lone_surrogate_the_replacement_character) {
    const utf16_case& c = GetParam();
    EXPECT_EQ(utf16_to_utf8(c.units.data(), c.units.size()), c.utf8);
}

INSTANTIATE_TEST_SUITE_P(names, utf16_to_utf8_of, ::testing::ValuesIn(utf16_cases),
                         harness::case_name());

struct utf8_case {
    const char* name;
    std::string utf8;
    std::u16string units;
};

const utf8_case utf8_cases[] = {
    {"ascii", "abc", u"abc"},
    {"two_bytes", "\xC3\xBC", u"\u00FC"},
    {"three_bytes", "\xE6\x97\xA5", u"\u65E5"},
    {"four_bytes", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
    // An overlong NUL: two bytes that are no lead.
    {"overlong_nul", "\xC0\x80", u"\uFFFD\uFFFD"},
    {"overlong_slash", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
    {"surrogate_written_as_utf8", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"past_u_10ffff", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"cut_off", "\xE6\x97", u"\uFFFD\uFFFD"},
    {"a_byte_that_is_never_utf8", "a\xFFz", u"a\uFFFDz"},
};

class utf8_to_utf16_of : public ::testing::TestWithParam<utf8_case> {};

TEST_P(utf8_to_utf16_of, is_utf16_and_what_is_not_utf8_the_replacement_character) {
    const utf8_case& c = GetParam();
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.units);
}

INSTANTIATE_TEST_SUITE_P(names, utf8_to_utf16_of, ::testing::ValuesIn(utf8_cases),
                         harness::case_name());

TEST(names, the_built_in_folding_upper_cases_the_scripts_of_card_names) {
    // The distance from small to capital varies, so no single subtraction would do: 0x20 for 'a',
    // 0x50 for 0x0450, 0x26 for 0x03AC, and 0x00FF goes up to 0x0178. The final sigma 0x03C2
    // shares its capital 0x03A3 with the ordinary sigma.
    const struct {
        std::uint16_t small, capital;
    } pairs[] = {
        {'a', 'A'},       {'z', 'Z'},       {0x00E4, 0x00C4}, {0x00FE, 0x00DE}, {0x00FF, 0x0178},
        {0x0101, 0x0100}, {0x0142, 0x0141}, {0x017E, 0x017D}, {0x03B1, 0x0391}, {0x03C2, 0x03A3},
        {0x03AC, 0x0386}, {0x03CE, 0x038F}, {0x0430, 0x0410}, {0x044F, 0x042F}, {0x0450, 0x0400},
        {0x045F, 0x040F}, {0x0491, 0x0490}, {0x0561, 0x0531}, {0x1EA1, 0x1EA0}, {0xFF41, 0xFF21},
    };
    for (const auto& p : pairs) {
        EXPECT_EQ(mmcvol::upcase_unit(p.small), p.capital) << std::hex << p.small;
        // A capital must map to itself, or a name in capitals would not match its own folded form.
        EXPECT_EQ(mmcvol::upcase_unit(p.capital), p.capital) << std::hex << p.capital;
    }
    // Neither letters with a case nor letters of these scripts.
    for (const std::uint16_t unit :
         std::vector<std::uint16_t>{0x00F7, 0x00DF, 0x0138, 0x0149, 0x0030, 0x007E, 0x65E5}) {
        // 0x00F7, the division sign, lies amid the Latin-1 small letters; a plain range minus 0x20
        // would turn it into the multiplication sign 0x00D7.
        EXPECT_EQ(mmcvol::upcase_unit(unit), unit) << std::hex << unit;
    }
    // A default-constructed table uses the built-in rules. The last comparison below has one name
    // as a prefix of the other, which must not count as equal.
    const mmcvol::upcase_table rules;
    EXPECT_TRUE(rules.same("Ünïcödé Ñame.txt", "üNÏcÖdÉ ñAME.TXT"));
    EXPECT_TRUE(rules.same("Кириллица", "КИРИЛЛИЦА"));
    EXPECT_FALSE(rules.same("abc", "abd"));
    EXPECT_FALSE(rules.same("abc", "abcd"));
}

TEST(names, an_exfat_table_maps_runs_and_single_units) {
    // 'a' (0x61) maps to 'A' after 0x61 units mapped to themselves, then the rest unchanged.
    const std::uint8_t table[] = {0xFF, 0xFF, 0x61, 0x00, 0x41, 0x00, 0x43, 0x00};
    // The size is in bytes: eight bytes make four little-endian units. 0xFFFF starts a run and the
    // unit after it is the run's length, here 0x61, which covers 0x00 to 0x60. The next two units
    // then belong to 0x61 and 0x62.
    const mmcvol::result<mmcvol::upcase_table> loaded =
        mmcvol::upcase_table::from_exfat(table, sizeof table);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->upcase('a'), 'A');
    // Deliberately not 'B': the built-in rules would give that, so 'C' shows that the loaded table
    // is the one consulted.
    EXPECT_EQ(loaded->upcase('b'), 'C');
    EXPECT_EQ(loaded->upcase('c'), 'c');  // past the table: itself
    // The last unit inside the identity run, which catches a run that is one too short.
    EXPECT_EQ(loaded->upcase(0x60), 0x60);
    // More units than there are.
    const std::uint8_t too_long[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x41, 0x00};
    // Two runs, of 0xFFFF and 2 units, already make 65537, and one mapped unit follows, while 16
    // bits allow 65536. The table must be refused rather than written past its end.
    EXPECT_FALSE(mmcvol::upcase_table::from_exfat(too_long, sizeof too_long).ok());
}

TEST(timestamps, fat_and_exfat_fields_become_a_date_and_time) {
    // 2021-03-04 05:06:08: date (41 << 9 | 3 << 5 | 4), time (5 << 11 | 6 << 5 | 4).
    const mmcvol::timestamp fat = mmcvol::fat_timestamp(41 << 9 | 3 << 5 | 4, 5 << 11 | 6 << 5 | 4);
    // The year counts from 1980, so 41 is 2021. FAT stores seconds halved, so the 4 in the time
    // field means 8.
    EXPECT_TRUE(fat.valid);
    EXPECT_EQ(mmcvol::format_timestamp(fat), "2021-03-04 05:06");
    // Checked on its own because the formatted text stops at the minutes.
    EXPECT_EQ(fat.second, 8);
    EXPECT_FALSE(fat.utc_offset_known);
    // Zero fields mean month 0 and day 0, which is not a date. The result is marked invalid but
    // can still be formatted.
    const mmcvol::timestamp never = mmcvol::fat_timestamp(0, 0);
    EXPECT_FALSE(never.valid);
    EXPECT_EQ(mmcvol::format_timestamp(never), "1980-00-00 00:00");
    EXPECT_FALSE(mmcvol::fat_timestamp(41 << 9 | 13 << 5 | 4, 0).valid);  // month 13
    // Hour 24 fits the five-bit field, yet is out of range.
    EXPECT_FALSE(mmcvol::fat_timestamp(41 << 9 | 3 << 5 | 4, 24 << 11).valid);

    // exFAT packs both fields into one 32-bit value, the date in the upper half and the time in
    // the lower.
    const std::uint32_t stamp = (41u << 9 | 3 << 5 | 4) << 16 | (5 << 11 | 6 << 5 | 4);
    // 150 ten-millisecond units: the odd second; UTC offset -5:00 as 0x80 | (-20 & 0x7F).
    const mmcvol::timestamp exfat = mmcvol::exfat_timestamp(stamp, 150, 0x80 | 0x6C);
    // 150 units are 1.5 seconds; added to the 8 from the time field they make 9.5, and the
    // fraction is dropped.
    EXPECT_EQ(exfat.second, 9);
    EXPECT_TRUE(exfat.utc_offset_known);
    // The low seven bits are signed and count quarter hours: 0x6C is 108 - 128 = -20, and -20 * 15
    // = -300 minutes.
    EXPECT_EQ(exfat.utc_offset_minutes, -300);
    const mmcvol::timestamp east = mmcvol::exfat_timestamp(stamp, 0, 0x80 | 0x08);
    EXPECT_EQ(east.utc_offset_minutes, 120);
    // Without bit 0x80 the offset counts as unknown, whatever the lower bits hold.
    EXPECT_FALSE(mmcvol::exfat_timestamp(stamp, 0, 0x08).utc_offset_known);
}

struct partition_path_case {
    const char* name;
    const char* text;
    int partition;
    const char* path;
};

// Partition 0 means that no number was given, and then the text comes back whole as the path,
// colon included. A number is split off only when digits alone stand before the first colon;
// "3:a:b" keeps its second colon in the path. Four digits are already too many, so "1234:/a"
// remains a path.
const partition_path_case partition_path_cases[] = {
    {"number_and_path", "2:/DCIM", 2, "/DCIM"},   {"number_alone", "12:", 12, ""},
    {"absolute_path_alone", "/DCIM", 0, "/DCIM"}, {"relative_path_alone", "DCIM", 0, "DCIM"},
    {"colon_without_a_number", ":x", 0, ":x"},    {"number_too_long", "1234:/a", 0, "1234:/a"},
    {"number_without_a_colon", "2", 0, "2"},      {"letter_before_the_number", "a2:/b", 0, "a2:/b"},
    {"colon_in_the_rest", "3:a:b", 3, "a:b"},
};

class partition_path : public ::testing::TestWithParam<partition_path_case> {};

TEST_P(partition_path, a_partition_number_before_a_colon_is_split_off) {
    const partition_path_case& c = GetParam();
    const mmcvol::card_path split = mmcvol::split_partition(c.text);
    EXPECT_EQ(split.partition, c.partition);
    EXPECT_EQ(split.path, c.path);
}

INSTANTIATE_TEST_SUITE_P(paths, partition_path, ::testing::ValuesIn(partition_path_cases),
                         harness::case_name());

}  // namespace

namespace {

struct pattern_case {
    const char* name;
    const char* pattern;
    const char* entry;
    bool fits;
};

const pattern_case pattern_cases[] = {
    {"star_for_the_rest", "IMG_*", "img_0042.jpg", true},
    {"star_for_a_suffix", "*.JPG", "holiday.jpg", true},
    {"star_for_nothing", "a*b", "ab", true},
    {"star_in_the_middle_backtracks", "a*b*c", "aXbXbc", true},
    {"question_for_one", "IMG_00?2.JPG", "IMG_0042.JPG", true},
    {"question_is_not_none", "a?", "a", false},
    {"star_alone_fits_anything", "*", "Very long name.txt", true},
    {"unicode_folded", "CAFÉ*", "café au lait", true},
    {"other_suffix", "*.JPG", "holiday.jpeg", false},
    {"longer_name", "IMG_?", "IMG_42", false},
    {"no_wildcard_is_the_name", "notes.TXT", "NOTES.txt", true},
    {"trailing_star_for_an_empty_rest", "IMG_*", "IMG_", true},
    {"stars_alone_for_an_empty_rest", "IMG_**", "img_", true},
    // U+1F600, two UTF-16 units: one character to '?' and to each step of '*'.
    {"question_for_a_character_of_two_units", "a?b.txt",
     "a\xF0\x9F\x98\x80"
     "b.txt",
     true},
    {"two_questions_for_one_character_of_two_units", "a??b.txt",
     "a\xF0\x9F\x98\x80"
     "b.txt",
     false},
    {"question_after_a_star_for_a_character_of_two_units", "*?", "\xF0\x9F\x98\x80", true},
    {"questions_for_two_characters_of_two_units", "x??", "x\xF0\x9F\x98\x80\xF0\x9F\x98\x81", true},
    {"star_then_two_questions_for_one_character_of_two_units", "*??", "\xF0\x9F\x98\x80", false},
};

class name_pattern : public ::testing::TestWithParam<pattern_case> {};

TEST_P(name_pattern, fits_as_the_volume_compares_names) {
    const pattern_case& c = GetParam();
    // A default table, so the built-in folding applies, including to É, which is two bytes in
    // UTF-8 but must be folded as one letter.
    EXPECT_EQ(mmcvol::upcase_table().fits(c.pattern, c.entry), c.fits);
}

INSTANTIATE_TEST_SUITE_P(names, name_pattern, ::testing::ValuesIn(pattern_cases),
                         harness::case_name());

}  // namespace
