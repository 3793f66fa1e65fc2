// The LPT ports Windows knows: the present devices of the Ports (COM & LPT) setup class whose port
// name is LPTn, each with the I/O ranges the system gave it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct io_range {
    std::uint32_t first, last;
};

struct windows_lpt_port {
    std::string name;          // "LPT3"
    std::string description;   // "ECP Printer Port (LPT3)"; may be empty
    std::vector<io_range> io;  // in the order of the device's resources; may be empty
};

struct windows_lpt_list {
    bool ok = false;
    std::string error;  // when not ok: what failed and Windows' reason
    std::vector<windows_lpt_port> ports;
};

windows_lpt_list windows_lpt_ports();
