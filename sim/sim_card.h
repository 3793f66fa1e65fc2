// A MultiMediaCard in SPI mode behind a model of the first parallel port's data and status
// registers. The card sees only line changes on the data register and answers only through status
// bit 7, as a real card on the adapter would.
//
// The card side of the wire keeps its own constants instead of sharing the host's: a wrong command
// index or token on the host side then shows up as a card that does not answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/card_image.h"
#include "sim/trace.h"

namespace mmcsim {

class vcd_writer;

// The port as the adapter is wired to it.
constexpr std::uint16_t PORT_DATA = 0x378;    // LPT1 data register
constexpr std::uint16_t PORT_STATUS = 0x379;  // LPT1 status register
constexpr std::uint8_t LINE_CS = 0x01;        // pin 2, D0: card CS, low selects the card
constexpr std::uint8_t LINE_CLOCK = 0x02;     // pin 3, D1: card SCK
constexpr std::uint8_t LINE_DI = 0x04;        // pin 4, D2: card DI
constexpr std::uint8_t STATUS_BUSY = 0x80;    // pin 11, BUSY: card DO, inverted by the port

// Card clocks with CS high that must pass after power-up before the card takes its first command.
constexpr int POWER_UP_CLOCKS = 74;
// The standard allows a card 0 to 8 bytes (NCR) between a command and its R1.
constexpr int NCR_MAX_BYTES = 8;

enum class block_fault { none, r1_error, error_token, no_token, bad_crc };

struct card_options {
    bool present = true;      // false: no card, DO floats high (pull-up): status bit 7 reads 0
    int idle_attempts = 0;    // CMD1 answers 0x01 this many times, then 0x00
    bool stuck_idle = false;  // CMD1 answers 0x01 forever
    // 0xFF bytes before every R1 (0: the first poll answers). The standard allows up to
    // NCR_MAX_BYTES; more makes a card that answers too late.
    int ncr = 0;
    int access_bytes = 0;           // 0xFF bytes between the CMD17 R1 and the start token
    std::int64_t fault_block = -1;  // block number (address / 512) the fault hits; -1 none
    block_fault fault = block_fault::none;
    std::uint8_t fault_r1 = 0x20;     // R1 given by r1_error: address error
    std::uint8_t fault_token = 0x08;  // data error token given by error_token: out of range
    // Pulled out after this many blocks were sent: DO stuck high from then on. -1: never.
    std::int64_t pull_after_blocks = -1;
    std::uint8_t data_register = 0x00;  // data register content at start
};

class simulated_port {
  public:
    simulated_port(card_image image, card_options options);

    // 0x378 reads back the data register, 0x379 is the status register. The hot path: no
    // allocation, no virtual or std::function call unless a trace sink is set, and with no VCD
    // writer set a write costs one branch more.
    std::uint16_t read(std::uint16_t port);
    void write(std::uint16_t port, std::uint16_t value);

    // Called for every event from now on; an empty function turns tracing off.
    void set_trace(std::function<void(const trace_event&)> sink);

    // Gets the wire's levels after every data register write from now on (the only accesses that
    // change them), timed by the access count; nullptr stops it. The writer must outlive this.
    void set_vcd(vcd_writer* writer) { vcd_ = writer; }
    // The four lines as the card sees them, as vcd_writer takes them.
    std::uint8_t wire_levels() const;

    struct counters {
        std::uint64_t data_reads, data_writes, status_reads, bad_accesses;
        std::uint64_t accesses() const {
            return data_reads + data_writes + status_reads + bad_accesses;
        }
    };
    const counters& counts() const { return counts_; }
    // Every access to a port other than read/write 0x378 and read 0x379, in order.
    const std::vector<std::uint16_t>& bad_ports() const { return bad_ports_; }

  private:
    // What the card puts on DO in the byte that comes next.
    enum class phase : std::uint8_t {
        listening,     // DO high, incoming bytes are commands
        before_r1,     // NCR filler, then the R1
        before_token,  // read access time, then the token
        data,
        crc_high,
        crc_low,
        no_token,  // filler until deselected
    };

    std::uint16_t bad_read(std::uint16_t port);
    void bad_write(std::uint16_t port);
    void rising_edge();
    void falling_edge();
    void chip_select_changed();
    void byte_done();
    void take_command_byte(std::uint8_t byte);
    void execute_command();
    int answer_command(std::uint8_t index, std::uint32_t argument);
    int start_read(std::uint32_t address);
    std::uint8_t next_response_byte();
    void pull_out();
    void record_wire();

