#include "card/read_fast.h"

#include <chrono>
#include <cstdio>

#include "card/block.h"
#include "card/command.h"
#include "card/crc.h"
#include "card/fast_frames.h"
#include "card/frame.h"

namespace {

constexpr std::uint32_t BLOCK_BYTES = 512;
// A data error token has its upper three bits clear and one of its low five set.
constexpr std::uint8_t ERROR_TOKEN_MASK = 0xE0;

// Both limits must pass, as for the single-block read: 2048 bytes are about 50 ms on a legacy port
// at 24 accesses a byte, so there the 100 ms of the clock decide.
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

void fast_frame(fast_lines* lines, std::uint8_t index, std::uint32_t argument) {
    std::uint8_t bytes[6];
    build_frame(index, argument, bytes);
    fast_send(lines, bytes, 6);
}

std::uint8_t fast_r1(fast_lines* lines) {
    std::uint8_t got = FILLER;
    for (int i = 0; i < RESPONSE_POLLS; ++i) {
        got = fast_exchange(lines, FILLER);
        if ((got & R1_NO_ANSWER) == 0) {
            break;
        }
    }
    return got;
}

fast_read_result fast_r1_result(std::uint8_t r1) {
    if (r1 & R1_NO_ANSWER) {
        return {fast_read_status::no_answer, r1};
    }
    if (r1 != R1_READY) {
        return {fast_read_status::r1_error, r1};
    }
    return {fast_read_status::ok, r1};
}

fast_read_result fast_data_block(fast_lines* lines, std::uint8_t* buffer) {
    const fast_read_result token = wait_token(lines);
    if (token.status != fast_read_status::ok) {
        return token;
    }
    fast_receive(lines, buffer, BLOCK_BYTES);
    std::uint8_t crc[2];
    fast_receive(lines, crc, 2);
    if (crc16(buffer, BLOCK_BYTES) != static_cast<std::uint16_t>(crc[0] << 8 | crc[1])) {
        return {fast_read_status::crc_mismatch, 0};
    }
    return {fast_read_status::ok, 0};
}

void fast_deselect(fast_lines* lines) {
    fast_select(lines, 1);
    fast_exchange(lines, FILLER);
}

bool fast_set_crc_checking(bool on, std::uint8_t* answer) {
    fast_lines lines = fast_begin();
    fast_select(&lines, 0);
    fast_frame(&lines, CMD_CRC_ON_OFF, on ? 1 : 0);
    *answer = fast_r1(&lines);
    fast_deselect(&lines);
    return *answer == R1_READY;
}

fast_read_result fast_read_block(std::uint8_t* buffer, std::uint64_t block, bool block_addressing) {
    const std::uint64_t address = block_addressing ? block : block * BLOCK_BYTES;
    fast_lines lines = fast_begin();
    fast_select(&lines, 0);
    fast_frame(&lines, CMD_READ_SINGLE_BLOCK, static_cast<std::uint32_t>(address));
    fast_read_result result = fast_r1_result(fast_r1(&lines));
    if (result.status == fast_read_status::ok) {
        result = fast_data_block(&lines, buffer);
    }
    fast_deselect(&lines);
    return result;
}

void describe_fast_read(fast_read_result result, char* text, int size) {
    const auto n = static_cast<std::size_t>(size);
    switch (result.status) {
    case fast_read_status::ok:
        std::snprintf(text, n, "read");
        break;
    case fast_read_status::no_answer:
        std::snprintf(text, n, "no answer");
        break;
    case fast_read_status::r1_error:
        std::snprintf(text, n, "R1 0x%02X", result.detail);
        break;
    case fast_read_status::error_token:
        std::snprintf(text, n, "error token 0x%02X", result.detail);
        break;
    case fast_read_status::token_timeout:
        std::snprintf(text, n, "no data token");
        break;
    case fast_read_status::crc_mismatch:
        std::snprintf(text, n, "CRC16 mismatch");
        break;
    }
}
