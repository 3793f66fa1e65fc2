// Which parallel port the hardware program uses, and the ports this machine has: what mmcread's
// --port and --list-ports do. Each access method defines these beside its port_read and
// port_write: the parallel-port device in its own file, raw port I/O and the port I/O library,
// which both name a port by its address, in the provider they share (port_at_address.cpp), all but
// list_ports.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The operator's name for the port, read the way this access method names one: the device's path
// for the parallel-port device, the data register's I/O address for raw port I/O and for the port
// I/O library. Called once, before the first port access; the access method uses the port found
// from then on, and the lines must use the data register it gives (link/choose_port.h does both).
struct port_choice {
    bool ok = false;
    std::uint16_t data_register = 0;  // the address the link reads and writes (lpt_base)
    std::string error;                // when not ok: one line saying what is valid
};
port_choice find_port(const std::string& name);

// The words of --help about the port on this build.
struct port_help {
    const char* value;    // what PORT is, with an example and the default
    const char* finding;  // how to find the port a card is on, on this system
};
const port_help& port_help_text();

// Prints the ports this machine has to out, each with whether its data register holds what is
// written to it: a port that does not is no port, whatever the system says. Returns the program's
// exit status: 0, or 1 when the system's list of ports cannot be had.
int list_ports(std::FILE* out);
