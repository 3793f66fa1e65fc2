#include "card/identify.h"

#include <cstdio>
#include <cstring>

#include "card/bus.h"
#include "card/data_blocks.h"
#include "card/ext_csd.h"
#include "card/frames.h"
#include "card/protocol.h"
#include "card/registers.h"
#include "card/responses.h"
#include "card/wait.h"

namespace {

const char* const TYPE_NAMES[] = {"MMC", "SD v1", "SD v2", "SDHC/SDXC"};

identify_result failure(card_bus& bus, identify_step step, card_result result) {
    result.line = bus.line;
    deselect(bus);
    return identify_result{result, step};
}

// An answer that is not the one the step needs: no_response when bit 7 was set.
identify_result wrong_answer(card_bus& bus, identify_step step, std::uint8_t command,
                             std::uint8_t r1) {
    card_result result{};
    result.status = (r1 & R1_NO_ANSWER) ? card_status::no_response : card_status::r1_error;
    result.command = command;
    result.r1 = r1;
    return failure(bus, step, result);
}

// A frame and its R1; the caller clocks in what follows the R1 and the gap byte after it.
std::uint8_t command(card_bus& bus, std::uint8_t index, std::uint32_t argument) {
    send_frame(bus, index, argument);
    return wait_r1(bus, r1_rule::any_answer);
}

std::uint32_t big_endian(const std::uint8_t bytes[4]) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

// Repeats one initialisation command (APP_CMD and SD_SEND_OP_COND with argument, or
// SEND_OP_COND) until the card leaves idle state or the bus's power_up_wait is over. ok when the card
// answered 0x00.
card_result leave_idle(card_bus& bus, bool application, std::uint32_t argument) {
    card_result result{};
    const bounded_wait power_up = power_up_wait(bus.port_access);
    wait_clock clock = start_wait();
    for (;;) {
        if (application) {
            result.command = CMD_APP_CMD;
            result.r1 = command(bus, CMD_APP_CMD, 0);
            bus_exchange(bus, FILLER);
            if (result.r1 != R1_IDLE && result.r1 != R1_READY) {
                break;
            }
            result.command = ACMD_SD_SEND_OP_COND;
            result.r1 = command(bus, ACMD_SD_SEND_OP_COND, argument);
        } else {
            result.command = CMD_SEND_OP_COND;
            result.r1 = command(bus, CMD_SEND_OP_COND, OP_COND_ARGUMENT);
        }
        bus_exchange(bus, FILLER);
        if (result.r1 == R1_READY) {
            result.status = card_status::ok;
            return result;
        }
        if (result.r1 != R1_IDLE) {
            break;
        }
        if (wait_over(clock, power_up)) {
            result.status = card_status::stayed_idle;
            result.detail = clock.polls;
            return result;
        }
    }
    result.status = (result.r1 & R1_NO_ANSWER) ? card_status::no_response : card_status::r1_error;
    return result;
}

// SEND_CSD or SEND_CID: R1, then the register framed as a data block, its own CRC7 checked.
card_result read_register(card_bus& bus, std::uint8_t index, std::uint8_t* reg) {
    card_result result{};
    result.command = index;
    result.r1 = command(bus, index, 0);
    if (result.r1 != R1_READY) {
        result.status =
            (result.r1 & R1_NO_ANSWER) ? card_status::no_response : card_status::r1_error;
        return result;
    }
    const card_result block =
        receive_data_block(bus, reg, REGISTER_BYTES, token_rule::error_token_ends, crc_rule::check);
    bus_exchange(bus, FILLER);
    result.status = block.status;
    result.token = block.token;
    result.crc_received = block.crc_received;
    result.crc_computed = block.crc_computed;
    if (card_ok(result) && !register_crc_ok(reg)) {
        result.status = card_status::register_crc7;
        result.detail = reg[REGISTER_BYTES - 1];
    }
    return result;
}

}  // namespace

