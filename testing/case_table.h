// A case table, the one form the tests give a table of cases: a struct with a `name` field, an
// array of rows `{"what_it_shows", ...}`, a TEST_P, and
// INSTANTIATE_TEST_SUITE_P(group, suite, ::testing::ValuesIn(rows), harness::case_name());
// A table run on each of several things (every kind of card, every volume) is the product made
// into rows of its own, each named after both. No loop over rows inside one test, no name maker
// or printer of a test's own.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace harness {

// Names each test of a table after its row's name: letters, digits and underscores only, each name
// once in its table, or GoogleTest refuses the table. The name says which row failed, so rows need
// no printer; the program's gtest_discover_tests takes NO_PRETTY_VALUES, or ctest's names would
// carry the row's bytes as well.
struct case_name {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

}  // namespace harness
