#pragma once

#include <cstdio>

// On a console every message must be visible before the call that prints it returns, prompts
// without a line end included; to a file or a pipe the library's own buffering is kept.
void make_console_output_immediate(std::FILE* stream);
