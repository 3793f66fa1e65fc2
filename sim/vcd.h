// The four lines of the card's socket as a Value Change Dump, the waveform file logic analyzer
// software (PulseView, GTKWave) opens. One time step is one port access; a legacy ISA parallel port
// takes about 1 us per access, hence the timescale. Written as the session runs: the writer holds
// only the levels last written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "link/wiring.h"

namespace mmcsim {

// The lines as a set of bits, 1 for a high level, by line whatever the wiring's pins.
constexpr std::uint8_t WIRE_CS = line_bit(card_line::cs);      // card CS, low selects the card
constexpr std::uint8_t WIRE_SCK = line_bit(card_line::sck);    // card CLK
constexpr std::uint8_t WIRE_MOSI = line_bit(card_line::mosi);  // card DI
// card DO as it leaves the card, before the port inverts it
constexpr std::uint8_t WIRE_MISO = line_bit(card_line::miso);

class vcd_writer {
  public:
    // Writes the header and the levels at time 0 to out, which stays the caller's.
    vcd_writer(std::FILE* out, std::uint8_t levels);

    // The levels after the access numbered time (the first access is 1). Nothing is written when
    // no line changed; times must not go back.
    void levels_at(std::uint64_t time, std::uint8_t levels) {
        if (levels != levels_) {
            write_changes(time, levels);
        }
    }

    // Marks the end of the session at time, so that viewers show the lines up to there, and
    // flushes the file. False when writing failed, now or before.
    bool finish(std::uint64_t time);

    // The system's reason (errno) for the first write that failed; 0 when none did or the
    // system gave none.
    int error() const { return error_; }

  private:
    void write_changes(std::uint64_t time, std::uint8_t levels);
    void write_time(std::uint64_t time);
    void write(const char* text, std::size_t length);

    std::FILE* out_;
    std::uint8_t levels_;
    std::uint64_t time_ = 0;  // the last time written
    bool failed_ = false;
    int error_ = 0;
};

}  // namespace mmcsim
