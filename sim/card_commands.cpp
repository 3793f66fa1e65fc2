// What the card does with each command frame it takes.
#include <algorithm>
#include <chrono>

#include "sim/card_protocol.h"
#include "sim/crc.h"
#include "sim/sim_card.h"

namespace mmcsim {

namespace {

bool in_range(std::uint64_t block, std::int64_t first, std::int64_t count) {
    return first >= 0 && block >= static_cast<std::uint64_t>(first) &&
           block - static_cast<std::uint64_t>(first) < static_cast<std::uint64_t>(count);
}

}  // namespace

void simulated_port::execute_command() {
    const auto index = static_cast<std::uint8_t>(frame_[0] & FRAME_INDEX_MASK);
    const std::uint32_t argument = (std::uint32_t{frame_[1]} << 24) |
                                   (std::uint32_t{frame_[2]} << 16) |
                                   (std::uint32_t{frame_[3]} << 8) | std::uint32_t{frame_[4]};
    const bool crc_ok =
        frame_[5] == static_cast<std::uint8_t>((crc7(frame_.data(), 5) << 1) | FRAME_END_BIT);
    const bool application = application_;
    application_ = false;

    int answer = NO_ANSWER;
    if (!spi_mode_) {
        // Until then the card is in its native mode, where the command line is DI and DO is a data
        // line: nothing comes back. Only a CMD0 with CS low and a good CRC switches it to SPI mode.
        if (index == GO_IDLE_STATE && crc_ok && power_clocks_ >= POWER_UP_CLOCKS) {
            spi_mode_ = true;
        }
    }
    has_trailer_ = false;
    data_after_trailer_ = false;
    trailer_length_ = 4;
    if (spi_mode_ && multiple_) {
        // In a multiple-block read the card listens for STOP_TRANSMISSION only.
        if (index == STOP_TRANSMISSION && (!crc_on_ || crc_ok)) {
            answer = answer_command(index, argument, false);
        }
    } else if (spi_mode_) {
        after_r1_ = after::nothing;
        // An SD card of version 2 checks SEND_IF_COND's CRC even with CRC checking off.
        const bool checked =
            crc_on_ || (index == SEND_IF_COND && !application &&
                        (options_.kind == card_kind::sd2 || options_.kind == card_kind::sdhc));
        if (checked && !crc_ok) {
            answer = idle_bit() | R1_COM_CRC_ERROR;
        } else {
            answer = answer_command(index, argument, application);
        }
    }
    if (answer != NO_ANSWER) {
        r1_ = static_cast<std::uint8_t>(answer);
        filler_left_ = options_.ncr;
        phase_ = stuff_pending_ ? phase::stuff : phase::before_r1;
        stuff_pending_ = false;
    }
    if (sink_) {
        trace_event e{};
        e.what = trace_event::kind::command;
        e.index = index;
        e.argument = argument;
        e.answer = answer;
        e.application = application;
        e.mmc = options_.kind == card_kind::mmc;
        e.has_trailer = answer != NO_ANSWER && has_trailer_;
        e.trailer = trailer_length_ == 1
                        ? std::uint32_t{trailer_[0]}
                        : (std::uint32_t{trailer_[0]} << 24) | (std::uint32_t{trailer_[1]} << 16) |
                              (std::uint32_t{trailer_[2]} << 8) | std::uint32_t{trailer_[3]};
        sink_(e);
    }
}

int simulated_port::answer_command(std::uint8_t index, std::uint32_t argument, bool application) {
    const card_kind kind = options_.kind;
    const bool version_2 = kind == card_kind::sd2 || kind == card_kind::sdhc;
    if (application && index == SD_SEND_OP_COND) {
        if (kind == card_kind::mmc) {
            return idle_bit() | R1_ILLEGAL_COMMAND;  // not an SD card
        }
        // An SDHC card stays idle for a host that does not offer HCS: it cannot take block
        // addresses.
        return answer_op_cond(kind != card_kind::sdhc || (argument & ACMD41_HCS) != 0);
    }
    const int written = answer_write_command(index, argument, application);
    if (written != NO_ANSWER) {
        return written;
    }
    switch (index) {
    case GO_IDLE_STATE:
        idle_ = true;
        op_cond_left_ = options_.idle_attempts;
        if (options_.idle_time.count() > 0) {
            reset_at_ = std::chrono::steady_clock::now();
        }
        block_length_ = BLOCK_BYTES;  // a reset brings back the default block length
        crc_on_ = false;
        status_ = 0;
        erase_first_.reset();
        erase_last_.reset();
        return R1_IN_IDLE_STATE;
    case SEND_OP_COND:
        if (version_2) {
            return idle_bit() | R1_ILLEGAL_COMMAND;  // thin SD and SDHC cards refuse it
        }
        return answer_op_cond(true);
    case SEND_IF_COND: {
        if (kind == card_kind::mmc) {
            break;  // an MMC's CMD8 is SEND_EXT_CSD, which idle state refuses
        }
        if (!version_2) {
            return idle_bit() | R1_ILLEGAL_COMMAND;
        }
        // A card that cannot run at the voltage offered stays silent.
        if ((argument & IF_COND_VHS_MASK) != IF_COND_VHS_27_36) {
            return NO_ANSWER;
        }
        std::uint32_t echo = argument & (IF_COND_VHS_MASK | IF_COND_PATTERN_MASK);
        if (options_.bad_if_cond_echo) {
            echo ^= IF_COND_PATTERN_MASK;
        }
        answer_with_trailer(echo);
        return idle_bit();
    }
    case APP_CMD:
        application_ = true;
        return idle_bit();
    case READ_OCR:
        answer_with_trailer(make_ocr(kind, !idle_));
        return idle_bit();
    case CRC_ON_OFF:
        crc_on_ = (argument & CRC_ON_OFF_ON) != 0;
        return idle_bit();
    default:
        break;
    }
    if (idle_) {
        return R1_IN_IDLE_STATE | R1_ILLEGAL_COMMAND;
    }
    switch (index) {
    case SET_BLOCKLEN:
        // An SDHC card takes it but reads 512 bytes whatever it says.
        if (argument < 1 || argument > BLOCK_BYTES) {
            return R1_PARAMETER_ERROR;
        }
        block_length_ = argument;
        return R1_READY;
    case READ_SINGLE_BLOCK:
        return start_read(argument, false);
    case READ_MULTIPLE_BLOCK:
        return start_read(argument, true);
    case SEND_CSD: {
        const card_register csd =
            make_csd(kind, image_.blocks(), options_.mmc_spec_vers, options_.protect);
        return answer_data(csd.data(), static_cast<std::uint32_t>(csd.size()));
    }
    case SEND_CID: {
        const card_register cid = make_cid(kind, options_.mmc_spec_vers, options_.ext_csd_rev);
        return answer_data(cid.data(), static_cast<std::uint32_t>(cid.size()));
    }
    case SEND_EXT_CSD: {
        if (kind != card_kind::mmc || options_.mmc_spec_vers < MMC_SPEC_VERS_EXT_CSD) {
            return R1_ILLEGAL_COMMAND;
        }
        const ext_csd_register ext_csd =
            make_ext_csd(image_.blocks(), options_.ext_csd_rev, options_.hc_erase_group);
        return answer_data(ext_csd.data(), static_cast<std::uint32_t>(ext_csd.size()));
    }
    case STOP_TRANSMISSION:
        // R1b; in a transfer the byte after the frame is a stuff byte, what the card was
        // sending anyway.
        if (multiple_) {
            stuff_pending_ = true;
            stuff_ = phase_ == phase::data ? block_[data_position_] : IDLE_STUFF;
            multiple_ = false;
        }
        after_r1_ = after::busy;
        busy_after_r1_ = options_.busy_bytes;
        return R1_READY;
    default:
        return R1_ILLEGAL_COMMAND;
    }
}

int simulated_port::answer_op_cond(bool may_leave_idle) {
    const bool still_powering_up =
        options_.idle_time.count() > 0 &&
        std::chrono::steady_clock::now() - reset_at_ < options_.idle_time;
    if (idle_ &&
        (options_.stuck_idle || op_cond_left_ > 0 || still_powering_up || !may_leave_idle)) {
        if (may_leave_idle && op_cond_left_ > 0) {
            --op_cond_left_;
        }
        return R1_IN_IDLE_STATE;
    }
    idle_ = false;
    return R1_READY;
}

void simulated_port::answer_with_trailer(std::uint32_t trailer) {
    trailer_ = {static_cast<std::uint8_t>(trailer >> 24), static_cast<std::uint8_t>(trailer >> 16),
                static_cast<std::uint8_t>(trailer >> 8), static_cast<std::uint8_t>(trailer)};
    has_trailer_ = true;
    after_r1_ = after::trailer;
}

// CSD and CID come as a data block of 16 bytes, EXT_CSD as one of 512.
int simulated_port::answer_data(const std::uint8_t* data, std::uint32_t length) {
    std::copy(data, data + length, block_.begin());
    data_length_ = length;
    data_position_ = 0;
    crc_ = crc16(block_.data(), data_length_);
    token_ = START_BLOCK_TOKEN;
    token_never_comes_ = false;
    after_r1_ = after::data;
    return R1_READY;
}

int simulated_port::start_read(std::uint32_t argument, bool multiple) {
    const std::uint64_t address =
        block_addresses_ ? std::uint64_t{argument} * BLOCK_BYTES : std::uint64_t{argument};
    const std::uint32_t length = block_addresses_ ? BLOCK_BYTES : block_length_;
    const std::uint64_t capacity = image_.blocks() * BLOCK_BYTES;
    if (address >= capacity) {
        return R1_PARAMETER_ERROR;
    }
    if (address % length != 0) {
        return R1_ADDRESS_ERROR;
    }
    if (address + length > capacity) {
        return R1_PARAMETER_ERROR;
    }
    if (options_.fault == block_fault::r1_error &&
        in_range(address / BLOCK_BYTES, options_.fault_block, options_.fault_count)) {
        return options_.fault_r1;
    }
    read_address_ = address;
    multiple_ = multiple;
    start_block();
    after_r1_ = after::data;
    return R1_READY;
}

// Makes ready the block at read_address_ and moves read_address_ past it. Inside a
// multiple-block read the bad-block faults apply to each block; r1_error, which can only refuse
// the command, gives the error token there.
void simulated_port::start_block() {
    const std::uint32_t length = block_addresses_ ? BLOCK_BYTES : block_length_;
    const std::uint64_t block = read_address_ / BLOCK_BYTES;
    const bool bad = options_.fault != block_fault::none &&
                     in_range(block, options_.fault_block, options_.fault_count);
    data_length_ = length;
    data_position_ = 0;
    token_ = START_BLOCK_TOKEN;
    token_never_comes_ = false;
    if (read_address_ + length > image_.blocks() * BLOCK_BYTES) {
        token_ = DATA_ERROR_TOKEN_OUT_OF_RANGE;  // a multiple-block read ran past the end
    } else if (dropped(block)) {
        std::fill(block_.begin(), block_.begin() + length, erased_fill());
    } else if (!image_.read(stored_address(read_address_), block_.data(), length)) {
        token_ = DATA_ERROR_TOKEN_ERROR;
    } else if (bad && (options_.fault == block_fault::error_token ||
                       options_.fault == block_fault::r1_error)) {
        token_ = options_.fault_token;
    }
    token_never_comes_ = bad && options_.fault == block_fault::no_token;
    read_address_ += length;
    if (token_ != START_BLOCK_TOKEN) {
        return;
    }
    crc_ = crc16(block_.data(), length);
    if (bad && options_.fault == block_fault::bad_crc) {
        crc_ = static_cast<std::uint16_t>(~crc_);
    }
    if (in_range(block, options_.flip_block, options_.flip_count)) {
        int& reads = flipped_reads_[block];
        ++reads;
        if (options_.flip_reads == 0 || reads <= options_.flip_reads) {
            // One bit, at a place that differs from block to block; the CRC stays the true one.
            const std::uint32_t at = static_cast<std::uint32_t>(block * 37 % length);
            block_[at] ^= static_cast<std::uint8_t>(1u << (block % 8));
        }
    }
    if (!crc_on_ && options_.zero_crc_when_off) {
        crc_ = 0;
    }
}

}  // namespace mmcsim
