#include "platform/port_sim.h"

#include "platform/port.h"
#include "sim/sim_card.h"

namespace {

mmcsim::simulated_port* attached = nullptr;

}  // namespace

void port_sim_attach(mmcsim::simulated_port* port) {
    attached = port;
}

std::uint16_t port_read(std::uint16_t port) {
    return attached != nullptr ? attached->read(port) : 0xFF;
}

void port_write(std::uint16_t port, std::uint16_t value) {
    if (attached != nullptr) {
        attached->write(port, value);
    }
}
