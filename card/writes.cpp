#include "card/writes.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "card/busy.h"
#include "card/crc.h"
#include "card/data_blocks.h"
#include "card/frames.h"
#include "card/protocol.h"
#include "card/registers.h"
#include "card/responses.h"

namespace {

constexpr int SCR_BYTES = 8;
constexpr int NUM_WR_BLOCKS_BYTES = 4;
// SET_WR_BLK_ERASE_COUNT takes 23 bits; a longer run is only pre-erased that far.
constexpr std::uint32_t WR_BLK_ERASE_COUNT_MAX = 0x7FFFFF;
// The data response is due in the byte after the CRC16; a few more polls cover a card that sends
// it late. 9 bytes = 72 clocks, as an R1's window.
constexpr int DATA_RESPONSE_POLLS = RESPONSE_POLLS;
// CSD bits of the write protection and of an MMC's erase group.
constexpr int CSD_TMP_WRITE_PROTECT = 12;
constexpr int CSD_PERM_WRITE_PROTECT = 13;
// DATA_STAT_AFTER_ERASE, SCR bit 55 of 64: byte 1, bit 7, the register sent MSB first.
constexpr int SCR_DATA_STAT_AFTER_ERASE_BYTE = 1;
constexpr std::uint8_t SCR_DATA_STAT_AFTER_ERASE_MASK = 0x80;
// An erase is given ERASE_TIME_PER_UNIT for every ERASE_TIME_UNIT_BLOCKS, at least
// ERASE_TIME_MIN.
constexpr std::uint64_t ERASE_TIME_UNIT_BLOCKS = 2048;
constexpr std::chrono::milliseconds ERASE_TIME_PER_UNIT{250};
constexpr std::chrono::milliseconds ERASE_TIME_MIN{1000};

card_result result_for(std::uint8_t command, bool application, bool mmc) {
    card_result result{};
    result.command = command;
    result.application = application;
    result.mmc = mmc;
    return result;
}

// A frame and its R1 into result: ok only for 0x00. Chip select is the caller's.
void command(card_bus& bus, card_result& result, std::uint8_t index, bool application,
             std::uint32_t argument) {
    send_frame(bus, index, argument);
    const card_result answer = r1_answer(bus, index);
    result.command = index;
    result.application = application;
    result.r1 = answer.r1;
    result.status = answer.status;
}

// APP_CMD, one byte between, then the application command: ok when both answered 0x00.
void application_command(card_bus& bus, card_result& result, std::uint8_t index,
                         std::uint32_t argument) {
    command(bus, result, CMD_APP_CMD, false, 0);
    if (!card_ok(result)) {
        return;
    }
    bus_exchange(bus, FILLER);
    command(bus, result, index, true, argument);
}

// One gap byte, the token, the block with its CRC16, then the data response and, when the card
// took the block, its busy time. A refused block's busy time is waited out as well, so that the
// card is ready for what comes next; the status stays data_response.
void send_block(card_bus& bus, card_result& result, std::uint8_t token, const std::uint8_t* data) {
    const std::uint8_t head[2] = {FILLER, token};
    const std::uint16_t crc = crc16(data, BLOCK_BYTES);
    const std::uint8_t tail[CRC16_BYTES] = {static_cast<std::uint8_t>(crc >> 8),
                                            static_cast<std::uint8_t>(crc)};
    bus_send(bus, head, sizeof head);
    bus_send(bus, data, BLOCK_BYTES);
    bus_send(bus, tail, sizeof tail);
    std::uint8_t response = FILLER;
    for (int poll = 0; poll < DATA_RESPONSE_POLLS && response == FILLER; ++poll) {
        response = bus_exchange(bus, FILLER);
    }
    result.token = response;
    result.crc_computed = crc;
    const bool accepted = (response & DATA_RESPONSE_MASK) == DATA_ACCEPTED;
    result.status = card_status::ok;
    wait_busy_into(bus, result, WRITE_BUSY_WAIT);
    if (!accepted) {
        result.status = card_status::data_response;
    }
}

// Receives a short register sent as a data block after an application command, its CRC16
// checked; the card selected and deselected around it.
card_result read_application_block(card_bus& bus, std::uint8_t index, std::uint8_t* bytes,
                                   std::uint32_t length) {
    card_result result = result_for(index, true, false);
    bus_select(bus, 0);
    application_command(bus, result, index, 0);
    if (card_ok(result)) {
        receive_register_block(bus, result, bytes, length);
    }
    deselect(bus);
    result.line = bus.line;
    return result;
}

// The names of the bits set in bits, bit 0 first, joined by ", ", cut short to fit.
void join_bit_names(std::uint8_t bits, const char* const names[8], char* text, int size) {
    text[0] = '\0';
    std::size_t used = 0;
    for (int bit = 0; bit < 8; ++bit) {
        if ((bits >> bit) & 1) {
            const int n = std::snprintf(text + used, static_cast<std::size_t>(size) - used, "%s%s",
                                        used == 0 ? "" : ", ", names[bit]);
            if (n < 0 || used + static_cast<std::size_t>(n) >= static_cast<std::size_t>(size)) {
                return;
            }
            used += static_cast<std::size_t>(n);
        }
    }
}

}  // namespace

