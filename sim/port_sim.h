// The simulated card as the provider of port_read and port_write: the program or test attaches a
// simulated_port and every port access of the system goes to it.
#pragma once

namespace mmcsim {
class simulated_port;
}

// Non-owning: the port must outlive its attachment. nullptr detaches; with nothing attached the
// port reads as an empty socket, a parallel port with nothing plugged in.
void port_sim_attach(mmcsim::simulated_port* port);
