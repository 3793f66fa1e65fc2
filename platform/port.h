// The raw port operations everything above is built on. Exactly one provider is linked into each
// program, chosen at build time: the Linux parallel-port device, raw x86 port I/O, the Windows port
// I/O library, or the simulated card.
#pragma once

#include <cstdint>

// Reads one 8-bit I/O register; the register's content is in the low 8 bits of the result.
std::uint16_t port_read(std::uint16_t port);

// Writes the low 8 bits of value to one 8-bit I/O register.
void port_write(std::uint16_t port, std::uint16_t value);

// Port accesses that failed since the program started. A failed read gives what a port with
// nothing attached reads, so whatever was received while this count moved is not the card's.
std::uint32_t port_failures();

// False once no port answered: the port could not be reached (the device not opened or claimed,
// the registers refused), an access to it failed, or its data register was seen not to hold what
// was written to it (none at the address, or none behind the device). Nothing read from it then
// says anything about a card.
bool port_answers();
