// An MMC or SD card in SPI mode behind a model of the first parallel port's data and status
// registers. The card sees only line changes on the data register and answers only through the
// status bit its DO is wired to, as a real card on the adapter would.
//
// The card side of the wire keeps its own constants instead of sharing the host's: a wrong command
// index or token on the host side then shows up as a card that does not answer.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "link/wiring.h"
#include "sim/card_image.h"
#include "sim/card_options.h"
#include "sim/card_registers.h"
#include "sim/trace.h"

namespace mmcsim {

class vcd_writer;

// The port; the card is on it as its options' wiring ties it.
constexpr std::uint16_t PORT_DATA = 0x378;     // LPT1 data register
constexpr std::uint16_t PORT_STATUS = 0x379;   // LPT1 status register
constexpr std::uint16_t PORT_CONTROL = 0x37A;  // LPT1 control register

// Card clocks with CS and DI high that must pass after power-up before the card takes its first
// command.
constexpr int POWER_UP_CLOCKS = 74;
constexpr std::uint8_t IDLE_STUFF = 0xFF;

// The capacity a card serves: the declared one (options.blocks), or the image's; a card too small
// for its CSD to state grows to the smallest size the CSD can state, the rest reading as the block
// pattern.
std::uint64_t served_blocks(std::uint64_t image_blocks, const card_options& options);

class simulated_port {
  public:
    simulated_port(card_image image, card_options options);

    // 0x378 reads back the data register, 0x379 is the status register, 0x37A the control
    // register (latched, its lines wired to nothing but a cable's enable). The hot path: no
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
        std::uint64_t control_reads, control_writes;
        std::uint64_t accesses() const {
            return data_reads + data_writes + status_reads + bad_accesses + control_reads +
                   control_writes;
        }
    };
    // The control register as last written (or as at start).
    std::uint8_t control_register() const { return control_; }
    // True while the cable's power, enables and control bits are as its wiring needs: only then
    // does the card's DO reach the port.
    bool cable_ready() const { return cable_ready_; }
    const counters& counts() const { return counts_; }
    // Data blocks the card has sent so far, its registers' (CSD, CID, EXT_CSD) included.
    std::int64_t blocks_sent() const { return blocks_sent_; }
    // Every access to a port other than read/write 0x378 and 0x37A and read 0x379, in order.
    const std::vector<std::uint16_t>& bad_ports() const { return bad_ports_; }

    // Writes that changed DI together with a rising clock edge: the card, which needs DI steady
    // before the edge (setup time), took the level from before the write.
    std::uint64_t setup_violations() const { return setup_violations_; }
    // The capacity the card serves, in blocks, and what it was made with, timing resolved.
    std::uint64_t capacity_blocks() const { return image_.blocks(); }
    const card_options& options() const { return options_; }
    // Hands the writes to an image file opened writable to the system; false, with *error naming
    // the file and the reason, when that or an earlier write failed.
    bool flush_writes(std::string* error) const { return image_.flush(error); }

  private:
    // What the card puts on DO in the byte that comes next.
    enum class phase : std::uint8_t {
        listening,      // DO high, incoming bytes are commands
        before_r1,      // NCR filler, then the R1
        trailer,        // the four bytes after the R1 of an R3 or R7
        stuff,          // the byte after STOP_TRANSMISSION's frame
        busy,           // R1b busy, or programming: 0x00 bytes
        data_response,  // a written block's data response, then busy
        stop_stuff,     // the byte after the stop token, then busy
        stuck_busy,     // busy until deselected
        before_token,   // read access time, then the token
        data,
        crc_high,
        crc_low,
        no_token,  // filler until deselected (or, in a multiple-block read, STOP_TRANSMISSION)
    };
    // What follows the R1.
    enum class after : std::uint8_t { nothing, trailer, busy, data };
    // What the card takes from DI while it writes: a token, the block, its CRC16.
    enum class receiving : std::uint8_t { nothing, token, data, crc_high, crc_low };

