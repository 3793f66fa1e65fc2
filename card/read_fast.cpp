#include "card/read_fast.h"

#include <chrono>
#include <cstdio>

#include "card/block.h"
#include "card/command.h"
#include "card/crc.h"
#include "card/frame.h"
#include "link/spi_fast.h"

namespace {

constexpr std::uint32_t BLOCK_BYTES = 512;
// A data error token has its upper three bits clear and one of its low five set.
constexpr std::uint8_t ERROR_TOKEN_MASK = 0xE0;

void frame(fast_lines* lines, std::uint8_t index, std::uint32_t argument) {
    std::uint8_t bytes[6] = {static_cast<std::uint8_t>(FRAME_START | index),
                             static_cast<std::uint8_t>(argument >> 24),
                             static_cast<std::uint8_t>(argument >> 16),
                             static_cast<std::uint8_t>(argument >> 8),
                             static_cast<std::uint8_t>(argument),
                             0};
    // CRC7 in the top seven bits, the end bit below.
    bytes[5] = static_cast<std::uint8_t>(crc7(bytes, 5) << 1 | 1);
    fast_send(lines, bytes, 6);
}

// The first byte with bit 7 clear is the R1; NCR is at most 8 bytes.
std::uint8_t r1(fast_lines* lines) {
    std::uint8_t got = FILLER;
    for (int i = 0; i < RESPONSE_POLLS; ++i) {
        got = fast_exchange(lines, FILLER);
        if ((got & 0x80) == 0) {
            break;
        }
    }
    return got;
}

void deselect(fast_lines* lines) {
    fast_select(lines, 1);
    // Eight clocks after deselecting let the card release DO.
    fast_exchange(lines, FILLER);
}

// Both limits must pass, as for the single-block read: about 50 ms in bytes on a legacy port at 24
// accesses a byte, so the 100 ms of the clock decide there.
fast_read_result wait_token(fast_lines* lines) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t n = 1;; ++n) {
        const std::uint8_t got = fast_exchange(lines, FILLER);
        if (got == TOKEN_START_BLOCK) {
            return {fast_read_status::ok, 0};
        }
        if (got != FILLER && (got & ERROR_TOKEN_MASK) == 0) {
            return {fast_read_status::error_token, got};
        }
        if (n >= TOKEN_WAIT_MIN_BYTES &&
            std::chrono::steady_clock::now() - start >= TOKEN_WAIT_TIME) {
            return {fast_read_status::token_timeout, 0};
        }
    }
}

}  // namespace

bool fast_set_crc_checking(bool on, std::uint8_t* answer) {
    fast_lines lines = fast_begin();
    fast_select(&lines, 0);
    frame(&lines, CMD_CRC_ON_OFF, on ? 1 : 0);
    *answer = r1(&lines);
    deselect(&lines);
    return *answer == R1_READY;
}

fast_read_result fast_read_block(std::uint8_t* buffer, std::uint64_t block, bool block_addressing) {
    const std::uint64_t address = block_addressing ? block : block * BLOCK_BYTES;
    fast_lines lines = fast_begin();
    fast_select(&lines, 0);
    frame(&lines, CMD_READ_SINGLE_BLOCK, static_cast<std::uint32_t>(address));
    const std::uint8_t answer = r1(&lines);
    fast_read_result result{fast_read_status::ok, 0};
    if (answer & 0x80) {
        result = {fast_read_status::no_answer, answer};
    } else if (answer != R1_READY) {
        result = {fast_read_status::r1_error, answer};
    } else {
        result = wait_token(&lines);
    }
    if (result.status == fast_read_status::ok) {
        fast_receive(&lines, buffer, BLOCK_BYTES);
        std::uint8_t crc[2];
        fast_receive(&lines, crc, 2);
        if (crc16(buffer, BLOCK_BYTES) != static_cast<std::uint16_t>(crc[0] << 8 | crc[1])) {
            result = {fast_read_status::crc_mismatch, 0};
        }
    }
    deselect(&lines);
    return result;
}

void describe_fast_read(fast_read_result result, char* text, int size) {
    switch (result.status) {
    case fast_read_status::ok:
        std::snprintf(text, static_cast<std::size_t>(size), "read");
        break;
    case fast_read_status::no_answer:
        std::snprintf(text, static_cast<std::size_t>(size), "no answer");
        break;
    case fast_read_status::r1_error:
        std::snprintf(text, static_cast<std::size_t>(size), "R1 0x%02X", result.detail);
        break;
    case fast_read_status::error_token:
        std::snprintf(text, static_cast<std::size_t>(size), "error token 0x%02X", result.detail);
        break;
    case fast_read_status::token_timeout:
        std::snprintf(text, static_cast<std::size_t>(size), "no data token");
        break;
    case fast_read_status::crc_mismatch:
        std::snprintf(text, static_cast<std::size_t>(size), "CRC16 mismatch");
        break;
    }
}
