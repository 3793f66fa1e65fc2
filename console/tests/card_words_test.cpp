// The words of the file commands' lines and the text they show of a card: quoted words split,
// empty ones kept and, where a path is wanted, refused; control characters escaped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/card_files.h"
#include "testing/captured_output.h"
#include "testing/case_table.h"

namespace {

struct words_case {
    const char* name;
    const char* line;
    bool closed;
    std::vector<std::string> words;
};

const words_case words_cases[] = {
    {"blanks_separate", " a  b ", true, {"a", "b"}},
    {"quotes_hold_blanks", " \"a b\" c", true, {"a b", "c"}},
    {"quotes_inside_a_word", " x\"y z\"w", true, {"xy zw"}},
    // An unset shell variable in quotes: the word is there, empty, for the command to refuse.
    {"empty_quoted_word_first", " \"\" dest", true, {"", "dest"}},
    {"empty_quoted_word_last", " source \"\"", true, {"source", ""}},
    {"empty_quoted_word_between", " a \"\" b", true, {"a", "", "b"}},
    {"open_quote", " \"a b", false, {"a b"}},
    {"nothing", "", true, {}},
};

class split_line : public ::testing::TestWithParam<words_case> {};

TEST_P(split_line, gives_each_word_and_whether_its_quotes_close) {
    const words_case& c = GetParam();
    std::vector<std::string> words;
    EXPECT_EQ(split_words(c.line, words), c.closed);
    EXPECT_EQ(words, c.words);
}

INSTANTIATE_TEST_SUITE_P(card_words, split_line, ::testing::ValuesIn(words_cases),
                         harness::case_name());

struct path_case {
    const char* name;
    const char* command;
    const char* text;  // after the command's blank
    bool given;
    const char* path;     // when given
    const char* printed;  // else
};

const path_case path_cases[] = {
    {"blanks_kept_without_quotes", "ls", "a name with blanks", true, "a name with blanks", ""},
    {"quoted", "cd", "\"Level 2\"", true, "Level 2", ""},
    {"nothing_typed_is_the_current_folder", "ls", "", true, "", ""},
    {"empty_quotes_to_ls", "ls", "\"\"", false, "",
     "ls: an empty path (\"\") names nothing. ls alone lists the current folder.\n"},
    {"empty_quotes_to_cd", "cd", "\"\"", false, "", "cd: an empty path (\"\") names nothing.\n"},
    {"two_words", "ls", "\"a\" \"b\"", false, "",
     "ls takes one path: a path holding blanks in double quotes.\n"},
    {"open_quote", "cd", "\"a", false, "", "cd: a double quote is not closed.\n"},
};

class path_of_line : public ::testing::TestWithParam<path_case> {};

TEST_P(path_of_line, is_the_one_path_or_refused_with_its_reason) {
    const path_case& c = GetParam();
    harness::captured_output out;
    const std::optional<std::string> path = path_argument(out.stream(), c.command, c.text);
    ASSERT_EQ(path.has_value(), c.given);
    if (c.given) {
        EXPECT_EQ(*path, c.path);
    }
    EXPECT_EQ(out.text(), c.printed);
}

INSTANTIATE_TEST_SUITE_P(card_words, path_of_line, ::testing::ValuesIn(path_cases),
                         harness::case_name());

struct shown_case {
    const char* name;
    std::string text;
    std::string shown;
    bool controls;
};

const shown_case shown_cases[] = {
    {"plain", "DCIM/100CANON", "DCIM/100CANON", false},
    {"esc_sequence", "a\x1B[2Jb", "a\\x1B[2Jb", true},
    {"newline_and_nul", std::string("a\nb\0c", 5), "a\\x0Ab\\x00c", true},
    {"del",
     "a\x7F"
     "b",
     "a\\x7Fb", true},
    // U+009B (CSI) and U+0085 (NEL): C1 controls, two bytes of UTF-8 each.
    {"c1_csi",
     "a\xC2\x9B"
     "2Jb",
     "a\\x9B2Jb", true},
    {"c1_nel",
     "a\xC2\x85"
     "b",
     "a\\x85b", true},
    {"c1_first_and_last", "\xC2\x80\xC2\x9F", "\\x80\\x9F", true},
    // Letters next to the C1 controls in UTF-8 are shown as they are.
    {"no_break_space_and_e_acute", "\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9", false},
    {"emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", false},
    {"lead_byte_at_the_end", "a\xC2", "a\xC2", false},
};

class shown_text : public ::testing::TestWithParam<shown_case> {};

TEST_P(shown_text, escapes_every_control_a_terminal_acts_on) {
    const shown_case& c = GetParam();
    EXPECT_EQ(shown(c.text), c.shown);
    EXPECT_EQ(holds_controls(c.text), c.controls);
}

INSTANTIATE_TEST_SUITE_P(card_words, shown_text, ::testing::ValuesIn(shown_cases),
                         harness::case_name());

}  // namespace