    std::uint16_t bad_read(std::uint16_t port);
    void bad_write(std::uint16_t port);
    void rising_edge(std::uint8_t di);
    void falling_edge();
    void setup_violation();
    void chip_select_changed();
    void byte_done();
    void take_command_byte(std::uint8_t byte);
    void execute_command();
    int answer_command(std::uint8_t index, std::uint32_t argument, bool application);
    int answer_op_cond(bool may_leave_idle);
    int answer_data(const std::uint8_t* data, std::uint32_t length);
    void answer_with_trailer(std::uint32_t trailer);
    int idle_bit() const { return idle_ ? 0x01 : 0x00; }
    int start_read(std::uint32_t argument, bool multiple);
    void start_block();
    // Writes, erases and the status (card_writes.cpp).
    int answer_write_command(std::uint8_t index, std::uint32_t argument, bool application);
    int start_write(std::uint32_t argument, bool multiple);
    int take_erase_bound(std::uint32_t argument, bool end, bool groups);
    int start_erase();
    void answer_r2(std::uint8_t status);
    void take_write_byte(std::uint8_t byte);
    void finish_written_block();
    void begin_busy(std::int64_t bytes);
    void trace_write(trace_event::kind what, std::uint8_t value, std::uint64_t number);
    std::uint64_t stored_block(std::uint64_t block) const;
    bool dropped(std::uint64_t block) const;
    std::uint8_t erased_fill() const;
    std::uint64_t stored_address(std::uint64_t address) const;
    bool erase_stored(std::uint64_t first, std::uint64_t count);
    std::uint8_t next_response_byte();
    void pull_out();
    void record_wire();

    card_image image_;
    card_options options_;
    std::function<void(const trace_event&)> sink_;
    vcd_writer* vcd_ = nullptr;
    counters counts_{};
    std::vector<std::uint16_t> bad_ports_;
    std::uint64_t setup_violations_ = 0;

    // The port and the wire.
    wiring wired_;       // copied from the options: the hot path reads its masks from here
    std::uint8_t data_;  // data register
    std::uint8_t control_ = 0x00;  // control register
    // The cable's power and enable bits, and whether they and its control bits are as it needs:
    // kept up to date on the writes that change them, so that a status read costs no more.
    std::uint8_t cable_bits_;
    bool cable_ready_;
    bool cable_needs_met() const {
        return (data_ & wired_.data_high) == wired_.data_high && (data_ & wired_.data_low) == 0 &&
               (control_ & wired_.control_set) == wired_.control_set;
    }
    std::uint8_t noise_ = 0x5A;  // status bits 0-6
    bool selected_;
    std::uint8_t do_ = 1;  // level on the card's DO pin; the pull-up keeps it high when idle
    bool do_stuck_low_;
    std::uint8_t bit_count_ = 0;     // rising edges since the last byte boundary or CS change
    std::uint8_t in_shift_ = 0;      // DI as taken on rising edges
    std::uint8_t miso_shift_ = 0;    // DO as it stood on rising edges
    std::uint8_t out_shift_ = 0xFF;  // byte on DO now
    std::uint8_t next_out_ = 0xFF;   // byte for DO once the current one is done

    // The card.
    bool alive_;            // present and not pulled out
    bool block_addresses_;  // reads take block numbers: SDHC, an MMC over 2 GiB
    bool spi_mode_ = false;
    bool idle_ = true;
    bool crc_on_ = false;       // CRC_ON_OFF: every frame's CRC7 checked
    bool application_ = false;  // the previous command was APP_CMD
    int power_clocks_ = 0;
    int op_cond_left_ = 0;
    std::chrono::steady_clock::time_point reset_at_{};
    std::chrono::steady_clock::time_point access_from_{};
    std::uint32_t block_length_ = BLOCK_BYTES;
    std::array<std::uint8_t, 6> frame_{};
    int frame_length_ = 0;
    std::int64_t blocks_sent_ = 0;
    std::unordered_map<std::uint64_t, int> flipped_reads_;  // reads of each flipped block so far

    // The response in progress.
    phase phase_ = phase::listening;
    after after_r1_ = after::nothing;
    bool slot_sending_ = false;     // the byte on DO now is part of a response
    bool slot_ends_block_ = false;  // the byte on DO now is the block's last CRC byte
    std::int64_t filler_left_ = 0;
    std::uint8_t r1_ = 0xFF;
    std::array<std::uint8_t, 4> trailer_{};
    int trailer_length_ = 4;  // R3 and R7: 4, R2: 1
    bool has_trailer_ = false;
    bool data_after_trailer_ = false;  // SD_STATUS: the data block follows the R2
    int trailer_position_ = 0;
    bool multiple_ = false;           // in a READ_MULTIPLE_BLOCK until STOP_TRANSMISSION
    std::uint64_t read_address_ = 0;  // byte address of the block that comes next
    bool stuff_pending_ = false;      // STOP_TRANSMISSION taken: a stuff byte comes first
    std::uint8_t stuff_ = IDLE_STUFF;
    std::uint8_t token_ = 0xFF;
    bool token_never_comes_ = false;
    std::uint32_t data_length_ = 0;  // bytes in the data block being sent
    std::uint32_t data_position_ = 0;
    std::uint16_t crc_ = 0;
    std::array<std::uint8_t, BLOCK_BYTES> block_{};  // a block, or the register being sent
    std::int64_t busy_after_r1_ = 0;                 // busy bytes of an R1b

