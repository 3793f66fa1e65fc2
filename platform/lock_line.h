// The line the holder of a lock writes into its lock file: its process id and its program's name,
// "1234 mmcread-sim". The same on every system, so that it reads the same to a person.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os.h"

inline std::string holder_line(unsigned long pid, const std::string& program) {
    return std::to_string(pid) + " " + program + "\n";
}

// The holder a lock file's text names: pid 0 unless the text starts with a whole line of that
// form. The file is anyone's to write, and the name goes into a message: a control character in it
// becomes '?'.
inline lock_holder parse_holder_line(const std::string& text) {
    lock_holder holder;
    const std::size_t end = text.find('\n');
    if (end == std::string::npos) {
        return holder;
    }
    std::size_t digits = 0;
    std::uint64_t pid = 0;
    // Process ids are 32 bits on every system: at most 10 digits.
    while (digits < end && digits < 10 && text[digits] >= '0' && text[digits] <= '9') {
        pid = pid * 10 + static_cast<std::uint64_t>(text[digits] - '0');
        ++digits;
    }
    if (digits == 0 || text[digits] != ' ' || pid == 0 || pid > 0xFFFFFFFFu) {
        return holder;
    }
    holder.pid = static_cast<unsigned long>(pid);
    holder.program = text.substr(digits + 1, end - digits - 1);
    for (char& c : holder.program) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '?';
        }
    }
    return holder;
}
