#include "card/reads.h"

#include "card/data_blocks.h"
#include "card/frames.h"
#include "card/protocol.h"
#include "card/responses.h"
#include "link/lines.h"

namespace {

card_result with_block(card_result result, const card_result& block) {
    result.status = block.status;
    result.token = block.token;
    result.crc_received = block.crc_received;
    result.crc_computed = block.crc_computed;
    return result;
}

// Selects the card and sends a read command for block, its R1 as the outcome; nothing is sent
// when the block's address cannot be given.
card_result send_read(card_bus& bus, std::uint8_t command, bool block_addressing,
                      std::uint64_t block) {
    std::uint32_t argument = 0;
    if (!block_argument(block_addressing, block, &argument)) {
        card_result result{};
        result.status = card_status::out_of_range;
        result.command = command;
        return result;
    }
    bus_select(bus, 0);
    send_frame(bus, command, argument);
    return r1_answer(bus, command);
}

}  // namespace

bool read_block(std::uint8_t* buffer, std::uint32_t address, std::uint32_t length) {
    const std::uint32_t failures_before = failed_port_accesses();
    card_bus bus = line_bus();
    bus_select(bus, 0);
    send_frame_with(bus, CMD_SET_BLOCKLEN, length, CRC_NONE);
    if (wait_r1(bus, r1_rule::ready_or_idle) != R1_READY) {
        return false;
    }
    bus_exchange(bus, FILLER);
    send_frame_with(bus, CMD_READ_SINGLE_BLOCK, address, CRC_NONE);
    if (wait_r1(bus, r1_rule::ready_or_idle) != R1_READY) {
        return false;
    }
    // SPI mode leaves CRC checking off: the CRC16 is clocked out and ignored.
    const card_result block =
        receive_data_block(bus, buffer, length, token_rule::start_token_only, crc_rule::ignore);
    deselect(bus);
    // A failed port access read what an empty port reads, not what the card sent.
    return card_ok(block) && failed_port_accesses() == failures_before;
}

card_result read_single_block(card_bus& bus, bool block_addressing, std::uint64_t block,
                              std::uint8_t* buffer) {
    card_result result = send_read(bus, CMD_READ_SINGLE_BLOCK, block_addressing, block);
    if (result.status == card_status::out_of_range) {
        return result;
    }
    if (card_ok(result)) {
        result =
            with_block(result, receive_data_block(bus, buffer, BLOCK_BYTES,
                                                  token_rule::error_token_ends, crc_rule::check));
    }
    deselect(bus);
    result.line = bus.line;
    return result;
}

card_result run_begin(card_bus& bus, bool block_addressing, std::uint64_t block) {
    card_result result = send_read(bus, CMD_READ_MULTIPLE_BLOCK, block_addressing, block);
    if (!card_ok(result) && result.status != card_status::out_of_range) {
        deselect(bus);
    }
    result.line = bus.line;
    return result;
}

card_result run_next(card_bus& bus, std::uint8_t* buffer) {
    card_result result{};
    result.command = CMD_READ_MULTIPLE_BLOCK;
    result.r1 = R1_READY;
    result = with_block(result, receive_data_block(bus, buffer, BLOCK_BYTES,
                                                   token_rule::error_token_ends, crc_rule::check));
    result.line = bus.line;
    return result;
}

bool run_end(card_bus& bus) {
    send_frame(bus, CMD_STOP_TRANSMISSION, 0);
    // The byte after the frame is a stuff byte, whatever the card was sending: it may look like an
    // R1, so it is never taken as one.
    bus_exchange(bus, FILLER);
    const bool answered = (wait_r1(bus, r1_rule::any_answer) & R1_NO_ANSWER) == 0;
    const bool ready = answered && wait_not_busy(bus);
    deselect(bus);
    return ready;
}

card_result set_crc_checking(card_bus& bus, bool on) {
    bus_select(bus, 0);
    send_frame(bus, CMD_CRC_ON_OFF, on ? 1 : 0);
    card_result result = r1_answer(bus, CMD_CRC_ON_OFF);
    deselect(bus);
    result.line = bus.line;
    return result;
}