identify_result card_identify(card_info* info) {
    card_bus bus = line_bus();
    card_info found{};

    // 1. Power-up clocks deselected, then the reset into SPI mode.
    wake_up(bus);
    bus_select(bus, 0);
    std::uint8_t r1 = command(bus, CMD_GO_IDLE_STATE, 0);
    if (r1 != R1_IDLE) {
        return wrong_answer(bus, identify_step::go_idle, CMD_GO_IDLE_STATE, r1);
    }
    bus_exchange(bus, FILLER);

    // 2. SEND_IF_COND tells SD version 2 from the rest.
    r1 = command(bus, CMD_SEND_IF_COND, IF_COND_ARGUMENT);
    std::uint8_t r7[R3_R7_TAIL_BYTES];
    bus_receive(bus, r7, R3_R7_TAIL_BYTES);
    bus_exchange(bus, FILLER);
    bool version_2 = false;
    if (r1 == R1_IDLE) {
        const std::uint32_t echo = big_endian(r7);
        if ((echo & IF_COND_ECHO_MASK) != IF_COND_ARGUMENT) {
            card_result result{};
            result.status = card_status::bad_echo;
            result.command = CMD_SEND_IF_COND;
            result.r1 = r1;
            result.detail = echo;
            return failure(bus, identify_step::if_cond, result);
        }
        version_2 = true;
    } else if ((r1 & R1_NO_ANSWER) || (r1 & R1_ILLEGAL_COMMAND) == 0) {
        return wrong_answer(bus, identify_step::if_cond, CMD_SEND_IF_COND, r1);
    }

    if (version_2) {
        // 3. SD_SEND_OP_COND with HCS, then READ_OCR for the addressing.
        const card_result ready = leave_idle(bus, true, ACMD41_HCS);
        if (!card_ok(ready)) {
            return failure(bus, identify_step::sd_op_cond_hcs, ready);
        }
        r1 = command(bus, CMD_READ_OCR, 0);
        std::uint8_t ocr[R3_R7_TAIL_BYTES];
        bus_receive(bus, ocr, R3_R7_TAIL_BYTES);
        bus_exchange(bus, FILLER);
        if (r1 != R1_READY) {
            return wrong_answer(bus, identify_step::read_ocr, CMD_READ_OCR, r1);
        }
        found.ocr = big_endian(ocr);
        found.block_addressing = (found.ocr & OCR_CCS) != 0;
        found.type = found.block_addressing ? card_type::sdhc : card_type::sd_v2;
    } else {
        // 4. SD_SEND_OP_COND without HCS: an SD card of version 1 answers it, an MMC does not.
        command(bus, CMD_APP_CMD, 0);
        bus_exchange(bus, FILLER);
        r1 = command(bus, ACMD_SD_SEND_OP_COND, 0);
        bus_exchange(bus, FILLER);
        if (r1 == R1_READY || r1 == R1_IDLE) {
            found.type = card_type::sd_v1;
            if (r1 == R1_IDLE) {
                const card_result ready = leave_idle(bus, true, 0);
                if (!card_ok(ready)) {
                    return failure(bus, identify_step::sd_op_cond, ready);
                }
            }
        } else {
            found.type = card_type::mmc;
            const card_result ready = leave_idle(bus, false, 0);
            if (!card_ok(ready)) {
                return failure(bus, identify_step::mmc_op_cond, ready);
            }
        }
    }

    // 5. Byte-addressed cards read blocks of BLOCK_BYTES. An MMC tells its addressing only in
    // EXT_CSD, below; one that turns out sector addressed takes BLOCK_BYTES too.
    if (!found.block_addressing) {
        r1 = command(bus, CMD_SET_BLOCKLEN, BLOCK_BYTES);
        bus_exchange(bus, FILLER);
        if (r1 != R1_READY) {
            return wrong_answer(bus, identify_step::set_blocklen, CMD_SET_BLOCKLEN, r1);
        }
    }

    // 6. The registers.
    card_result got = read_register(bus, CMD_SEND_CSD, found.csd);
    if (!card_ok(got)) {
        return failure(bus, identify_step::send_csd, got);
    }
    got = read_register(bus, CMD_SEND_CID, found.cid);
    if (!card_ok(got)) {
        return failure(bus, identify_step::send_cid, got);
    }
    found.capacity_blocks = csd_capacity_blocks(found.type, found.csd);

    // 7. An MMC of version 4 or later: EXT_CSD, which gives the size of one over 2 GB and tells
    // whether it is sector addressed. Asked only now that the card is known to be an MMC.
    if (found.type == card_type::mmc && csd_spec_vers(found.csd) >= MMC_SPEC_VERS_EXT_CSD) {
        got = read_ext_csd(bus, found.ext_csd);
        if (!card_ok(got)) {
            return failure(bus, identify_step::send_ext_csd, got);
        }
        found.has_ext_csd = true;
        ext_csd_capacity(decode_ext_csd(found.ext_csd), &found.capacity_blocks,
                         &found.block_addressing);
    }

    // 8. Deselect and give the card eight clocks to release DO.
    deselect(bus);
    *info = found;
    identify_result done{};
    done.result.status = card_status::ok;
    done.result.line = bus.line;
    return done;
}

const char* card_type_name(card_type type) {
    return TYPE_NAMES[static_cast<int>(type)];
}

