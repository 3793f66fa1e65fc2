// What kind of card the simulated card is, how it times its answers, and the faults it gives.
#pragma once

#include <chrono>
#include <cstdint>

#include "link/wiring.h"

namespace mmcsim {

// The four kinds of the SPI-mode family the model can be.
enum class card_kind : std::uint8_t {
    mmc,   // MultiMediaCard: SEND_OP_COND, no SEND_IF_COND, no SD application commands
    sd1,   // SD version 1: no SEND_IF_COND, SD_SEND_OP_COND (and SEND_OP_COND, as thick cards do)
    sd2,   // SD version 2, standard capacity: SEND_IF_COND; refuses SEND_OP_COND
    sdhc,  // SDHC/SDXC: as sd2, block addresses, and leaves idle only when the host offers HCS
};

enum class block_fault : std::uint8_t { none, r1_error, error_token, no_token, bad_crc };

// How written blocks fail: the write error token, the CRC error token, busy until deselected or
// reset, busy for ever (DO held low on every selection from then on, no command taken), or
// accepted with nothing stored.
enum class write_fault : std::uint8_t { none, error, crc, busy, stuck, lie };

// How every erase fails: nothing erased, WP_ERASE_SKIP in the status, or ERASE_RESET in the next
// SEND_STATUS's R1.
enum class erase_fault : std::uint8_t { none, skip, reset };

// The CSD's TMP_WRITE_PROTECT or PERM_WRITE_PROTECT set: the card refuses writes and erases.
enum class write_protect : std::uint8_t { none, temporary, permanent };

// A timing field left at this takes the card kind's own value (see kind_timing).
constexpr int KIND_TIMING = -1;

// The standard allows a card 0 to 8 bytes (NCR) between a command and its R1; an MMC takes at
// least one.
constexpr int NCR_MAX_BYTES = 8;

struct card_timing {
    int ncr;            // 0xFF bytes before every R1
    int access_bytes;   // 0xFF bytes between a read's R1 (or the previous block) and its token
    int idle_attempts;  // SEND_OP_COND / SD_SEND_OP_COND answered "idle" this many times first
    int busy_bytes;     // bytes of busy (0x00) after the R1b of STOP_TRANSMISSION
    // Bytes of busy while the card programs: after each written block's data response, after
    // the stop token and after ERASE's R1.
    int write_busy_bytes;
};

// The timing a kind gives by default: an answer in the first byte, a token at once or a card ready
// at the first try would let a host pass that fails on a real card. An MMC answers no sooner than
// the second byte; SD cards may answer in the first but commonly take one. The access time is
// kept to a few bytes: any wait catches a host that expects the token at once, and a whole-card
// copy stays quick. Cards take a few SEND_OP_COND rounds to power up. Programming a block keeps
// a card busy far longer than a read's access time; a few bytes catch a host that does not wait.
constexpr card_timing kind_timing(card_kind kind) {
    return kind == card_kind::mmc ? card_timing{1, 2, 2, 2, 4} : card_timing{1, 3, 3, 2, 6};
}

// A card that answers in the first byte, sends the token at once and is ready at the first try:
// faster than any real card, for tests that count bytes.
constexpr card_timing IMMEDIATE_TIMING{0, 0, 0, 0, 0};

struct card_options;
// options with every timing field it leaves at KIND_TIMING set from timing.
card_options with_timing(card_options options, const card_timing& timing);

struct card_options {
    card_kind kind = card_kind::mmc;
    bool present = true;  // false: no card, DO floats high (pull-up): status bit 7 reads 0
    // DO held low whatever the card does, as a short or a card without power does: status bit 7
    // always reads 1.
    bool do_stuck_low = false;
    // Capacity in blocks; 0: the image's. Blocks past the image read as a pattern that names each
    // block (see card_image.h).
    std::uint64_t blocks = 0;
    int idle_attempts = KIND_TIMING;
    bool stuck_idle = false;  // SEND_OP_COND and SD_SEND_OP_COND answer "idle" forever
    // More than NCR_MAX_BYTES makes a card that answers too late.
    int ncr = KIND_TIMING;
    int access_bytes = KIND_TIMING;
    int busy_bytes = KIND_TIMING;
    int write_busy_bytes = KIND_TIMING;
    // Time as a real card spends it, on the steady clock, whatever the speed of the link:
    // SEND_OP_COND and SD_SEND_OP_COND answer "idle" until idle_time has passed since
    // GO_IDLE_STATE (on top of idle_attempts), and a start token comes no sooner than access_time
    // after a read's R1 (on top of access_bytes).
    std::chrono::milliseconds idle_time{0};
    std::chrono::milliseconds access_time{0};
    // MMC only: SPEC_VERS in the CSD, which also sets the CID's layout (below 3: 24-bit
    // manufacturer and 7-character name; 3 and up: 8-bit manufacturer, OEM byte, 6 characters).
    int mmc_spec_vers = 3;
    // MMC of SPEC_VERS 4 only: EXT_CSD_REV of the EXT_CSD it sends for SEND_EXT_CSD. From 2 on its
    // SEC_COUNT gives the size (a card over 2 GiB needs it); from 5 on the CID's year counts from
    // 2013 (see make_cid).
    int ext_csd_rev = 3;
    // MMC of SPEC_VERS 4 and EXT_CSD_REV 3 or later only: HC_ERASE_GRP_SIZE in units of 512 KiB,
    // with ERASE_GROUP_DEF 1: erases take groups of that size. 0: the CSD's erase group.
    int hc_erase_group = 0;
    bool bad_if_cond_echo = false;   // SEND_IF_COND echoes a wrong check pattern
    bool zero_crc_when_off = false;  // data blocks carry a CRC16 of 0 while CRC checking is off
    // Bad blocks: fault_count blocks from fault_block (block number = byte address / 512) fail
    // with fault on every read. -1: none.
    std::int64_t fault_block = -1;
    std::int64_t fault_count = 1;
    block_fault fault = block_fault::none;
    std::uint8_t fault_r1 = 0x20;     // R1 given by r1_error: address error
    std::uint8_t fault_token = 0x08;  // data error token given by error_token: out of range
    // Flipped bits: flip_count blocks from flip_block are sent with one bit flipped but with the
    // CRC16 of the true data, on their first flip_reads reads (0: on every read). -1: none.
    std::int64_t flip_block = -1;
    std::int64_t flip_count = 1;
    int flip_reads = 0;
    // Pulled out after this many blocks were sent: DO stuck high from then on. -1: never.
    std::int64_t pull_after_blocks = -1;
    std::uint8_t data_register = 0x00;  // data register content at start
    // How the card's socket is wired to the port: the lines it takes and answers on, and what the
    // cable needs besides (power from a data bit, enables held low, a control register bit) before
    // its DO reaches the port at all.
    wiring wired = DEFAULT_WIRING;
    // Writes: refused while protected; failing with write_fault_kind for write_fault_count blocks
    // from write_fault_block (-1: none).
    write_protect protect = write_protect::none;
    write_fault write_fault_kind = write_fault::none;
    std::int64_t write_fault_block = -1;
    std::int64_t write_fault_count = 1;
    // A counterfeit card: it states its capacity but stores only this many blocks, block b at
    // b mod fake_capacity, for reads and writes. 0: it stores what it states.
    std::uint64_t fake_capacity = 0;
    // With fake_capacity: the writes at and past it are reported done and lost, and those blocks
    // read as erased, instead of wrapping.
    bool fake_drops = false;
    erase_fault erase_fault_kind = erase_fault::none;
    // SD only: the SCR's DATA_STAT_AFTER_ERASE, erased blocks read as 0xFF bytes (else 0x00).
    bool erased_ones = false;
};

inline card_options with_timing(card_options options, const card_timing& timing) {
    auto fill = [](int& field, int value) {
        if (field == KIND_TIMING) {
            field = value;
        }
    };
    fill(options.ncr, timing.ncr);
    fill(options.access_bytes, timing.access_bytes);
    fill(options.idle_attempts, timing.idle_attempts);
    fill(options.busy_bytes, timing.busy_bytes);
    fill(options.write_busy_bytes, timing.write_busy_bytes);
    return options;
}

}  // namespace mmcsim
