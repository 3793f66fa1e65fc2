// Runs the console in process on a given input and collects everything it printed.
#pragma once

#include <cstdio>
#include <string>

#include "console/console.h"

namespace harness {

struct console_run {
    std::string output;
    int status;
};

// Input and output are in-memory streams; the input may hold any bytes, NULs included.
inline console_run run_console_on(const std::string& input, const console_settings& settings = {}) {
    std::string in_copy = input.empty() ? std::string(1, '\0') : input;
    std::FILE* in = fmemopen(in_copy.data(), input.empty() ? 1 : input.size(), "rb");
    if (input.empty()) {
        std::fgetc(in);  // leave a stream that is already at its end
    }
    char* out_buffer = nullptr;
    std::size_t out_size = 0;
    std::FILE* out = open_memstream(&out_buffer, &out_size);
    const int status = run_console(in, out, settings);
    std::fclose(out);
    std::fclose(in);
    console_run result{std::string(out_buffer, out_size), status};
    std::free(out_buffer);
    return result;
}

}  // namespace harness
