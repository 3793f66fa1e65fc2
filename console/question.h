// The answer to a question asked before something that cannot be undone.
#pragma once

#include <cstdint>
#include <cstdio>

enum class answer : std::uint8_t {
    yes,
    other,        // anything else, a line too long and the end of input included
    interrupted,  // Ctrl-C while it waited
};

// Reads one line from in, the question just printed without a line end to out, which is flushed
// first. Ctrl-C ends the wait and ends the question's line on out; the console reads its next
// command afterwards.
answer read_answer(std::FILE* in, std::FILE* out);
