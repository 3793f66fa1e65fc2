// The four signal lines between the first parallel port and the card.
#pragma once

#include <chrono>
#include <cstdint>

#include "link/wiring.h"

// Data register of the parallel port the adapter is on; the status register is the next address.
// LPT1's unless the program names another port at start-up, with set_lpt_base before the first
// port access; nothing changes it after that.
extern std::uint16_t lpt_base;
void set_lpt_base(std::uint16_t data_register);

constexpr std::uint16_t STATUS_OFFSET = 1;  // status register = lpt_base + 1

// One register access on the slowest port the adapter sits on, a legacy ISA-speed port's: the
// lines move no faster, so a wait that must last on every port counts in these.
std::chrono::nanoseconds port_access_time();

// The wiring's lines as the link drives them. Output lines, bits of the data register:
constexpr std::uint8_t CS_MASK = WIRING.cs;          // card CS, low selects the card
constexpr std::uint8_t CLOCK_MASK = WIRING.sck;      // card SCK
constexpr std::uint8_t DATA_OUT_MASK = WIRING.mosi;  // card DI
// Input line, a bit of the status register: card DO, as the port reports it.
constexpr std::uint8_t DATA_IN_MASK = WIRING.miso;

// A level is a byte: zero drives the line low, anything else high. Only the low 8 bits of the
// number passed count, so 0x100 is low and -1 is high.
void set_cs(int level);
void set_clock(int level);
void set_data(int level);

// Bit 7 of the status register at port_base + 1, as 0 or 1.
int status_bit7(std::uint16_t port_base);

// Level on the card's DO pin, 0 or 1, from its status bit: a port that inverts the bit (BUSY)
// reads a clear bit for a high pin.
int get_input();

// Port accesses that failed since the program started. A failed read gives what a port with
// nothing attached reads, so whatever the lines received while this count moved is not the card's.
std::uint32_t failed_port_accesses();
