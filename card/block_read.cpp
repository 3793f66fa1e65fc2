#include "card/block_read.h"

#include <cstdio>

#include "card/block.h"
#include "card/command.h"
#include "link/lines.h"
#include "link/spi.h"

block_result card_read_block(const card_info& info, std::uint64_t block, std::uint8_t* buffer) {
    block_result result{};
    const std::uint64_t address = info.block_addressing ? block : block * CARD_BLOCK_BYTES;
    if (address > 0xFFFFFFFFu) {
        result.status = block_status::beyond_addressing;
        return result;
    }
    set_cs(0);
    send_frame(CMD_READ_SINGLE_BLOCK, static_cast<std::uint32_t>(address), result.line);
    result.r1 = poll_r1(result.line);
    if (result.r1 & R1_NO_ANSWER) {
        result.status = block_status::no_answer;
    } else if (result.r1 != R1_READY) {
        result.status = block_status::r1_error;
    } else {
        const packet_result packet = receive_data_packet(buffer, CARD_BLOCK_BYTES, result.line);
        result.token = packet.token;
        result.crc_received = packet.crc_received;
        result.crc_computed = packet.crc_computed;
        switch (packet.status) {
        case packet_status::ok:
            result.status = block_status::ok;
            break;
        case packet_status::error_token:
            result.status = block_status::error_token;
            break;
        case packet_status::token_timeout:
            result.status = block_status::token_timeout;
            break;
        case packet_status::crc_mismatch:
            result.status = block_status::crc_mismatch;
            break;
        }
    }
    set_cs(1);
    // Eight clocks after deselecting let the card release DO.
    spi_exchange(FILLER);
    return result;
}

void describe_block_result(const block_result& result, char* text, int size) {
    if (size <= 0) {
        return;
    }
    const auto n = static_cast<std::size_t>(size);
    char meaning[96];
    switch (result.status) {
    case block_status::ok:
        std::snprintf(text, n, "read");
        break;
    case block_status::no_answer:
        std::snprintf(text, n, "no answer to READ_SINGLE_BLOCK (CMD17), last byte 0x%02X",
                      result.r1);
        break;
    case block_status::r1_error:
        describe_r1(result.r1, meaning, sizeof meaning);
        std::snprintf(text, n, "READ_SINGLE_BLOCK (CMD17) answered 0x%02X (%s)", result.r1,
                      meaning);
        break;
    case block_status::error_token:
        describe_error_token(result.token, meaning, sizeof meaning);
        std::snprintf(text, n, "error token 0x%02X (%s)", result.token, meaning);
        break;
    case block_status::token_timeout:
        std::snprintf(text, n, "no data token within %u bytes and %d ms", TOKEN_WAIT_MIN_BYTES,
                      static_cast<int>(TOKEN_WAIT_TIME.count()));
        break;
    case block_status::crc_mismatch:
        std::snprintf(text, n, "CRC16 mismatch: card sent 0x%04X, data gives 0x%04X",
                      result.crc_received, result.crc_computed);
        break;
    case block_status::beyond_addressing:
        std::snprintf(text, n, "beyond the 4 GiB that byte addressing reaches");
        break;
    }
}