    // Writing.
    receiving receiving_ = receiving::nothing;
    bool write_multiple_ = false;    // in a WRITE_MULTIPLE_BLOCK until the stop token
    std::uint64_t write_block_ = 0;  // block number the next block received goes to
    std::uint32_t write_position_ = 0;
    std::uint16_t write_crc_ = 0;
    std::uint8_t data_response_ = 0;
    bool stuck_after_response_ = false;
    bool stuck_for_ever_ = false;
    bool erase_reset_ =
        false;  // the next SEND_STATUS's R1 says the erase sequence was cleared       // busy on every selection from now on
    std::uint32_t written_in_run_ = 0;  // SEND_NUM_WR_BLOCKS: blocks of the last run without error
    std::uint8_t status_ = 0;           // R2 bits since the last SEND_STATUS
    std::optional<std::uint64_t> erase_first_, erase_last_;  // block numbers
    bool busy_counted_ = false;  // the busy in progress is traced with its length
    std::uint64_t busy_count_ = 0;
    std::array<std::uint8_t, BLOCK_BYTES> write_buffer_{};
    static_assert(EXT_CSD_BYTES <= BLOCK_BYTES, "EXT_CSD is sent from block_");
};

inline std::uint16_t simulated_port::read(std::uint16_t port) {
    if (port == PORT_DATA) {
        ++counts_.data_reads;
        return data_;
    }
    if (port == PORT_STATUS) {
        ++counts_.status_reads;
        // The other status bits (of ERROR, SELECT, PAPER OUT, ACK, BUSY and the unused low bits)
        // are wired to nothing on the adapter: they wander, so code that looks at them is caught.
        noise_ = static_cast<std::uint8_t>(noise_ * 5 + 3);
        // An unpowered or disabled cable buffer passes nothing: the port's input floats high.
        // Without branches: the level follows the card's data, which no predictor guesses.
        const unsigned high = (cable_ready_ ? 0u : 1u) | (do_ & (do_stuck_low_ ? 0u : 1u));
        const unsigned reported = high ^ static_cast<unsigned>(wired_.miso_inverted);
        return static_cast<std::uint16_t>((noise_ & ~wired_.miso & 0xFF) |
                                          (wired_.miso & (0u - reported)));
    }
    if (port == PORT_CONTROL) {
        ++counts_.control_reads;
        return control_;
    }
    return bad_read(port);
}

inline void simulated_port::write(std::uint16_t port, std::uint16_t value) {
    if (port != PORT_DATA) {
        if (port == PORT_CONTROL) {
            ++counts_.control_writes;
            control_ = static_cast<std::uint8_t>(value);
            cable_ready_ = cable_needs_met();
        } else {
            bad_write(port);
        }
        return;
    }
    ++counts_.data_writes;
    const auto now = static_cast<std::uint8_t>(value);
    const std::uint8_t before = data_;
    // DI matters only when the clock rises, so a change of DI alone needs no work.
    const auto changed = static_cast<std::uint8_t>(now ^ before);
    data_ = now;
    if (changed & cable_bits_) {
        cable_ready_ = cable_needs_met();
    }
    if ((changed & (wired_.cs | wired_.sck)) != 0) {
        if (changed & wired_.cs) {
            chip_select_changed();
        }
        if (changed & wired_.sck) {
            if (now & wired_.sck) {
                if (changed & wired_.mosi) {
                    setup_violation();
                }
                rising_edge(before & wired_.mosi);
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

// The card takes DI on the rising edge; di is its level from before the write that raised the
// clock.
inline void simulated_port::rising_edge(std::uint8_t di) {
    in_shift_ = static_cast<std::uint8_t>((in_shift_ << 1) | (di ? 1 : 0));
    miso_shift_ = static_cast<std::uint8_t>((miso_shift_ << 1) | do_);
    if (!selected_ && di && power_clocks_ < POWER_UP_CLOCKS) {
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
