#include "sim/port_sim.h"

#include "platform/lpt1.h"
#include "platform/port.h"
#include "sim/sim_card.h"

namespace {

struct attachment {
    mmcsim::simulated_port* port = nullptr;
    empty_port socket;  // what the port reads with no card model attached
};

// Constant-initialised, so ready before any static initialiser could reach the port, and reached
// with no guard on every access.
attachment instance;

attachment& attached() {
    return instance;
}

}  // namespace

void port_sim_attach(mmcsim::simulated_port* port) {
    attached().port = port;
}

std::uint16_t port_read(std::uint16_t port) {
    attachment& a = attached();
    return a.port != nullptr ? a.port->read(port) : a.socket.read(port);
}

void port_write(std::uint16_t port, std::uint16_t value) {
    attachment& a = attached();
    if (a.port != nullptr) {
        a.port->write(port, value);
    } else {
        a.socket.write(port, value);
    }
}

// The model's accesses cannot fail.
std::uint32_t port_failures() {
    return 0;
}

// The model's data register, as its socket's, holds what is written.
bool port_answers() {
    return true;
}
