#include "testing/recording_port.h"

#include <cstdint>
#include <iomanip>

#include "platform/port.h"

namespace fake {

std::ostream& operator<<(std::ostream& os, const access& a) {
    return os << (a.write ? "write " : "read ") << std::hex << std::showbase << a.port << " "
              << a.value << std::dec << std::noshowbase;
}

void recording_port::reset(std::uint8_t data_register) {
    log.clear();
    status.clear();
    data = data_register;
    status_idle = 0x00;
    fail_from = SIZE_MAX;
    failures = 0;
    answers = true;
}

void recording_port::count_failure() {
    if (log.size() > fail_from) {
        ++failures;
    }
}

void recording_port::script_input_levels(std::initializer_list<int> levels) {
    static std::uint8_t junk = 0x5A;
    for (int level : levels) {
        junk = static_cast<std::uint8_t>(junk * 5 + 3);
        status.push_back(static_cast<std::uint8_t>((level ? 0x00 : 0x80) | (junk & 0x7F)));
    }
}

void recording_port::script_input_bytes(std::initializer_list<std::uint8_t> bytes) {
    script_input_bytes(std::vector<std::uint8_t>(bytes));
}

void recording_port::script_input_bytes(const std::vector<std::uint8_t>& bytes) {
    for (std::uint8_t b : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            script_input_levels({(b >> bit) & 1});
        }
    }
}

std::vector<access> recording_port::writes() const {
    std::vector<access> result;
    for (const access& a : log) {
        if (a.write) {
            result.push_back(a);
        }
    }
    return result;
}

recording_port& port() {
    static recording_port instance;
    return instance;
}

}  // namespace fake

std::uint16_t port_read(std::uint16_t port) {
    fake::recording_port& p = fake::port();
    std::uint16_t value = 0xFF;
    if (port == 0x378) {
        value = p.data;
    } else if (port == 0x379) {
        if (!p.status.empty()) {
            value = p.status.front();
            p.status.pop_front();
        } else {
            value = p.status_idle;
        }
    }
    p.log.push_back({false, port, value});
    p.count_failure();
    return value;
}

void port_write(std::uint16_t port, std::uint16_t value) {
    fake::recording_port& p = fake::port();
    p.log.push_back({true, port, value});
    p.count_failure();
    if (port == 0x378) {
        p.data = static_cast<std::uint8_t>(value);
    }
}

std::uint32_t port_failures() {
    return fake::port().failures;
}

bool port_answers() {
    return fake::port().answers;
}