namespace {

// per for each of units, saturating.
std::chrono::milliseconds times(std::chrono::milliseconds per, std::uint64_t units) {
    const auto most_units =
        static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / per.count());
    return per * static_cast<std::int64_t>(std::min(units, most_units));
}

// A busy wait of time, its polls growing with the time as WRITE_BUSY_WAIT's do with its own.
bounded_wait busy_wait_of(std::chrono::milliseconds time) {
    const auto ms = static_cast<std::uint64_t>(time.count());
    const auto per = static_cast<std::uint64_t>(WRITE_BUSY_WAIT.min_time.count());
    constexpr std::uint64_t MOST_POLLS = 0xFFFFFFFFu;
    const std::uint64_t polls = ms / per >= MOST_POLLS / WRITE_BUSY_WAIT.polls
                                    ? MOST_POLLS
                                    : ms * WRITE_BUSY_WAIT.polls / per;
    return bounded_wait{static_cast<std::uint32_t>(polls), time};
}

// The EXT_CSD says the card erases by its high-capacity group.
bool hc_erase_group(const card_info& card) {
    return card.type == card_type::mmc && card.has_ext_csd &&
           card.ext_csd[EXT_CSD_REV] >= EXT_CSD_REV_HC_ERASE &&
           (card.ext_csd[EXT_CSD_ERASE_GROUP_DEF] & ERASE_GROUP_DEF_ENABLE) != 0;
}

}  // namespace

bounded_wait erase_busy_wait(std::uint64_t blocks) {
    const std::uint64_t units =
        blocks / ERASE_TIME_UNIT_BLOCKS + (blocks % ERASE_TIME_UNIT_BLOCKS != 0 ? 1 : 0);
    return busy_wait_of(std::max(ERASE_TIME_MIN, times(ERASE_TIME_PER_UNIT, units)));
}

bounded_wait erase_busy_wait(const card_info& card, std::uint64_t blocks) {
    const bounded_wait by_blocks = erase_busy_wait(blocks);
    const std::uint32_t unit = erase_unit_blocks(card);
    if (!hc_erase_group(card) || unit == 0) {
        return by_blocks;
    }
    const std::uint64_t groups = blocks / unit + (blocks % unit != 0 ? 1 : 0);
    const std::chrono::milliseconds hc =
        times(HC_ERASE_TIMEOUT_UNIT, groups * card.ext_csd[EXT_CSD_ERASE_TIMEOUT_MULT]);
    return hc > by_blocks.min_time ? busy_wait_of(hc) : by_blocks;
}

write_protection csd_write_protection(const std::uint8_t csd[REGISTER_BYTES]) {
    return write_protection{
        register_bits(csd, CSD_TMP_WRITE_PROTECT, CSD_TMP_WRITE_PROTECT) != 0,
        register_bits(csd, CSD_PERM_WRITE_PROTECT, CSD_PERM_WRITE_PROTECT) != 0,
    };
}

