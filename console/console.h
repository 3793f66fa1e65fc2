// The operator's console: one command per input line until "exit" or the end of input.
#pragma once

#include <cstdio>

// Greets the operator, then reads and carries out command lines from in, writing everything the
// operator sees to out. Returns the program's exit status, 0.
int run_console(std::FILE* in, std::FILE* out);
