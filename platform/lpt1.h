// The first parallel port as the adapter uses it, and what such a port reads with nothing behind
// it. The port's own facts, kept here once for every access method.
#pragma once

#include <chrono>
#include <cstdint>

constexpr std::uint16_t LPT1_DATA = 0x0378;    // data register: D0-D7 on pins 2-9
constexpr std::uint16_t LPT1_STATUS = 0x0379;  // status register: BUSY, ACK, PE, SELECT, ERROR
// Control register: STROBE, AUTOFD, INIT, SELECT IN on pins 1, 14, 16, 17, all but INIT inverted
// by the port. Only a cable that takes an enable from one of them has it written.
constexpr std::uint16_t LPT1_CONTROL = 0x037A;

// One register access of a legacy ISA-speed port, the slowest the adapter sits on: the port's
// speed sets the bit rate, and a wait that must last on every port counts in these.
constexpr std::chrono::microseconds LEGACY_PORT_ACCESS{1};

// Status register of a port with nothing attached: every input pin floats high, and the port
// inverts BUSY into bit 7, so a missing card's DO reads as a high level.
constexpr std::uint8_t STATUS_NOTHING_ATTACHED = 0x7F;
// A register address nothing answers reads as an empty bus.
constexpr std::uint8_t OPEN_BUS = 0xFF;

// The registers of a port that is there but has nothing attached, for an access method that
// cannot reach the port: the data and control registers hold what was last written to them, as
// the port's output latches do, so the line levels stay consistent; the status register reads as
// open inputs.
class empty_port {
  public:
    // The port whose data register is at data_register, its status register the next address.
    constexpr explicit empty_port(std::uint16_t data_register = LPT1_DATA)
        : address_(data_register) {}

    std::uint16_t read(std::uint16_t port) const {
        if (port == address_) {
            return data_;
        }
        if (port == address_ + 2) {
            return control_;
        }
        return port == address_ + 1 ? STATUS_NOTHING_ATTACHED : OPEN_BUS;
    }

    void write(std::uint16_t port, std::uint16_t value) {
        if (port == address_) {
            data_ = static_cast<std::uint8_t>(value & 0xFF);
        } else if (port == address_ + 2) {
            control_ = static_cast<std::uint8_t>(value & 0xFF);
        }
    }

  private:
    std::uint16_t address_;
    std::uint8_t data_ = 0x00;
    std::uint8_t control_ = 0x00;
};
