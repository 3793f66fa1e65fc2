#include "card/identify.h"

#include <chrono>
#include <cstring>

#include "card/command.h"
#include "card/data_packet.h"
#include "card/frame.h"
#include "card/registers.h"
#include "link/lines.h"
#include "link/spi.h"

namespace {

// The card needs at least 74 clocks with CS and DI high after power-up before it takes a command.
constexpr int WAKE_UP_BYTES = 10;  // 80 clocks

constexpr std::uint32_t IF_COND_ARGUMENT = 0x000001AA;  // VHS 1: 2.7-3.6 V, check pattern 0xAA
constexpr std::uint32_t IF_COND_ECHO_MASK = 0x00000FFF;
constexpr std::uint32_t ACMD41_HCS = 0x40000000;  // host supports high capacity
constexpr std::uint32_t OCR_CCS = 0x40000000;     // card capacity status: block addressing
constexpr std::uint32_t BLOCK_LENGTH = 512;

// Leaving idle state may take a card up to one second. Both limits must pass before the loop
// gives up: an attempt (two frames, their polls and a gap byte, at least 15 bytes of 58 port
// accesses) takes about 0.9 ms on a legacy port at 1 us per access, so the count alone is about
// one second there, and the clock keeps the second on a faster link.
constexpr int OP_COND_MIN_ATTEMPTS = 1200;
constexpr std::chrono::seconds OP_COND_TIME{1};

const char* const TYPE_NAMES[] = {"MMC", "SD v1", "SD v2", "SDHC/SDXC"};

// The state of one identification: the line seen so far and where the report goes.
struct identification {
    std::FILE* out;
    line_watch line;
};

// Ends the identification with a report: the step, what was wrong, and what data in did.
bool fail(identification& id, const char* step, const char* what) {
    std::fprintf(id.out, "Card identification failed at %s: %s\n", step, what);
    char line[160];
    describe_data_in(id.line, line, sizeof line);
    if (line[0] != '\0') {
        std::fprintf(id.out, "%s\n", line);
    }
    set_cs(1);
    spi_exchange(FILLER);
    return false;
}

bool fail_r1(identification& id, const char* step, std::uint8_t r1, const char* expected) {
    char meaning[96];
    describe_r1(r1, meaning, sizeof meaning);
    char what[200];
    if (r1 & R1_NO_ANSWER) {
        std::snprintf(what, sizeof what, "no answer (last byte 0x%02X), expected %s.", r1,
                      expected);
    } else {
        std::snprintf(what, sizeof what, "answer 0x%02X (%s), expected %s.", r1, meaning, expected);
    }
    return fail(id, step, what);
}

// One command and its R1, then a gap byte when nothing else follows.
std::uint8_t command(identification& id, std::uint8_t index, std::uint32_t argument) {
    send_frame(index, argument, id.line);
    return poll_r1(id.line);
}

std::uint32_t big_endian(const std::uint8_t bytes[4]) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

enum class op_cond_outcome { ready, still_idle, error };

// Repeats one initialisation command (ACMD41 with argument, or SEND_OP_COND) until the card
// leaves idle state. r1 is the last answer.
op_cond_outcome leave_idle(identification& id, bool application, std::uint32_t argument,
                           std::uint8_t* r1, int* attempts) {
    const auto start = std::chrono::steady_clock::now();
    for (int n = 1;; ++n) {
        *attempts = n;
        if (application) {
            *r1 = command(id, CMD_APP_CMD, 0);
            exchange_watched(FILLER, id.line);
            if (*r1 != R1_IDLE && *r1 != R1_READY) {
                return op_cond_outcome::error;
            }
            *r1 = command(id, ACMD_SD_SEND_OP_COND, argument);
        } else {
            *r1 = command(id, CMD_SEND_OP_COND, OP_COND_ARGUMENT);
        }
        exchange_watched(FILLER, id.line);
        if (*r1 == R1_READY) {
            return op_cond_outcome::ready;
        }
        if (*r1 != R1_IDLE) {
            return op_cond_outcome::error;
        }
        if (n >= OP_COND_MIN_ATTEMPTS && std::chrono::steady_clock::now() - start >= OP_COND_TIME) {
            return op_cond_outcome::still_idle;
        }
    }
}

bool report_idle(identification& id, const char* step, int attempts, const char* hint) {
    char what[300];
    std::snprintf(what, sizeof what,
                  "the card stayed idle (0x01) after %d attempts in at least %d s: it never "
                  "finished its power-up%s.",
                  attempts, static_cast<int>(OP_COND_TIME.count()), hint);
    return fail(id, step, what);
}

// SEND_CSD or SEND_CID: R1, then the register framed as a data block, its own CRC7 checked.
bool read_register(identification& id, std::uint8_t index, const char* step, std::uint8_t* reg) {
    const std::uint8_t r1 = command(id, index, 0);
    if (r1 != R1_READY) {
        return fail_r1(id, step, r1, "0x00");
    }
    const packet_result packet = receive_data_packet(reg, 16, id.line);
    exchange_watched(FILLER, id.line);
    char what[200];
    switch (packet.status) {
    case packet_status::ok:
        break;
    case packet_status::error_token: {
        char meaning[96];
        describe_error_token(packet.token, meaning, sizeof meaning);
        std::snprintf(what, sizeof what, "error token 0x%02X (%s) instead of the register.",
                      packet.token, meaning);
        return fail(id, step, what);
    }
    case packet_status::token_timeout:
        return fail(id, step, "R1 0x00, then no data token for the register.");
    case packet_status::crc_mismatch:
        std::snprintf(what, sizeof what,
                      "the register's CRC16 is 0x%04X, its 16 bytes give 0x%04X.",
                      packet.crc_received, packet.crc_computed);
        return fail(id, step, what);
    }
    if (!register_crc_ok(reg)) {
        std::snprintf(what, sizeof what, "the register's own CRC7 is wrong (last byte 0x%02X).",
                      reg[15]);
        return fail(id, step, what);
    }
    return true;
}

}  // namespace