std::uint32_t erase_unit_blocks(const card_info& card) {
    if (card.type != card_type::mmc) {
        return 1;
    }
    if (hc_erase_group(card)) {
        // A size of 0 names no group: nothing is erased, the zeros are written.
        return card.ext_csd[EXT_CSD_HC_ERASE_GRP_SIZE] * HC_ERASE_UNIT_BLOCKS;
    }
    const std::uint32_t group_size = register_bits(card.csd, 46, 42);  // ERASE_GRP_SIZE
    const std::uint32_t group_mult = register_bits(card.csd, 41, 37);  // ERASE_GRP_MULT
    // A write block shorter than BLOCK_BYTES counts as one: a unit taken too large only refuses
    // more ranges, one taken too small would let an erase take blocks beyond the range.
    const std::uint32_t write_block_bytes =
        std::max<std::uint32_t>(std::uint32_t{1} << register_bits(card.csd, 25, 22), BLOCK_BYTES);
    return (group_size + 1) * (group_mult + 1) * (write_block_bytes / BLOCK_BYTES);
}

card_result read_scr(card_bus& bus, std::uint8_t scr[8]) {
    return read_application_block(bus, ACMD_SEND_SCR, scr, SCR_BYTES);
}

bool scr_erased_reads_ones(const std::uint8_t scr[8]) {
    return (scr[SCR_DATA_STAT_AFTER_ERASE_BYTE] & SCR_DATA_STAT_AFTER_ERASE_MASK) != 0;
}

card_result send_status(card_bus& bus, std::uint16_t* r2) {
    card_result result = result_for(CMD_SEND_STATUS, false, false);
    bus_select(bus, 0);
    command(bus, result, CMD_SEND_STATUS, false, 0);
    if (result.status != card_status::no_response) {
        const std::uint8_t second = bus_exchange(bus, FILLER);
        *r2 = static_cast<std::uint16_t>((result.r1 << 8) | second);
        result.status = card_status::ok;
    }
    deselect(bus);
    result.line = bus.line;
    return result;
}

void describe_status(std::uint8_t bits, char* text, int size) {
    if (size <= 0) {
        return;
    }
    if (bits == 0) {
        std::snprintf(text, static_cast<std::size_t>(size), "no error");
        return;
    }
    static const char* const names[8] = {
        "card locked",     "write protect erase skip or lock/unlock failed",
        "error",           "CC error",
        "card ECC failed", "write protect violation",
        "erase parameter", "out of range or CSD overwrite",
    };
    join_bit_names(bits, names, text, size);
}

card_result write_single_block(card_bus& bus, bool block_addressing, std::uint64_t block,
                               const std::uint8_t* data) {
    card_result result = result_for(CMD_WRITE_BLOCK, false, false);
    std::uint32_t argument = 0;
    if (!block_argument(block_addressing, block, &argument)) {
        result.status = card_status::out_of_range;
        return result;
    }
    bus_select(bus, 0);
    command(bus, result, CMD_WRITE_BLOCK, false, argument);
    if (card_ok(result)) {
        send_block(bus, result, TOKEN_START_BLOCK, data);
    }
    deselect(bus);
    result.line = bus.line;
    return result;
}

card_result write_run_begin(card_bus& bus, const card_info& card, std::uint64_t block,
                            std::uint32_t pre_erase_blocks) {
    const bool mmc = card.type == card_type::mmc;
    card_result result = result_for(CMD_WRITE_MULTIPLE_BLOCK, false, mmc);
    std::uint32_t argument = 0;
    if (!block_argument(card.block_addressing, block, &argument)) {
        result.status = card_status::out_of_range;
        return result;
    }
    bus_select(bus, 0);
    if (!mmc && pre_erase_blocks > 0) {
        application_command(bus, result, ACMD_SET_WR_BLK_ERASE_COUNT,
                            std::min(pre_erase_blocks, WR_BLK_ERASE_COUNT_MAX));
        if (!card_ok(result)) {
            deselect(bus);
            result.line = bus.line;
            return result;
        }
        bus_exchange(bus, FILLER);
    }
    command(bus, result, CMD_WRITE_MULTIPLE_BLOCK, false, argument);
    if (!card_ok(result)) {
        deselect(bus);
    }
    result.line = bus.line;
    return result;
}

