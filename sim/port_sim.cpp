#include "sim/port_sim.h"

#include <system_error>
#include <utility>

#include "platform/lpt1.h"
#include "platform/port.h"
#include "sim/sim_card.h"

namespace {

struct attachment {
    mmcsim::simulated_port* port = nullptr;
    std::filesystem::path served_file;
    empty_port socket;  // what the port reads with no card model attached
};

attachment& attached() {
    static attachment instance;
    return instance;
}

}  // namespace

void port_sim_attach(mmcsim::simulated_port* port, std::filesystem::path served_file) {
    attachment& a = attached();
    a.port = port;
    a.served_file = port != nullptr ? std::move(served_file) : std::filesystem::path();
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

// By identity, not by name: a link, another spelling of the path or a hard link is the same file.
bool port_serves_file(const char* path) {
    const attachment& a = attached();
    if (a.served_file.empty()) {
        return false;
    }
    std::error_code ignored;
    return std::filesystem::equivalent(path, a.served_file, ignored);
}