bool card_identify(card_info* info, std::FILE* out) {
    identification id{out, {}};
    card_info found{};

    // 1. Power-up clocks deselected, then the reset into SPI mode.
    set_cs(1);
    for (int i = 0; i < WAKE_UP_BYTES; ++i) {
        exchange_watched(FILLER, id.line);
    }
    set_cs(0);
    std::uint8_t r1 = command(id, CMD_GO_IDLE_STATE, 0);
    if (r1 != R1_IDLE) {
        return fail_r1(id, "GO_IDLE_STATE (CMD0)", r1, "0x01 (idle)");
    }
    exchange_watched(FILLER, id.line);

    // 2. SEND_IF_COND tells SD version 2 from the rest.
    r1 = command(id, CMD_SEND_IF_COND, IF_COND_ARGUMENT);
    std::uint8_t r7[4];
    receive_bytes(r7, 4, id.line);
    exchange_watched(FILLER, id.line);
    bool version_2 = false;
    if (r1 == R1_IDLE) {
        const std::uint32_t echo = big_endian(r7) & IF_COND_ECHO_MASK;
        if (echo != IF_COND_ARGUMENT) {
            char what[200];
            std::snprintf(what, sizeof what,
                          "echo 0x%08X, expected 0x%08X: the card cannot run at this voltage "
                          "(2.7-3.6 V).",
                          big_endian(r7), IF_COND_ARGUMENT);
            return fail(id, "SEND_IF_COND (CMD8)", what);
        }
        version_2 = true;
    } else if ((r1 & R1_NO_ANSWER) || (r1 & R1_ILLEGAL_COMMAND) == 0) {
        return fail_r1(id, "SEND_IF_COND (CMD8)", r1, "0x01 or illegal command (0x05)");
    }

    int attempts = 0;
    if (version_2) {
        // 3. ACMD41 with HCS, then READ_OCR for the addressing.
        const op_cond_outcome outcome = leave_idle(id, true, ACMD41_HCS, &r1, &attempts);
        if (outcome == op_cond_outcome::error) {
            return fail_r1(id, "SD_SEND_OP_COND (CMD55, ACMD41)", r1, "0x01 or 0x00");
        }
        if (outcome == op_cond_outcome::still_idle) {
            return report_idle(id, "SD_SEND_OP_COND (ACMD41 with HCS)", attempts, "");
        }
        r1 = command(id, CMD_READ_OCR, 0);
        std::uint8_t ocr[4];
        receive_bytes(ocr, 4, id.line);
        exchange_watched(FILLER, id.line);
        if (r1 != R1_READY) {
            return fail_r1(id, "READ_OCR (CMD58)", r1, "0x00");
        }
        found.ocr = big_endian(ocr);
        found.block_addressing = (found.ocr & OCR_CCS) != 0;
        found.type = found.block_addressing ? card_type::sdhc : card_type::sd_v2;
    } else {
        // 4. ACMD41 without HCS: an SD card of version 1 answers it, an MMC does not.
        r1 = command(id, CMD_APP_CMD, 0);
        exchange_watched(FILLER, id.line);
        r1 = command(id, ACMD_SD_SEND_OP_COND, 0);
        exchange_watched(FILLER, id.line);
        if (r1 == R1_READY || r1 == R1_IDLE) {
            found.type = card_type::sd_v1;
            if (r1 == R1_IDLE) {
                const op_cond_outcome outcome = leave_idle(id, true, 0, &r1, &attempts);
                if (outcome == op_cond_outcome::error) {
                    return fail_r1(id, "SD_SEND_OP_COND (CMD55, ACMD41)", r1, "0x01 or 0x00");
                }
                if (outcome == op_cond_outcome::still_idle) {
                    return report_idle(
                        id, "SD_SEND_OP_COND (ACMD41 without HCS)", attempts,
                        "; an SDHC card stays idle when asked without HCS, as a card that "
                        "refused SEND_IF_COND is asked");
                }
            }
        } else {
            found.type = card_type::mmc;
            const op_cond_outcome outcome = leave_idle(id, false, 0, &r1, &attempts);
            if (outcome == op_cond_outcome::error) {
                return fail_r1(id, "SEND_OP_COND (CMD1)", r1, "0x01 or 0x00");
            }
            if (outcome == op_cond_outcome::still_idle) {
                return report_idle(id, "SEND_OP_COND (CMD1)", attempts, "");
            }
        }
    }

    // 5. Byte-addressed cards read 512-byte blocks.
    if (!found.block_addressing) {
        r1 = command(id, CMD_SET_BLOCKLEN, BLOCK_LENGTH);
        exchange_watched(FILLER, id.line);
        if (r1 != R1_READY) {
            return fail_r1(id, "SET_BLOCKLEN (CMD16)", r1, "0x00");
        }
    }

    // 6. The registers.
    if (!read_register(id, CMD_SEND_CSD, "SEND_CSD (CMD9)", found.csd) ||
        !read_register(id, CMD_SEND_CID, "SEND_CID (CMD10)", found.cid)) {
        return false;
    }
    found.capacity_blocks = csd_capacity_blocks(found.type, found.csd);

    // 7. Deselect and give the card eight clocks to release DO.
    set_cs(1);
    spi_exchange(FILLER);
    *info = found;
    return true;
}

const char* card_type_name(card_type type) {
    return TYPE_NAMES[static_cast<int>(type)];
}
