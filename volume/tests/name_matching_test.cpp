// Paths typed without regard to case, by long name, found on every volume the tools made: one
// table of cases run on each FAT volume, which matches by the built-in rules, and on each exFAT
// volume, which matches through its own up-case table. Short names are FAT's alone
// (fat_images_test).
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "testing/case_table.h"
#include "volume/tests/image_fixture.h"

namespace {

using voltest::volume_case;

// Resolves typed paths on opened volumes and compares the outcome with the text a row expects. The
// rows are multiplied by the volumes into one parameter list; for each pair the fixture opens the
// volume, and the test body resolves the optional starting folder and then the typed path from
// there. A success must spell names as the volume stores them, not as they were typed, and a
// failure must give the exact error text.
struct lookup_case {
    const char* name;
    const char* from;   // the folder the path is typed in, from the root
    const char* typed;  // the path typed there
    bool found;
    const char* expected;  // the path found, as trail_text writes it, or the error
};

// An error names the missing part as typed but its folder as stored, and the walk ends at the
// first part that fails: /Nested/none/deep.txt gives "no none in /Nested" and says nothing of
// deep.txt. Dots and doubled slashes leave no trace in the result, and ".." at the root stays
// there.
const lookup_case lookup_cases[] = {
    {"capitals_of_a_lower_case_name", "", "/HELLO.TXT", true, "/hello.txt"},
    {"every_level_of_a_path", "", "/nested/LEVEL 2/level 3/DEEP.TXT", true,
     "/Nested/Level 2/Level 3/deep.txt"},
    {"latin_marks_in_mixed_case", "", "/ünïcödé ÑAME.TXT", true, "/Ünïcödé ñame.txt"},
    {"latin_marks_in_capitals", "", "/ÜNÏCÖDÉ ÑAME.TXT", true, "/Ünïcödé ñame.txt"},
    {"greek_in_small_letters", "", "/ελληνικά αρχεία.txt", true, "/Ελληνικά αρχεία.txt"},
    {"greek_in_capitals_with_tonos", "", "/ΕΛΛΗΝΙΚΆ ΑΡΧΕΊΑ.TXT", true, "/Ελληνικά αρχεία.txt"},
    {"cyrillic_in_capitals", "", "/КИРИЛЛИЦА.txt", true, "/Кириллица.txt"},
    {"cyrillic_in_small_letters", "", "/кириллица.TXT", true, "/Кириллица.txt"},
    {"small_letters_of_a_mixed_case_name", "", "/mixedcase.txt", true, "/MixedCase.TxT"},
    {"mixed_case_of_a_lower_case_name", "", "/Lower.TXT", true, "/lower.txt"},
    {"a_long_name_among_many", "", "/many/FILE NUMBER 042 WITH A LONG NAME.TXT", true,
     "/Many/file number 042 with a long name.txt"},
    {"a_dot_in_a_path_from_the_root_folder", "", "sizes/./SIZE 4097.BIN", true,
     "/Sizes/size 4097.bin"},
    {"dot_dot_and_doubled_slashes", "", "/Nested/../Nested/Level 2/..//", true, "/Nested"},
    {"dot_dot_at_the_root", "", "/..", true, "/"},
    {"nothing_typed", "", "", true, "/"},
    {"from_a_folder_other_than_the_root", "/Nested", "level 2/LEVEL 3", true,
     "/Nested/Level 2/Level 3"},
    {"a_name_that_is_not_there", "", "/nothing.txt", false, "no nothing.txt in /"},
    {"one_letter_more", "", "/HELLO.TXTS", false, "no HELLO.TXTS in /"},
    {"a_folder_that_is_not_there", "", "/Nested/none/deep.txt", false, "no none in /Nested"},
    {"a_file_taken_for_a_folder", "", "/hello.txt/more", false,
     "/hello.txt is a file, not a folder"},
};

struct lookup_on_volume {
    std::string name;  // the volume's, then the case's
    volume_case volume;
    bool exfat;
    lookup_case lookup;
};

// N is deduced from the array, so volume tables of different lengths can be passed. Adds one row
// for each pair of volume and lookup case.
template <std::size_t N>
void add_rows(std::vector<lookup_on_volume>& rows, const volume_case (&volumes)[N], bool exfat) {
    for (const volume_case& v : volumes) {
        for (const lookup_case& c : lookup_cases) {
            // The volume's name goes in front so that the same case on two volumes can be told
            // apart in the test names.
            rows.push_back({std::string(v.name) + "_" + c.name, v, exfat, c});
        }
    }
}

std::vector<lookup_on_volume> on_every_volume() {
    std::vector<lookup_on_volume> rows;
    add_rows(rows, voltest::fat_volumes, false);
    add_rows(rows, voltest::exfat_volumes, true);
    return rows;
}

class path_lookup : public ::testing::TestWithParam<lookup_on_volume> {
  protected:
    // The skip check stands before the card is made, since the card is built from an image. A
    // failed ASSERT here keeps the test body from running, so the body can use the volume without
    // checking it again.
    void SetUp() override {
        if (GetParam().exfat) {
            SKIP_WITHOUT_EXFAT_FILES();
        } else {
            SKIP_WITHOUT_IMAGES();
        }
        card = std::make_unique<voltest::opened_card>(GetParam().volume.card);
        std::string error;
        ASSERT_TRUE(card->open(GetParam().volume.partition, error)) << error;
        // Guards the point of the row: a volume of the wrong kind could still pass the lookups
        // while exercising the other set of matching rules.
        ASSERT_EQ(card->get().kind() == mmcvol::volume_kind::exfat, GetParam().exfat);
    }

    // A pointer, because the card can be built only once the parameter is known and the skip check
    // has passed. The volume reference in the test body is valid as long as this lives.
    std::unique_ptr<voltest::opened_card> card;
};

TEST_P(path_lookup, finds_the_entry_whatever_the_case_or_says_what_is_missing) {
    const lookup_case& c = GetParam().lookup;
    mmcvol::volume& v = card->get();
    mmcvol::trail from;
    // With no starting folder the default-constructed trail stands for the root. Otherwise the
    // folder is resolved first, under an ASSERT, so that a bad start is not mistaken for a failed
    // lookup.
    if (*c.from != '\0') {
        const mmcvol::result<mmcvol::trail> folder = mmcvol::resolve_path(v, {}, c.from);
        ASSERT_TRUE(folder.ok()) << folder.error();
        from = folder.value();
    }
    const mmcvol::result<mmcvol::trail> place = mmcvol::resolve_path(v, from, c.typed);
    if (c.found) {
        ASSERT_TRUE(place.ok()) << place.error();
        EXPECT_EQ(mmcvol::trail_text(place.value()), c.expected);
    } else {
        ASSERT_FALSE(place.ok()) << c.typed << " was found";
        EXPECT_EQ(place.error(), c.expected);
    }
    // A lookup must not make the volume report problems, even when the name is missing. The
    // message runs only on failure, so front() is never called on an empty list.
    EXPECT_TRUE(v.problems().empty()) << v.problems().front();
}

INSTANTIATE_TEST_SUITE_P(tools, path_lookup, ::testing::ValuesIn(on_every_volume()),
                         harness::case_name());

}  // namespace