card_result write_run_next(card_bus& bus, const std::uint8_t* data) {
    card_result result = result_for(CMD_WRITE_MULTIPLE_BLOCK, false, false);
    result.r1 = R1_READY;
    send_block(bus, result, TOKEN_START_MULTIPLE_WRITE, data);
    result.line = bus.line;
    return result;
}

card_result write_run_end(card_bus& bus) {
    card_result result = result_for(CMD_WRITE_MULTIPLE_BLOCK, false, false);
    result.r1 = R1_READY;
    result.status = card_status::ok;
    const std::uint8_t stop[2] = {FILLER, TOKEN_STOP_TRAN};
    bus_send(bus, stop, sizeof stop);
    // The card may start its busy time a byte after the token: that byte says nothing.
    bus_exchange(bus, FILLER);
    wait_busy_into(bus, result, WRITE_BUSY_WAIT);
    deselect(bus);
    result.line = bus.line;
    return result;
}

card_result written_block_count(card_bus& bus, std::uint32_t* count) {
    std::uint8_t bytes[NUM_WR_BLOCKS_BYTES] = {};
    card_result result =
        read_application_block(bus, ACMD_SEND_NUM_WR_BLOCKS, bytes, NUM_WR_BLOCKS_BYTES);
    if (card_ok(result)) {
        *count = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                 (std::uint32_t{bytes[2]} << 8) | bytes[3];
    }
    return result;
}

card_result erase_blocks(card_bus& bus, const card_info& card, std::uint64_t first,
                         std::uint64_t last) {
    const bool mmc = card.type == card_type::mmc;
    const std::uint8_t start_command = mmc ? CMD_ERASE_GROUP_START : CMD_ERASE_WR_BLK_START;
    const std::uint8_t end_command = mmc ? CMD_ERASE_GROUP_END : CMD_ERASE_WR_BLK_END;
    card_result result = result_for(start_command, false, mmc);
    result.status = card_status::out_of_range;
    const std::uint64_t unit = erase_unit_blocks(card);
    if (unit == 0 || first > last || last == UINT64_MAX || first % unit != 0 ||
        (last + 1) % unit != 0) {
        return result;
    }
    // An MMC names its last group by the group's first block.
    const std::uint64_t end_block = last + 1 - unit;
    std::uint32_t start_argument = 0;
    std::uint32_t end_argument = 0;
    if (!block_argument(card.block_addressing, first, &start_argument) ||
        !block_argument(card.block_addressing, end_block, &end_argument)) {
        return result;
    }
    bus_select(bus, 0);
    command(bus, result, start_command, false, start_argument);
    if (card_ok(result)) {
        bus_exchange(bus, FILLER);
        command(bus, result, end_command, false, end_argument);
    }
    if (card_ok(result)) {
        bus_exchange(bus, FILLER);
        command(bus, result, CMD_ERASE, false, 0);
    }
    if (card_ok(result)) {
        wait_busy_into(bus, result, erase_busy_wait(card, last - first + 1));
    }
    deselect(bus);
    result.line = bus.line;
    return result;
}

card_result wait_ready_and_status(card_bus& bus, const bounded_wait& limit, std::uint16_t* r2) {
    card_result result{};
    result.command = CMD_SEND_STATUS;
    result.status = card_status::ok;
    bus_select(bus, 0);
    wait_busy_into(bus, result, limit);
    deselect(bus);
    if (!card_ok(result)) {
        result.line = bus.line;
        return result;
    }
    return send_status(bus, r2);
}
