// The operator's console: one command per input line until "exit" or the end of input.
#pragma once

#include <cstdio>
#include <functional>

// What the program around the console knows and the console cannot find out by itself.
struct console_settings {
    // Whether path names the image file the simulated card serves, under any name or link: the
    // file command must never open it for writing, which would already truncate it. Empty: no
    // file is served, as on hardware.
    std::function<bool(const char* path)> is_served_image;
    // The program's name, for the line on standard error when its output cannot be written.
    const char* program = "mmcread";
};

// Once out has failed (a full disk, a pipe whose reader has gone), a stop request: a copy stops as
// at Ctrl-C, and the console ends.
void watch_output(std::FILE* out);

// Greets the operator, then reads and carries out command lines from in, writing everything the
// operator sees to out. Returns the program's exit status: 0, or 1 when out could not be written
// (said on standard error).
int run_console(std::FILE* in, std::FILE* out, const console_settings& settings = {});
