// What the console needs from the operating system beyond standard C++, one file per system.
#pragma once

#include <cstdio>

// On a console every message must be visible before the call that prints it returns, prompts
// without a line end included; to a file or a pipe the library's own buffering is kept.
void make_console_output_immediate(std::FILE* stream);

// Command lines are read as the bytes that arrive, so that the console's own line rules (a CR
// before the LF is part of the line end, any other CR stays) are the same on every system.
void read_console_input_as_bytes(std::FILE* stream);

// False once the file open in stream has no name left in the file system (its folder or the file
// itself was removed), so whatever is written to it from then on is lost at close.
bool image_file_still_linked(std::FILE* stream);

// The system's empty input (/dev/null, NUL) opened for reading, as a descriptor; -1 when it cannot
// be opened.
int open_empty_input();

// Puts descriptor fd in the place of standard input (descriptor 0). Safe in a signal handler.
void replace_standard_input(int fd);
