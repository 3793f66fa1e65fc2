// A port that only records: every access in order, the data register reading back what was last
// written, and status values served from a script. Linked into tests in place of a real provider.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <ostream>
#include <vector>

namespace fake {

struct access {
    bool write;
    std::uint16_t port;
    std::uint16_t value;

    bool operator==(const access& other) const {
        return write == other.write && port == other.port && value == other.value;
    }
};

std::ostream& operator<<(std::ostream& os, const access& a);

inline access read_of(std::uint16_t port, std::uint16_t value) {
    return {false, port, value};
}
inline access write_of(std::uint16_t port, std::uint16_t value) {
    return {true, port, value};
}

struct recording_port {
    std::vector<access> log;
    std::uint8_t data = 0;            // data register
    std::deque<std::uint8_t> status;  // served in order to status reads
    std::uint8_t status_idle = 0x00;  // once the script is used up: bit 7 clear, DO high (idle)

    // Accesses after the first fail_from ones are counted as failed by port_failures(); the values
    // they read and the log stay as they would have been.
    std::size_t fail_from = SIZE_MAX;
    std::uint32_t failures = 0;
    void count_failure();
    // What port_answers() says: false stands for a port whose data register was seen not to hold
    // what was written.
    bool answers = true;

    // Starts afresh with the data register at data_register.
    void reset(std::uint8_t data_register = 0);

    // Queues status values that put these levels on the card's DO pin, one per status read.
    // Bit 7 is inverted by the port; the other status bits are set to junk that must not matter.
    void script_input_levels(std::initializer_list<int> levels);

    // Queues the levels of whole bytes the card sends, MSB first, one byte per exchange.
    void script_input_bytes(std::initializer_list<std::uint8_t> bytes);
    void script_input_bytes(const std::vector<std::uint8_t>& bytes);

    std::vector<access> writes() const;
};

// The instance the port operations of a test program act on.
recording_port& port();

}  // namespace fake