    card_image image_;
    card_options options_;
    std::function<void(const trace_event&)> sink_;
    vcd_writer* vcd_ = nullptr;
    counters counts_{};
    std::vector<std::uint16_t> bad_ports_;

    // The port and the wire.
    std::uint8_t data_;          // data register
    std::uint8_t noise_ = 0x5A;  // status bits 0-6
    bool selected_;
    std::uint8_t do_ = 1;         // level on the card's DO pin; the pull-up keeps it high when idle
    std::uint8_t bit_count_ = 0;  // rising edges since the last byte boundary or CS change
    std::uint8_t in_shift_ = 0;   // DI as taken on rising edges
    std::uint8_t miso_shift_ = 0;    // DO as it stood on rising edges
    std::uint8_t out_shift_ = 0xFF;  // byte on DO now
    std::uint8_t next_out_ = 0xFF;   // byte for DO once the current one is done

    // The card.
    bool alive_;  // present and not pulled out
    bool spi_mode_ = false;
    bool idle_ = true;
    int power_clocks_ = 0;
    int op_cond_left_ = 0;
    std::uint32_t block_length_ = BLOCK_BYTES;
    std::array<std::uint8_t, 6> frame_{};
    int frame_length_ = 0;
    std::int64_t blocks_sent_ = 0;

    // The response in progress.
    phase phase_ = phase::listening;
    bool slot_sending_ = false;     // the byte on DO now is part of a response
    bool slot_ends_block_ = false;  // the byte on DO now is the block's last CRC byte
    std::int64_t filler_left_ = 0;
    std::uint8_t r1_ = 0xFF;
    bool read_follows_ = false;
    std::uint8_t token_ = 0xFF;
    bool token_never_comes_ = false;
    std::uint32_t data_position_ = 0;
    std::uint16_t crc_ = 0;
    std::array<std::uint8_t, BLOCK_BYTES> block_{};
};

inline std::uint16_t simulated_port::read(std::uint16_t port) {
    if (port == PORT_DATA) {
        ++counts_.data_reads;
        return data_;
    }
    if (port == PORT_STATUS) {
        ++counts_.status_reads;
        // Bits 0-6 (ERROR, SELECT, PAPER OUT, ACK and the unused low bits) are wired to nothing on
        // the adapter: they wander, so code that looks at them is caught.
        noise_ = static_cast<std::uint8_t>(noise_ * 5 + 3);
        return static_cast<std::uint16_t>((noise_ & 0x7F) | (do_ ? 0 : STATUS_BUSY));
    }
    return bad_read(port);
}

inline void simulated_port::write(std::uint16_t port, std::uint16_t value) {
    if (port != PORT_DATA) {
        bad_write(port);
        return;
    }
    ++counts_.data_writes;
    const auto now = static_cast<std::uint8_t>(value);
    // DI matters only when the clock rises, so a change of DI alone needs no work.
    const auto changed = static_cast<std::uint8_t>((now ^ data_) & (LINE_CS | LINE_CLOCK));
    data_ = now;
    if (changed != 0) {
        if (changed & LINE_CS) {
            chip_select_changed();
        }
        if (changed & LINE_CLOCK) {
            if (now & LINE_CLOCK) {
                rising_edge();
            } else {
                falling_edge();
            }
        }
    }
    // After the edges: DO moves on the falling edge, in the same access.
    if (vcd_ != nullptr) {
        record_wire();
    }
}

// The card takes DI on the rising edge.
inline void simulated_port::rising_edge() {
    in_shift_ = static_cast<std::uint8_t>((in_shift_ << 1) | ((data_ & LINE_DI) ? 1 : 0));
    miso_shift_ = static_cast<std::uint8_t>((miso_shift_ << 1) | do_);
    if (!selected_ && power_clocks_ < POWER_UP_CLOCKS) {
        ++power_clocks_;
    }
    if (++bit_count_ == 8) {
        bit_count_ = 0;
        byte_done();
    }
}

// The card changes DO after the falling edge. The first falling edge after a byte boundary starts
// the next byte: in SPI mode 3 it is the first edge of that byte, in mode 0 the last edge of the
// byte before, and both see the same bits.
inline void simulated_port::falling_edge() {
    if (!selected_) {
        return;
    }
    if (bit_count_ == 0) {
        out_shift_ = next_out_;
    }
    do_ = static_cast<std::uint8_t>((out_shift_ >> (7 - bit_count_)) & 1);
}

}  // namespace mmcsim
