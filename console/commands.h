// The console's commands, once: the loop matches a line against this table and help lists it, so
// that no command can be run without being listed or listed without being run.
#pragma once

#include <cstddef>

#include "console/console_state.h"

struct command_row {
    const char* text;  // what a line must be (exact) or begin with
    bool exact;
    // With exact false: the text must stand alone, followed by the line's end or a blank, so that
    // a word that only begins with it ("lsx") is no command.
    bool word;
    // The argument is the rest of the line after text: empty for a whole-line match. nullptr for
    // exit, which the loop itself ends on, in any case.
    void (*action)(console_state& s, const char* argument);
    const char* usage;  // as help shows it: the command as typed, its arguments in capitals
    const char* what;
};

// In help's order. Matching is case-sensitive and no row's text begins another's, so at most one
// row matches a line and the order decides nothing.
extern const command_row CONSOLE_COMMANDS[];
extern const std::size_t CONSOLE_COMMAND_COUNT;
