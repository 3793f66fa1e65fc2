// The simulated card as the provider of port_read and port_write: the program or test attaches a
// simulated_port and every port access of the system goes to it.
#pragma once

namespace mmcsim {
class simulated_port;
}

// Non-owning: the port must outlive its attachment. nullptr detaches; with nothing attached
// port_read returns 0xFF and port_write does nothing.
void port_sim_attach(mmcsim::simulated_port* port);
