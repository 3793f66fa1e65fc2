// The access methods that reach the port's registers at their I/O addresses, raw port I/O and the
// port I/O library, share one provider of the port operations (port_at_address.cpp): the data
// register at the address --port gives, LPT1's by default, and the status register after it; the
// read-back check of the data register; the choice of the port by its address and its words in
// --help. Each method defines the functions below in its own file, with its own primitives and its
// own words.
#pragma once

#include <cstdint>

// Makes the data register at data_register and the status register after it reachable. Called
// once, at the first access of either. False, once the method has said why on standard error,
// when they cannot be reached: the port then reads as one with nothing attached.
bool io_open(std::uint16_t data_register);

// One register read or written, once io_open has reached the registers.
std::uint8_t io_in(std::uint16_t port);
void io_out(std::uint16_t port, std::uint8_t value);

// Says on standard error, in the method's words, that the data register read back something other
// than what was last written to it: no port is there, card or no card.
void io_report_data_register(std::uint16_t data_register, std::uint8_t read, std::uint8_t written);

// How to find the address of the port a card is on, on this system (port_help::finding).
const char* io_port_finding();
