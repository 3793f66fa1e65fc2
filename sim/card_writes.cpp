// What the card does when it is written and erased, and the status it keeps about that.
#include <algorithm>

#include "sim/card_protocol.h"
#include "sim/crc.h"
#include "sim/sim_card.h"

namespace mmcsim {

namespace {

bool in_range(std::uint64_t block, std::int64_t first, std::int64_t count) {
    return first >= 0 && block >= static_cast<std::uint64_t>(first) &&
           block - static_cast<std::uint64_t>(first) < static_cast<std::uint64_t>(count);
}

bool is_frame_start(std::uint8_t byte) {
    return (byte & FRAME_START_MASK) == FRAME_START;
}

}  // namespace

// NO_ANSWER for a command that is none of these.
int simulated_port::answer_write_command(std::uint8_t index, std::uint32_t argument,
                                         bool application) {
    const card_kind kind = options_.kind;
    const bool sd = kind != card_kind::mmc;
    // A card answers SEND_STATUS in idle state too; the bits it reports are cleared by reading.
    if (index == SEND_STATUS && !application) {
        const std::uint8_t status = status_;
        status_ = 0;
        answer_r2(status);
        const int r1 = idle_bit() | (erase_reset_ ? R1_ERASE_RESET : 0);
        erase_reset_ = false;
        return r1;
    }
    const bool ours = application && sd
                          ? index == SEND_NUM_WR_BLOCKS || index == SET_WR_BLK_ERASE_COUNT ||
                                index == SEND_SCR || index == SD_STATUS
                          : index == WRITE_BLOCK || index == WRITE_MULTIPLE_BLOCK ||
                                index == ERASE_WR_BLK_START || index == ERASE_WR_BLK_END ||
                                index == ERASE_GROUP_START || index == ERASE_GROUP_END ||
                                index == ERASE;
    if (!ours) {
        return NO_ANSWER;
    }
    if (idle_) {
        return R1_IN_IDLE_STATE | R1_ILLEGAL_COMMAND;
    }
    if (application) {
        switch (index) {
        case SEND_NUM_WR_BLOCKS: {
            const std::uint8_t count[] = {static_cast<std::uint8_t>(written_in_run_ >> 24),
                                          static_cast<std::uint8_t>(written_in_run_ >> 16),
                                          static_cast<std::uint8_t>(written_in_run_ >> 8),
                                          static_cast<std::uint8_t>(written_in_run_)};
            return answer_data(count, sizeof count);
        }
        case SET_WR_BLK_ERASE_COUNT:
            return R1_READY;  // a hint for the next run: the model needs no pre-erase
        case SD_STATUS: {
            const sd_status_register status = make_sd_status(kind);
            answer_data(status.data(), static_cast<std::uint32_t>(status.size()));
            // An R2: its second byte comes between the R1 and the data block.
            answer_r2(0);
            data_after_trailer_ = true;
            return R1_READY;
        }
        default: {
            const scr_register scr = make_scr(kind, options_.erased_ones);
            return answer_data(scr.data(), static_cast<std::uint32_t>(scr.size()));
        }
        }
    }
    switch (index) {
    case WRITE_BLOCK:
        return start_write(argument, false);
    case WRITE_MULTIPLE_BLOCK:
        return start_write(argument, true);
    case ERASE_WR_BLK_START:
    case ERASE_WR_BLK_END:
        return sd ? take_erase_bound(argument, index == ERASE_WR_BLK_END, false)
                  : R1_ILLEGAL_COMMAND;
    case ERASE_GROUP_START:
    case ERASE_GROUP_END:
        return sd ? R1_ILLEGAL_COMMAND : take_erase_bound(argument, index == ERASE_GROUP_END, true);
    default:
        return start_erase();
    }
}

void simulated_port::answer_r2(std::uint8_t status) {
    trailer_[0] = status;
    trailer_length_ = 1;
    has_trailer_ = true;
    after_r1_ = after::trailer;
}

std::uint64_t simulated_port::stored_block(std::uint64_t block) const {
    return options_.fake_capacity != 0 && !options_.fake_drops ? block % options_.fake_capacity
                                                               : block;
}

// A counterfeit card that stores nothing past its real end.
bool simulated_port::dropped(std::uint64_t block) const {
    return options_.fake_drops && options_.fake_capacity != 0 && block >= options_.fake_capacity;
}

std::uint8_t simulated_port::erased_fill() const {
    return options_.kind != card_kind::mmc && options_.erased_ones ? 0xFF : 0x00;
}

std::uint64_t simulated_port::stored_address(std::uint64_t address) const {
    return stored_block(address / BLOCK_BYTES) * BLOCK_BYTES + address % BLOCK_BYTES;
}

// Byte addresses must name a whole block; block numbers past the card are out of range.
int simulated_port::start_write(std::uint32_t argument, bool multiple) {
    if (!block_addresses_ && argument % BLOCK_BYTES != 0) {
        return R1_ADDRESS_ERROR;
    }
    if (!block_addresses_ && block_length_ != BLOCK_BYTES) {
        return R1_PARAMETER_ERROR;  // writes take whole blocks only
    }
    const std::uint64_t block = block_addresses_ ? argument : argument / BLOCK_BYTES;
    if (block >= image_.blocks()) {
        status_ |= R2_OUT_OF_RANGE;
        return R1_ADDRESS_ERROR;
    }
    write_block_ = block;
    write_multiple_ = multiple;
    written_in_run_ = 0;
    receiving_ = receiving::token;
    return R1_READY;
}

void simulated_port::take_write_byte(std::uint8_t byte) {
    switch (receiving_) {
    case receiving::nothing:
        return;
    case receiving::token: {
        const std::uint8_t data_token =
            write_multiple_ ? START_MULTIPLE_WRITE_TOKEN : START_BLOCK_TOKEN;
        if (byte == data_token) {
            trace_write(trace_event::kind::write_token, byte, write_block_);
            write_position_ = 0;
            receiving_ = receiving::data;
        } else if (write_multiple_ && byte == STOP_TRAN_TOKEN) {
            trace_write(trace_event::kind::write_token, byte, 0);
            receiving_ = receiving::nothing;
            write_multiple_ = false;
            phase_ = phase::stop_stuff;
        } else if (is_frame_start(byte)) {
            // A host that gave up on the write sends a command: the card takes it.
            receiving_ = receiving::nothing;
            write_multiple_ = false;
            take_command_byte(byte);
        }
        // Anything else, 0xFE inside a multiple-block write included, is no token.
        return;
    }
    case receiving::data:
        write_buffer_[write_position_] = byte;
        if (++write_position_ == BLOCK_BYTES) {
            receiving_ = receiving::crc_high;
        }
        return;
    case receiving::crc_high:
        write_crc_ = static_cast<std::uint16_t>(byte << 8);
        receiving_ = receiving::crc_low;
        return;
    case receiving::crc_low:
        write_crc_ = static_cast<std::uint16_t>(write_crc_ | byte);
        finish_written_block();
        return;
    }
}

// The data response, and whether the block is stored, by the first reason that refuses it.
void simulated_port::finish_written_block() {
    const std::uint64_t block = write_block_++;
    const bool faulty = options_.write_fault_kind != write_fault::none &&
                        in_range(block, options_.write_fault_block, options_.write_fault_count);
    std::uint8_t response = DATA_ACCEPTED;
    bool store = true;
    stuck_after_response_ = false;
    if (crc_on_ && crc16(write_buffer_.data(), BLOCK_BYTES) != write_crc_) {
        response = DATA_CRC_ERROR;
        store = false;
    } else if (block >= image_.blocks()) {
        response = DATA_WRITE_ERROR;  // a multiple-block write ran past the end
        status_ |= R2_OUT_OF_RANGE;
        store = false;
    } else if (options_.protect != write_protect::none) {
        response = DATA_WRITE_ERROR;
        status_ |= R2_WP_VIOLATION;
        store = false;
    } else if (faulty) {
        store = false;
        switch (options_.write_fault_kind) {
        case write_fault::error:
            response = DATA_WRITE_ERROR;
            status_ |= R2_ERROR;
            break;
        case write_fault::crc:
            response = DATA_CRC_ERROR;
            break;
        case write_fault::busy:
            stuck_after_response_ = true;
            break;
        case write_fault::stuck:
            stuck_after_response_ = true;
            stuck_for_ever_ = true;
            break;
        case write_fault::lie:
        case write_fault::none:
            break;
        }
    }
    if (store && !dropped(block) && !image_.write(stored_block(block), write_buffer_.data())) {
        response = DATA_WRITE_ERROR;
        status_ |= R2_ERROR;
    }
    if (response == DATA_ACCEPTED && !stuck_after_response_) {
        ++written_in_run_;
    }
    data_response_ = response;
    receiving_ = write_multiple_ ? receiving::token : receiving::nothing;
    phase_ = phase::data_response;
    trace_write(trace_event::kind::data_response, response, block);
}

void simulated_port::begin_busy(std::int64_t bytes) {
    filler_left_ = bytes;
    phase_ = phase::busy;
    busy_counted_ = true;
    busy_count_ = 0;
}

// SD names blocks, an MMC erase groups by any address inside them; both in the card's addressing.
int simulated_port::take_erase_bound(std::uint32_t argument, bool end, bool groups) {
    if (!block_addresses_ && !groups && argument % BLOCK_BYTES != 0) {
        return R1_ADDRESS_ERROR;
    }
    const std::uint64_t block = block_addresses_ ? argument : argument / BLOCK_BYTES;
    if (end && !erase_first_) {
        return R1_ERASE_SEQUENCE_ERROR;
    }
    if (block >= image_.blocks()) {
        status_ |= R2_OUT_OF_RANGE;
        erase_first_.reset();
        erase_last_.reset();
        return R1_ADDRESS_ERROR;
    }
    if (end) {
        erase_last_ = block;
    } else {
        erase_first_ = block;
        erase_last_.reset();
    }
    return R1_READY;
}

// ERASE: R1b, busy while the card erases. An MMC erases every group the range touches whole.
int simulated_port::start_erase() {
    if (!erase_first_ || !erase_last_) {
        erase_first_.reset();
        erase_last_.reset();
        return R1_ERASE_SEQUENCE_ERROR;
    }
    std::uint64_t first = *erase_first_;
    std::uint64_t last = *erase_last_;
    erase_first_.reset();
    erase_last_.reset();
    if (last < first) {
        status_ |= R2_ERASE_PARAM;
    } else if (options_.protect != write_protect::none ||
               options_.erase_fault_kind == erase_fault::skip) {
        status_ |= R2_WP_ERASE_SKIP;  // every block is protected: none erased
    } else if (options_.erase_fault_kind == erase_fault::reset) {
        erase_reset_ = true;
    } else {
        if (options_.kind == card_kind::mmc) {
            const std::uint64_t group =
                options_.hc_erase_group > 0
                    ? static_cast<std::uint64_t>(options_.hc_erase_group) * HC_ERASE_UNIT_BLOCKS
                    : mmc_erase_group_blocks(image_.blocks());
            first = first / group * group;
            last = std::min((last / group + 1) * group, image_.blocks()) - 1;
        }
        if (!erase_stored(first, last - first + 1)) {
            status_ |= R2_ERROR;
        }
    }
    after_r1_ = after::busy;
    busy_after_r1_ = options_.write_busy_bytes;
    busy_counted_ = true;
    busy_count_ = 0;
    return R1_READY;
}

// A counterfeit card's erase wraps as its writes do.
bool simulated_port::erase_stored(std::uint64_t first, std::uint64_t count) {
    const std::uint8_t fill = erased_fill();
    const std::uint64_t stored = options_.fake_capacity;
    if (stored == 0) {
        return image_.erase(first, count, fill);
    }
    if (options_.fake_drops) {
        return first >= stored || image_.erase(first, std::min(count, stored - first), fill);
    }
    if (count >= stored) {
        return image_.erase(0, stored, fill);
    }
    const std::uint64_t start = first % stored;
    if (start + count <= stored) {
        return image_.erase(start, count, fill);
    }
    return image_.erase(start, stored - start, fill) &&
           image_.erase(0, count - (stored - start), fill);
}

void simulated_port::trace_write(trace_event::kind what, std::uint8_t value, std::uint64_t number) {
    if (sink_) {
        trace_event e{};
        e.what = what;
        e.value = value;
        e.number = number;
        sink_(e);
    }
}

}  // namespace mmcsim
