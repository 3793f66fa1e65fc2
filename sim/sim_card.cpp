#include "sim/sim_card.h"

#include "sim/crc.h"
#include "sim/vcd.h"

#include <algorithm>
#include <utility>

namespace mmcsim {

namespace {

// Command indices the card acts on, with their names in the MMC standard.
constexpr std::uint8_t GO_IDLE_STATE = 0;       // CMD0
constexpr std::uint8_t SEND_OP_COND = 1;        // CMD1
constexpr std::uint8_t SET_BLOCKLEN = 16;       // CMD16
constexpr std::uint8_t READ_SINGLE_BLOCK = 17;  // CMD17

// A frame: start bit 0, transmission bit 1, six-bit index, 32-bit argument, CRC7 and end bit.
constexpr int FRAME_BYTES = 6;
constexpr std::uint8_t FRAME_START_MASK = 0xC0;
constexpr std::uint8_t FRAME_START = 0x40;
constexpr std::uint8_t FRAME_INDEX_MASK = 0x3F;
constexpr std::uint8_t FRAME_END_BIT = 0x01;

// R1 bits in SPI mode.
constexpr std::uint8_t R1_READY = 0x00;
constexpr std::uint8_t R1_IN_IDLE_STATE = 0x01;
constexpr std::uint8_t R1_ILLEGAL_COMMAND = 0x04;
constexpr std::uint8_t R1_ADDRESS_ERROR = 0x20;
constexpr std::uint8_t R1_PARAMETER_ERROR = 0x40;

constexpr std::uint8_t START_BLOCK_TOKEN = 0xFE;
constexpr std::uint8_t DATA_ERROR_TOKEN_ERROR = 0x01;  // data error token: general error
constexpr std::uint8_t IDLE_BYTE = 0xFF;               // DO held high

constexpr int NO_ANSWER = -1;

}  // namespace

simulated_port::simulated_port(card_image image, card_options options)
    : image_(std::move(image)), options_(options), data_(options.data_register),
      selected_((options.data_register & LINE_CS) == 0), alive_(options.present) {
    options_.ncr = std::max(options_.ncr, 0);
    options_.access_bytes = std::max(options_.access_bytes, 0);
    options_.idle_attempts = std::max(options_.idle_attempts, 0);
    if (options_.pull_after_blocks == 0) {
        alive_ = false;
    }
}

void simulated_port::set_trace(std::function<void(const trace_event&)> sink) {
    sink_ = std::move(sink);
}

// The data register's low bits are the wire's: no shuffling per access.
static_assert(LINE_CS == WIRE_CS && LINE_CLOCK == WIRE_SCK && LINE_DI == WIRE_MOSI,
              "the data register bits and the VCD wire bits must match");

std::uint8_t simulated_port::wire_levels() const {
    return static_cast<std::uint8_t>((data_ & (LINE_CS | LINE_CLOCK | LINE_DI)) |
                                     (do_ ? WIRE_MISO : 0));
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

// Deselecting releases DO to the pull-up and ends whatever the card was sending or receiving.
// Either way the byte count starts again: SPI bytes are aligned to the CS edge.
void simulated_port::chip_select_changed() {
    selected_ = (data_ & LINE_CS) == 0;
    bit_count_ = 0;
    do_ = 1;
    out_shift_ = IDLE_BYTE;
    next_out_ = IDLE_BYTE;
    phase_ = phase::listening;
    slot_sending_ = false;
    slot_ends_block_ = false;
    frame_length_ = 0;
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
    if (!was_sending) {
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

void simulated_port::execute_command() {
    const auto index = static_cast<std::uint8_t>(frame_[0] & FRAME_INDEX_MASK);
    const std::uint32_t argument = (std::uint32_t{frame_[1]} << 24) |
                                   (std::uint32_t{frame_[2]} << 16) |
                                   (std::uint32_t{frame_[3]} << 8) | std::uint32_t{frame_[4]};

    int answer = NO_ANSWER;
    if (!spi_mode_) {
        // Until then the card is in its native mode, where the command line is DI and DO is a data
        // line: nothing comes back. Only a CMD0 with CS low and a good CRC switches it to SPI mode.
        const bool crc_ok =
            frame_[5] == static_cast<std::uint8_t>((crc7(frame_.data(), 5) << 1) | FRAME_END_BIT);
        if (index == GO_IDLE_STATE && crc_ok && power_clocks_ >= POWER_UP_CLOCKS) {
            spi_mode_ = true;
        }
    }
    read_follows_ = false;
    if (spi_mode_) {
        answer = answer_command(index, argument);
        r1_ = static_cast<std::uint8_t>(answer);
        filler_left_ = options_.ncr;
        phase_ = phase::before_r1;
    }
    if (sink_) {
        trace_event e{};
        e.what = trace_event::kind::command;
        e.index = index;
        e.argument = argument;
        e.answer = answer;
        sink_(e);
    }
}

int simulated_port::answer_command(std::uint8_t index, std::uint32_t argument) {
    switch (index) {
    case GO_IDLE_STATE:
        idle_ = true;
        op_cond_left_ = options_.idle_attempts;
        block_length_ = BLOCK_BYTES;  // a reset brings back the default block length
        return R1_IN_IDLE_STATE;
    case SEND_OP_COND:
        if (idle_ && (options_.stuck_idle || op_cond_left_ > 0)) {
            if (op_cond_left_ > 0) {
                --op_cond_left_;
            }
            return R1_IN_IDLE_STATE;
        }
        idle_ = false;
        return R1_READY;
    default:
        break;
    }
    if (idle_) {
        return R1_IN_IDLE_STATE | R1_ILLEGAL_COMMAND;
    }
    switch (index) {
    case SET_BLOCKLEN:
        if (argument < 1 || argument > BLOCK_BYTES) {
            return R1_PARAMETER_ERROR;
        }
        block_length_ = argument;
        return R1_READY;
    case READ_SINGLE_BLOCK:
        return start_read(argument);
    default:
        return R1_ILLEGAL_COMMAND;
    }
}

int simulated_port::start_read(std::uint32_t address) {
    const std::uint64_t capacity = image_.blocks() * BLOCK_BYTES;
    if (std::uint64_t{address} >= capacity) {
        return R1_PARAMETER_ERROR;
    }
    if (address % block_length_ != 0) {
        return R1_ADDRESS_ERROR;
    }
    if (std::uint64_t{address} + block_length_ > capacity) {
        return R1_PARAMETER_ERROR;
    }
    const bool faulty = options_.fault != block_fault::none &&
                        options_.fault_block == static_cast<std::int64_t>(address / BLOCK_BYTES);
    if (faulty && options_.fault == block_fault::r1_error) {
        return options_.fault_r1;
    }

    read_follows_ = true;
    token_ = START_BLOCK_TOKEN;
    if (!image_.read(address, block_.data(), block_length_)) {
        token_ = DATA_ERROR_TOKEN_ERROR;
    } else if (faulty && options_.fault == block_fault::error_token) {
        token_ = options_.fault_token;
    }
    crc_ = crc16(block_.data(), block_length_);
    if (faulty && options_.fault == block_fault::bad_crc) {
        crc_ = static_cast<std::uint16_t>(~crc_);
    }
    data_position_ = 0;
    token_never_comes_ = faulty && options_.fault == block_fault::no_token;
    return R1_READY;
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
        if (read_follows_) {
            filler_left_ = options_.access_bytes;
            phase_ = token_never_comes_ ? phase::no_token : phase::before_token;
        } else {
            phase_ = phase::listening;
        }
        return r1_;
    case phase::before_token:
        if (filler_left_ > 0) {
            --filler_left_;
            return IDLE_BYTE;
        }
        phase_ = token_ == START_BLOCK_TOKEN ? phase::data : phase::listening;
        return token_;
    case phase::data: {
        const std::uint8_t b = block_[data_position_];
        if (++data_position_ == block_length_) {
            phase_ = phase::crc_high;
        }
        return b;
    }
    case phase::crc_high:
        phase_ = phase::crc_low;
        return static_cast<std::uint8_t>(crc_ >> 8);
    case phase::crc_low:
        phase_ = phase::listening;
        slot_ends_block_ = true;
        return static_cast<std::uint8_t>(crc_);
    case phase::no_token:
        return IDLE_BYTE;
    }
    return IDLE_BYTE;
}

}  // namespace mmcsim
