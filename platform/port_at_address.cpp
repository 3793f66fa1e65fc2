#include "platform/port_at_address.h"

#include <string>

#include "platform/data_register_check.h"
#include "platform/lpt1.h"
#include "platform/port.h"
#include "platform/port_address.h"
#include "platform/port_choice.h"

namespace {

// The data register's address: LPT1's unless --port names another.
std::uint16_t data_register = LPT1_DATA;

// Kept apart from the registers, so that asking for it never reaches for them: set when they
// could not be reached, or the data register did not hold what was written to it.
bool no_port_answered = false;

// The two registers, or the memory of having failed to reach them: after one failure no further
// attempt is made, so a port out of reach costs one message, not one per access.
struct registers {
    bool reachable;
    empty_port unreachable;  // while they cannot be reached
    data_register_check check;
};

registers& opened() {
    static registers instance = [] {
        const bool reachable = io_open(data_register);
        no_port_answered = no_port_answered || !reachable;
        return registers{reachable, empty_port(data_register), {}};
    }();
    return instance;
}

}  // namespace

std::uint16_t port_read(std::uint16_t port) {
    if (port != data_register && port != data_register + 1 && port != data_register + 2) {
        return OPEN_BUS;  // the port's other addresses (EPP, ECP) stay out of reach
    }
    registers& r = opened();
    if (!r.reachable) {
        return r.unreachable.read(port);
    }
    const std::uint8_t value = io_in(port);
    if (port == data_register && r.check.first_mismatch(value)) {
        no_port_answered = true;
        io_report_data_register(data_register, value, r.check.last_written());
    }
    return value;
}

void port_write(std::uint16_t port, std::uint16_t value) {
    if (port != data_register && port != data_register + 2) {
        return;  // the status register is read-only
    }
    registers& r = opened();
    const auto byte = static_cast<std::uint8_t>(value & 0xFF);
    if (r.reachable) {
        io_out(port, byte);
        if (port == data_register) {
            r.check.written(byte);
        }
    } else {
        r.unreachable.write(port, byte);
    }
}

// Neither method learns of an access that fails: once access is granted the in and out
// instructions cannot fail, and the port I/O library reports nothing about its accesses.
std::uint32_t port_failures() {
    return 0;
}

bool port_answers() {
    return !no_port_answered;
}

port_choice find_port(const std::string& name) {
    port_choice choice = choose_port_address(name);
    if (choice.ok) {
        data_register = choice.data_register;
    }
    return choice;
}

const port_help& port_help_text() {
    static const port_help text{PORT_ADDRESS_HELP, io_port_finding()};
    return text;
}