namespace {

// What a report says of each step, in the order of identify_step: the command it is named by and
// the answer it needs.
struct step_row {
    std::uint8_t command;
    const char* expected;
    bool mmc;  // named as an MMC knows it (CMD8 is SEND_EXT_CSD there)
};

const step_row STEPS[] = {
    {CMD_GO_IDLE_STATE, "0x01 (idle)", false},
    {CMD_SEND_IF_COND, "0x01 or illegal command (0x05)", false},
    {ACMD_SD_SEND_OP_COND, "0x01 or 0x00", false},  // with HCS
    {ACMD_SD_SEND_OP_COND, "0x01 or 0x00", false},  // without HCS
    {CMD_SEND_OP_COND, "0x01 or 0x00", false},
    {CMD_READ_OCR, "0x00", false},
    {CMD_SET_BLOCKLEN, "0x00", false},
    {CMD_SEND_CSD, "0x00", false},
    {CMD_SEND_CID, "0x00", false},
    {CMD_SEND_EXT_CSD, "0x00", true},
};
static_assert(sizeof STEPS / sizeof STEPS[0] == static_cast<int>(identify_step::send_ext_csd) + 1,
              "a row for every step");

const step_row& step_of(identify_step step) {
    return STEPS[static_cast<int>(step)];
}

// The step as the report names it, its commands from the command table.
void step_label(const identify_result& failure, char* text, std::size_t size) {
    const step_row& row = step_of(failure.step);
    const std::uint8_t index = row.command;
    const bool sd =
        failure.step == identify_step::sd_op_cond_hcs || failure.step == identify_step::sd_op_cond;
    if (!sd) {
        std::snprintf(text, size, "%s (CMD%u)", command_name(index, false, row.mmc),
                      static_cast<unsigned>(index));
    } else if (failure.result.status == card_status::stayed_idle) {
        std::snprintf(text, size, "%s (ACMD%u %s HCS)", command_name(index, true),
                      static_cast<unsigned>(index),
                      failure.step == identify_step::sd_op_cond_hcs ? "with" : "without");
    } else {
        std::snprintf(text, size, "%s (CMD%u, ACMD%u)", command_name(index, true),
                      static_cast<unsigned>(CMD_APP_CMD), static_cast<unsigned>(index));
    }
}

}  // namespace

void describe_identify_failure(const identify_result& failure, char* text, int size) {
    if (size <= 0) {
        return;
    }
    const card_result& r = failure.result;
    char step[64];
    step_label(failure, step, sizeof step);
    char what[300];
    char meaning[96];
    switch (r.status) {
    case card_status::ok:
        std::snprintf(what, sizeof what, "no fault.");
        break;
    case card_status::no_response:
        std::snprintf(what, sizeof what, "no answer (last byte 0x%02X), expected %s.", r.r1,
                      step_of(failure.step).expected);
        break;
    case card_status::r1_error:
        describe_r1(r.r1, meaning, sizeof meaning);
        std::snprintf(what, sizeof what, "answer 0x%02X (%s), expected %s.", r.r1, meaning,
                      step_of(failure.step).expected);
        break;
    case card_status::bad_echo:
        std::snprintf(what, sizeof what,
                      "echo 0x%08X, expected 0x%08X: the card cannot run at this voltage "
                      "(2.7-3.6 V).",
                      static_cast<unsigned>(r.detail), static_cast<unsigned>(IF_COND_ARGUMENT));
        break;
    case card_status::stayed_idle: {
        char hint[120] = "";
        if (failure.step == identify_step::sd_op_cond) {
            std::snprintf(hint, sizeof hint,
                          "; an SDHC card stays idle when asked without HCS, as a card that "
                          "refused %s is asked",
                          command_name(CMD_SEND_IF_COND));
        }
        std::snprintf(what, sizeof what,
                      "the card stayed idle (0x01) after %u attempts in at least %d s: it never "
                      "finished its power-up%s.",
                      static_cast<unsigned>(r.detail),
                      static_cast<int>(POWER_UP_TIME.count() / 1000), hint);
        break;
    }
    case card_status::error_token:
        describe_error_token(r.token, meaning, sizeof meaning);
        std::snprintf(what, sizeof what, "error token 0x%02X (%s) instead of the register.",
                      r.token, meaning);
        break;
    case card_status::token_timeout:
        std::snprintf(what, sizeof what, "R1 0x00, then no data token for the register.");
        break;
    case card_status::crc_mismatch:
        std::snprintf(what, sizeof what,
                      "the register's CRC16 is 0x%04X, its %u bytes give 0x%04X.", r.crc_received,
                      failure.step == identify_step::send_ext_csd
                          ? static_cast<unsigned>(EXT_CSD_BYTES)
                          : static_cast<unsigned>(REGISTER_BYTES),
                      r.crc_computed);
        break;
    case card_status::register_crc7:
        std::snprintf(what, sizeof what, "the register's own CRC7 is wrong (last byte 0x%02X).",
                      static_cast<unsigned>(r.detail));
        break;
    case card_status::out_of_range:
    case card_status::data_response:  // no step of identification writes
    case card_status::busy_timeout:
    case card_status::stopped:
        describe_card_result(r, what, sizeof what);
        break;
    }
    std::snprintf(text, static_cast<std::size_t>(size), "Card identification failed at %s: %s",
                  step, what);
}
