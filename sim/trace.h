// What the simulated card saw on the wire, event by event, and its text form.
#pragma once

#include <cstdint>
#include <string>

namespace mmcsim {

struct trace_event {
    enum class kind { chip_select, byte, command };
    kind what;
    int level;                // chip_select: the new CS level (0 selected)
    std::uint8_t mosi, miso;  // byte: what the host sent and what the card sent, MSB first
    bool selected;            // byte: CS was low for this byte
    std::uint8_t index;       // command: CMD index
    std::uint32_t argument;   // command: argument
    int answer;               // command: R1 given, or -1 when the card did not answer
};

// One line of the text trace, without line end, such as:
//   CS 1
//   byte FF -> FF (deselected)
//   CMD17 READ_SINGLE_BLOCK arg 0x00000200 -> R1 0x00
//   CMD0 GO_IDLE_STATE arg 0x00000000 -> no answer
std::string describe(const trace_event& event);

// The MMC name of a command index ("READ_SINGLE_BLOCK"), or nullptr for an index that names no
// command of an MMC in SPI mode.
const char* command_name(std::uint8_t index);

}  // namespace mmcsim
