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

constexpr std::uint16_t STATUS_OFFSET = 1;   // status register = lpt_base + 1
constexpr std::uint16_t CONTROL_OFFSET = 2;  // control register = lpt_base + 2

// One register access on the slowest port the adapter sits on, a legacy ISA-speed port's: the
// lines move no faster, so a wait that must last on every port counts in these.
std::chrono::nanoseconds port_access_time();

// The wiring the lines below drive: the adapter's own unless the program chose another at
// start-up, with set_wiring before the card is first opened (a bus made takes its masks then).
// The row must be sound (wiring_is_sound); nothing changes it while a card is in use.
void set_wiring(const wiring& row);
const wiring& link_wiring();

// What the port held before the cable's own needs were met: the data register and, for a cable
// that needs a control bit, the control register.
struct cable_state {
    std::uint8_t data;
    std::uint8_t control;
};

// Meets the wiring's needs besides its four lines: its power and enable data bits set and
// cleared (every other data bit as read), and its control bits set. A wiring with none costs no
// access; the control register is read and written only by a wiring with control bits.
cable_state cable_on();
// Puts back what cable_on changed, as it was before: the power and enable bits, the control
// register. Every other bit as it is now.
void cable_off(const cable_state& before);

// The data register as it stands, and written whole: for putting every line back as it was found.
std::uint8_t data_lines();
void put_data_lines(std::uint8_t value);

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
