// Small text builders for expected output.
#pragma once

#include <string>

namespace harness {

// text, times times over: runs of the same bytes on the wire or of lines on the screen.
inline std::string repeated(const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

}  // namespace harness
