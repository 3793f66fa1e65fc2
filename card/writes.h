// Writing and erasing blocks: one block with WRITE_BLOCK, runs of blocks in one
// WRITE_MULTIPLE_BLOCK, the card's status after them (SEND_STATUS), how many blocks of a failed
// run landed (SD's SEND_NUM_WR_BLOCKS), erasing by blocks (SD) or by erase groups (MMC), and what
// the CSD and SCR say about writing. Nothing here reads a block back: a block is taken as written
// only by the layer above, once a checked read gave the same bytes.
#pragma once

#include <cstdint>

#include "card/bus.h"
#include "card/card_info.h"
#include "card/result.h"

// Tokens of a write: WRITE_BLOCK's data comes after TOKEN_START_BLOCK (0xFE), each block of a
// WRITE_MULTIPLE_BLOCK after 0xFC, and 0xFD ends the run.
constexpr std::uint8_t TOKEN_START_MULTIPLE_WRITE = 0xFC;
constexpr std::uint8_t TOKEN_STOP_TRAN = 0xFD;
// The data response after each block: xxx0sss1, sss = 010 accepted, 101 CRC error, 110 write
// error.
constexpr std::uint8_t DATA_RESPONSE_MASK = 0x1F;
constexpr std::uint8_t DATA_ACCEPTED = 0x05;
constexpr std::uint8_t DATA_CRC_ERROR = 0x0B;
constexpr std::uint8_t DATA_WRITE_ERROR = 0x0D;

// R2's second byte (the first is an R1), bit by bit.
constexpr std::uint8_t R2_CARD_LOCKED = 0x01;
constexpr std::uint8_t R2_WP_ERASE_SKIP = 0x02;  // or lock/unlock command failed
constexpr std::uint8_t R2_ERROR = 0x04;
constexpr std::uint8_t R2_CC_ERROR = 0x08;
constexpr std::uint8_t R2_CARD_ECC_FAILED = 0x10;
constexpr std::uint8_t R2_WP_VIOLATION = 0x20;
constexpr std::uint8_t R2_ERASE_PARAM = 0x40;
constexpr std::uint8_t R2_OUT_OF_RANGE = 0x80;  // or CSD overwrite

// The busy time after a block or the stop token: SDHC cards are allowed 500 ms a block (SD 250);
// an erase may take far longer, by the blocks it covers.
constexpr bounded_wait WRITE_BUSY_WAIT{4096, std::chrono::milliseconds(500)};
// An erase is given 250 ms a 2,048 blocks, at least one second.
bounded_wait erase_busy_wait(std::uint64_t blocks);
// As erase_busy_wait(blocks), or longer on an MMC that erases by its high-capacity group: then
// each group the erase takes is given the EXT_CSD's ERASE_TIMEOUT_MULT times 300 ms.
bounded_wait erase_busy_wait(const card_info& card, std::uint64_t blocks);

// What the CSD says: TMP_WRITE_PROTECT and PERM_WRITE_PROTECT (bits 12 and 13, both layouts).
struct write_protection {
    bool temporary;
    bool permanent;
};
write_protection csd_write_protection(const std::uint8_t csd[REGISTER_BYTES]);

// The blocks of BLOCK_BYTES an erase takes whole: 1 on SD (ERASE_WR_BLK_START/END name blocks);
// on an MMC (ERASE_GRP_SIZE + 1) * (ERASE_GRP_MULT + 1) write blocks of WRITE_BL_LEN, in
// BLOCK_BYTES (a write block shorter than BLOCK_BYTES counted as BLOCK_BYTES), unless its EXT_CSD
// (EXT_CSD_REV 3 and later) sets bit 0 of ERASE_GROUP_DEF: then HC_ERASE_GRP_SIZE units of
// 512 KiB, whatever the CSD says. 0 when that size is 0: such a card is not erased.
std::uint32_t erase_unit_blocks(const card_info& card);

// SEND_SCR (ACMD51) in a selection of its own: the 8 bytes into scr, their CRC16 checked.
card_result read_scr(card_bus& bus, std::uint8_t scr[8]);
// DATA_STAT_AFTER_ERASE of an SCR: true when erased blocks read as 0xFF bytes.
bool scr_erased_reads_ones(const std::uint8_t scr[8]);

// SEND_STATUS (CMD13) in a selection of its own: the R2 into *r2, the R1 in its high byte. ok when
// the card answered, whatever the bits say.
card_result send_status(card_bus& bus, std::uint16_t* r2);
// The meanings of the bits set in an R2's second byte, as "write protect violation, error";
// "no error" for 0.
void describe_status(std::uint8_t bits, char* text, int size);

// WRITE_BLOCK of data (BLOCK_BYTES) at block, its CRC16 sent, the data response and the busy time
// waited for, the card deselected. The card must have been identified. Its result, and those of
// write_run_next and write_run_end, carry in detail the polls that found the card busy (with
// busy_timeout too); those of the blocks carry the data response in token. A refused block's busy
// time is waited out as well, the status staying data_response.
card_result write_single_block(card_bus& bus, bool block_addressing, std::uint64_t block,
                               const std::uint8_t* data);

// Selects the card and starts a run at block with WRITE_MULTIPLE_BLOCK; on an SD card with
// pre_erase_blocks > 0, SET_WR_BLK_ERASE_COUNT first. On any status but ok the card is deselected
// and there is no run.
card_result write_run_begin(card_bus& bus, const card_info& card, std::uint64_t block,
                            std::uint32_t pre_erase_blocks);
// The next block of the run: 0xFC, data (BLOCK_BYTES), its CRC16, the data response, the busy
// time. Any status but ok ends the card's run: write_run_end must still be called.
card_result write_run_next(card_bus& bus, const std::uint8_t* data);
// The stop token, the busy time after it, the card deselected.
card_result write_run_end(card_bus& bus);

// SEND_NUM_WR_BLOCKS (ACMD22) of an SD card in a selection of its own: the blocks of the last
// run that were written without error.
card_result written_block_count(card_bus& bus, std::uint32_t* count);

// Erases first to last (block numbers, inclusive): SD by ERASE_WR_BLK_START/END, an MMC by
// ERASE_GROUP_START/END; then ERASE and its busy time. On an MMC first and last + 1 must be
// erase-unit aligned (an MMC erases a partly covered group whole): otherwise out_of_range and
// nothing sent.
card_result erase_blocks(card_bus& bus, const card_info& card, std::uint64_t first,
                         std::uint64_t last);

// What a flush asks of the card: selected, the busy time waited out (limit), deselected, then
// SEND_STATUS in a selection of its own, its R2 into *r2 (the R1 in the high byte). busy_timeout
// or stopped, with nothing sent, when the card stayed busy; otherwise as send_status.
card_result wait_ready_and_status(card_bus& bus, const bounded_wait& limit, std::uint16_t* r2);
