// What the simulated card saw on the wire, event by event, and its text form.
#pragma once

#include <cstdint>
#include <string>

namespace mmcsim {

struct trace_event {
    enum class kind {
        chip_select,
        byte,
        command,
        setup_violation,
        write_token,    // a token the card took in a write: value, and number the block it starts
        data_response,  // value the data response for block number
        busy,           // a write's or an erase's busy ended after number bytes
    };
    kind what;
    int level;                // chip_select: the new CS level (0 selected)
    std::uint8_t mosi, miso;  // byte: what the host sent and what the card sent, MSB first
    bool selected;            // byte: CS was low for this byte
    std::uint8_t index;       // command: CMD index
    std::uint32_t argument;   // command: argument
    int answer;               // command: R1 given, or -1 when the card did not answer
    bool application;         // command: came after APP_CMD (an ACMD)
    bool mmc;                 // command: the card is an MMC, whose CMD8 is SEND_EXT_CSD
    bool has_trailer;         // command: R3 or R7, the R1 followed by trailer
    std::uint32_t trailer;    // command: the four bytes after the R1 (R2: the one byte)
    std::uint8_t value;       // write_token, data_response
    std::uint64_t number;     // write_token, data_response: block number; busy: bytes
};

// One line of the text trace, without line end, such as:
//   CS 1
//   byte FF -> FF (deselected)
//   CMD17 READ_SINGLE_BLOCK arg 0x00000200 -> R1 0x00
//   CMD0 GO_IDLE_STATE arg 0x00000000 -> no answer
//   ACMD41 SD_SEND_OP_COND arg 0x40000000 -> R1 0x00
//   CMD58 READ_OCR arg 0x00000000 -> R1 0x00 R3 0xC0FF8000
//   CMD13 SEND_STATUS arg 0x00000000 -> R1 0x00 R2 0x20
//   data token 0xFC, block 16
//   stop token 0xFD
//   data response 0x05 (accepted), block 16
//   busy 6 bytes
//   setup violation: DI changed with the rising clock edge
std::string describe(const trace_event& event);

// The name of a command index ("READ_SINGLE_BLOCK"), or nullptr for an index that names no command
// of an MMC or SD card in SPI mode; application is for an ACMD, an index after APP_CMD, and mmc for
// a command an MMC takes, where the two standards name an index differently.
const char* command_name(std::uint8_t index, bool application = false, bool mmc = false);

}  // namespace mmcsim
