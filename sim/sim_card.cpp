#include "sim/sim_card.h"

#include <algorithm>
#include <utility>

#include "sim/card_protocol.h"
#include "sim/crc.h"
#include "sim/vcd.h"

namespace mmcsim {

namespace {

int or_kind(int value, int kind_value) {
    return value == KIND_TIMING ? kind_value : std::max(value, 0);
}

}  // namespace

std::uint64_t served_blocks(std::uint64_t image_blocks, const card_options& options) {
    const std::uint64_t blocks = options.blocks != 0 ? options.blocks : image_blocks;
    return std::max(blocks, csd_capacity_for(options.kind, 0).blocks);
}

simulated_port::simulated_port(card_image image, card_options options)
    : image_(image.with_capacity(served_blocks(image.blocks(), options))), options_(options),
      wired_(options.wired), data_(options.data_register),
      cable_bits_(static_cast<std::uint8_t>(options.wired.data_high | options.wired.data_low)),
      cable_ready_(cable_needs_met()), selected_((options.data_register & options.wired.cs) == 0),
      do_stuck_low_(options.do_stuck_low), alive_(options.present),
      block_addresses_(block_addressed(options, image_.blocks())) {
    const card_timing timing = kind_timing(options_.kind);
    options_.ncr = or_kind(options_.ncr, timing.ncr);
    options_.access_bytes = or_kind(options_.access_bytes, timing.access_bytes);
    options_.idle_attempts = or_kind(options_.idle_attempts, timing.idle_attempts);
    options_.busy_bytes = or_kind(options_.busy_bytes, timing.busy_bytes);
    options_.write_busy_bytes = or_kind(options_.write_busy_bytes, timing.write_busy_bytes);
    options_.write_fault_count = std::max<std::int64_t>(options_.write_fault_count, 1);
    if (options_.fake_capacity >= image_.blocks()) {
        options_.fake_capacity = 0;  // stores all it states
    }
    options_.fault_count = std::max<std::int64_t>(options_.fault_count, 1);
    options_.flip_count = std::max<std::int64_t>(options_.flip_count, 1);
    options_.flip_reads = std::max(options_.flip_reads, 0);
    if (options_.pull_after_blocks == 0) {
        alive_ = false;
    }
}

void simulated_port::set_trace(std::function<void(const trace_event&)> sink) {
    sink_ = std::move(sink);
}

// The wire by line, whatever pins the wiring puts the lines on.
std::uint8_t simulated_port::wire_levels() const {
    return static_cast<std::uint8_t>(
        ((data_ & wired_.cs) ? WIRE_CS : 0) | ((data_ & wired_.sck) ? WIRE_SCK : 0) |
        ((data_ & wired_.mosi) ? WIRE_MOSI : 0) | (do_ ? WIRE_MISO : 0));
}

void simulated_port::record_wire() {
    vcd_->levels_at(counts_.accesses(), wire_levels());
}

std::uint16_t simulated_port::bad_read(std::uint16_t port) {
    ++counts_.bad_accesses;
    bad_ports_.push_back(port);
    return 0xFF;  // an undecoded address on the ISA bus floats high
}

void simulated_port::bad_write(std::uint16_t port) {
    ++counts_.bad_accesses;
    bad_ports_.push_back(port);
}

void simulated_port::setup_violation() {
    ++setup_violations_;
    if (sink_) {
        trace_event e{};
        e.what = trace_event::kind::setup_violation;
        sink_(e);
    }
}

// Deselecting releases DO to the pull-up and ends whatever the card was sending or receiving, a
// multiple-block read included. Either way the byte count starts again: SPI bytes are aligned to
// the CS edge.
void simulated_port::chip_select_changed() {
    if (busy_counted_ && (phase_ == phase::busy || phase_ == phase::stuck_busy)) {
        trace_write(trace_event::kind::busy, 0, busy_count_);
    }
    busy_counted_ = false;
    receiving_ = receiving::nothing;
    write_multiple_ = false;
    selected_ = (data_ & wired_.cs) == 0;
    bit_count_ = 0;
    do_ = 1;
    out_shift_ = IDLE_BYTE;
    next_out_ = IDLE_BYTE;
    phase_ = phase::listening;
    multiple_ = false;
    slot_sending_ = false;
    slot_ends_block_ = false;
    frame_length_ = 0;
    if (stuck_for_ever_ && selected_) {
        // A card that never finishes programming drives DO low again as soon as it is selected,
        // and takes nothing the host sends.
        do_ = 0;
        out_shift_ = BUSY_BYTE;
        next_out_ = BUSY_BYTE;
        phase_ = phase::stuck_busy;
        slot_sending_ = true;
    }
    if (sink_) {
        trace_event e{};
        e.what = trace_event::kind::chip_select;
        e.level = selected_ ? 0 : 1;
        sink_(e);
    }
}

void simulated_port::pull_out() {
    alive_ = false;
    do_ = 1;
    out_shift_ = IDLE_BYTE;
    next_out_ = IDLE_BYTE;
    phase_ = phase::listening;
    multiple_ = false;
}

void simulated_port::byte_done() {
    if (sink_) {
        trace_event e{};
        e.what = trace_event::kind::byte;
        e.mosi = in_shift_;
        e.miso = miso_shift_;
        e.selected = selected_;
        sink_(e);
    }
    if (!selected_ || !alive_) {
        return;
    }
    const bool was_sending = slot_sending_;
    if (slot_ends_block_) {
        ++blocks_sent_;
        if (options_.pull_after_blocks >= 0 && blocks_sent_ >= options_.pull_after_blocks) {
            pull_out();
            return;
        }
    }
    // While it sends, the card ignores what comes in, except in a multiple-block read, which
    // only STOP_TRANSMISSION ends.
    if (!was_sending && receiving_ != receiving::nothing) {
        take_write_byte(in_shift_);
    } else if (!was_sending || multiple_) {
        take_command_byte(in_shift_);
    }
    next_out_ = next_response_byte();
}

void simulated_port::take_command_byte(std::uint8_t byte) {
    if (frame_length_ == 0 && (byte & FRAME_START_MASK) != FRAME_START) {
        return;  // filler between frames
    }
    frame_[static_cast<std::size_t>(frame_length_++)] = byte;
    if (frame_length_ == FRAME_BYTES) {
        frame_length_ = 0;
        execute_command();
    }
}

// Called once per byte boundary while the card is selected; says what DO carries in the next byte
// and whether that byte belongs to a response (the card ignores command bytes meanwhile).
std::uint8_t simulated_port::next_response_byte() {
    slot_sending_ = true;
    slot_ends_block_ = false;
    switch (phase_) {
    case phase::listening:
        slot_sending_ = false;
        return IDLE_BYTE;
    case phase::before_r1:
        if (filler_left_ > 0) {
            --filler_left_;
            return IDLE_BYTE;
        }
        switch (after_r1_) {
        case after::nothing:
            phase_ = phase::listening;
            break;
        case after::trailer:
            trailer_position_ = 0;
            phase_ = phase::trailer;
            break;
        case after::busy:
            filler_left_ = busy_after_r1_;
            phase_ = phase::busy;
            break;
        case after::data:
            filler_left_ = options_.access_bytes;
            if (options_.access_time.count() > 0) {
                access_from_ = std::chrono::steady_clock::now();
            }
            phase_ = token_never_comes_ ? phase::no_token : phase::before_token;
            break;
        }
        return r1_;
    case phase::trailer: {
        const std::uint8_t b = trailer_[static_cast<std::size_t>(trailer_position_)];
        if (++trailer_position_ == trailer_length_) {
            phase_ = phase::listening;
            if (data_after_trailer_) {
                data_after_trailer_ = false;
                filler_left_ = options_.access_bytes;
                phase_ = phase::before_token;
            }
        }
        return b;
    }
    case phase::stuff:
        filler_left_ = options_.ncr;
        phase_ = phase::before_r1;
        return stuff_;
    case phase::busy:
        if (filler_left_ > 0) {
            --filler_left_;
            ++busy_count_;
            return BUSY_BYTE;
        }
        phase_ = phase::listening;
        slot_sending_ = false;
        if (busy_counted_) {
            busy_counted_ = false;
            trace_write(trace_event::kind::busy, 0, busy_count_);
        }
        return IDLE_BYTE;
    case phase::data_response:
        if (stuck_after_response_) {
            phase_ = phase::stuck_busy;
            busy_counted_ = true;
            busy_count_ = 0;
        } else {
            begin_busy(options_.write_busy_bytes);
        }
        return data_response_;
    case phase::stop_stuff:
        begin_busy(options_.write_busy_bytes);
        return IDLE_BYTE;
    case phase::stuck_busy:
        ++busy_count_;
        return BUSY_BYTE;
    case phase::before_token:
        if (filler_left_ > 0) {
            --filler_left_;
            return IDLE_BYTE;
        }
        if (options_.access_time.count() > 0 &&
            std::chrono::steady_clock::now() - access_from_ < options_.access_time) {
            return IDLE_BYTE;
        }
        if (token_ == START_BLOCK_TOKEN) {
            phase_ = phase::data;
        } else {
            // An error token ends the transfer; a multiple-block read still waits for
            // STOP_TRANSMISSION.
            phase_ = multiple_ ? phase::no_token : phase::listening;
        }
        return token_;
    case phase::data: {
        const std::uint8_t b = block_[data_position_];
        if (++data_position_ == data_length_) {
            phase_ = phase::crc_high;
        }
        return b;
    }
    case phase::crc_high:
        phase_ = phase::crc_low;
        return static_cast<std::uint8_t>(crc_ >> 8);
    case phase::crc_low: {
        const auto low = static_cast<std::uint8_t>(crc_);
        slot_ends_block_ = true;
        if (multiple_) {
            start_block();
            filler_left_ = options_.access_bytes;
            phase_ = token_never_comes_ ? phase::no_token : phase::before_token;
        } else {
            phase_ = phase::listening;
        }
        return low;
    }
    case phase::no_token:
        return IDLE_BYTE;
    }
    return IDLE_BYTE;
}

}  // namespace mmcsim
