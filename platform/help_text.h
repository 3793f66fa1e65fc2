// The layout of a program's --help as a terminal shows it: words wrapped before WIDTH columns, the
// lines after the first indented as far as the first's lead. Both programs' usage texts use it.
#pragma once

#include <sstream>
#include <string>

constexpr std::size_t HELP_TEXT_WIDTH = 100;

// The words of text after lead, in lines of at most HELP_TEXT_WIDTH columns (a longer word stands
// alone), each ending in a line end.
inline std::string wrapped_help(const std::string& lead, const std::string& text) {
    std::string out;
    std::string line = lead;
    std::istringstream in(text);
    bool first = true;
    for (std::string word; in >> word; first = false) {
        if (!first && line.size() + 1 + word.size() > HELP_TEXT_WIDTH) {
            out += line + "\n";
            line = std::string(lead.size(), ' ');
            first = true;
        }
        line += (first ? "" : " ") + word;
    }
    return out + line + "\n";
}
