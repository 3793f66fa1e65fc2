#include "card/data_packet.h"

#include <chrono>

#include "card/block.h"
#include "card/command.h"
#include "card/crc.h"

bool is_error_token(std::uint8_t byte) {
    return byte != 0 && (byte & 0xE0) == 0;
}

packet_result receive_data_packet(std::uint8_t* buffer, std::uint32_t length, line_watch& watch) {
    packet_result result{packet_status::token_timeout, 0, 0, 0};
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t n = 1;; ++n) {
        const std::uint8_t byte = exchange_watched(FILLER, watch);
        if (byte == TOKEN_START_BLOCK) {
            break;
        }
        if (is_error_token(byte)) {
            result.status = packet_status::error_token;
            result.token = byte;
            return result;
        }
        if (n >= TOKEN_WAIT_MIN_BYTES &&
            std::chrono::steady_clock::now() - start >= TOKEN_WAIT_TIME) {
            return result;
        }
    }
    for (std::uint32_t i = 0; i < length; ++i) {
        buffer[i] = exchange_watched(FILLER, watch);
    }
    const std::uint8_t high = exchange_watched(FILLER, watch);
    const std::uint8_t low = exchange_watched(FILLER, watch);
    result.crc_received = static_cast<std::uint16_t>((high << 8) | low);
    result.crc_computed = crc16(buffer, length);
    result.status = result.crc_received == result.crc_computed ? packet_status::ok
                                                               : packet_status::crc_mismatch;
    return result;
}

void describe_error_token(std::uint8_t token, char* text, int size) {
    static const char* const names[5] = {"error", "CC error", "card ECC failed", "out of range",
                                         "card locked"};
    describe_bits(token, names, 5, text, size);
}
