#include "card/data_blocks.h"

#include "card/crc.h"
#include "card/protocol.h"
#include "card/wait.h"

card_result receive_data_block(card_bus& bus, std::uint8_t* buffer, std::uint32_t length,
                               token_rule tokens, crc_rule crc) {
    card_result result{};
    result.r1 = R1_READY;
    wait_clock clock = start_wait();
    for (;;) {
        const std::uint8_t byte = bus_exchange(bus, FILLER);
        if (byte == TOKEN_START_BLOCK) {
            break;
        }
        if (tokens == token_rule::error_token_ends && is_error_token(byte)) {
            result.status = card_status::error_token;
            result.token = byte;
            result.line = bus.line;
            return result;
        }
        if (wait_over(clock, TOKEN_WAIT)) {
            result.status = card_status::token_timeout;
            result.line = bus.line;
            return result;
        }
    }
    bus_receive(bus, buffer, length);
    std::uint8_t sent[CRC16_BYTES];
    bus_receive(bus, sent, CRC16_BYTES);
    result.crc_received = static_cast<std::uint16_t>((sent[0] << 8) | sent[1]);
    result.status = card_status::ok;
    if (crc == crc_rule::check) {
        result.crc_computed = crc16(buffer, length);
        if (result.crc_computed != result.crc_received) {
            result.status = card_status::crc_mismatch;
        }
    }
    result.line = bus.line;
    return result;
}

void receive_register_block(card_bus& bus, card_result& result, std::uint8_t* bytes,
                            std::uint32_t length) {
    const card_result block =
        receive_data_block(bus, bytes, length, token_rule::error_token_ends, crc_rule::check);
    result.status = block.status;
    result.token = block.token;
    result.crc_received = block.crc_received;
    result.crc_computed = block.crc_computed;
}
