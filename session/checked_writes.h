// Blocks written to a card so that a block counts as written only once a checked read gave the
// same bytes back: runs of blocks in one WRITE_MULTIPLE_BLOCK with the card's CRC checking on,
// each run read back and compared; a block the card refused or that read back different written
// again on its own, BLOCK_TRIES in all, then named as failed while the write goes on. The card's
// status (SEND_STATUS) after every run and after any error, and on SD after a failed run how many
// of its blocks landed (SEND_NUM_WR_BLOCKS). Runs of zero blocks that fill whole erase units are
// erased instead, on a card whose erased blocks read as zeros, and checked by reading back some of
// their blocks. What write and verify in the console and a writable plugin go through; it prints
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "card/bus.h"
#include "card/card_info.h"
#include "card/result.h"
#include "card/writes.h"
#include "session/checked_reads.h"
#include "store/write_store.h"

namespace session {

// Blocks in one WRITE_MULTIPLE_BLOCK run: 32 KiB, a few seconds on a legacy port, so that a stop
// request (which waits for the run in progress) is seen soon.
constexpr std::uint32_t WRITE_RUN_BLOCKS = 64;
// Zero blocks fewer than this are written, not erased: the erase's commands, its busy time and the
// read-back of its blocks would cost more than writing them. Rounded up to whole erase units.
constexpr std::uint64_t ERASE_LEAST_BLOCKS = 128;
// An erased stretch is read back at its first and last block and at one block in every this many.
constexpr std::uint64_t ERASE_CHECK_SPACING = 2048;
// The image is written in pieces of this many blocks (at least two erase units): the map is
// saved after each, and an erase never covers more.
constexpr std::uint64_t WRITE_PIECE_BLOCKS = 2048;

// The card layer's writes, or stand-ins in tests.
struct card_writes {
    card_result (*run_begin)(card_bus& bus, const card_info& card, std::uint64_t block,
                             std::uint32_t pre_erase_blocks);
    card_result (*run_next)(card_bus& bus, const std::uint8_t* data);
    card_result (*run_end)(card_bus& bus);
    card_result (*write_block)(card_bus& bus, bool block_addressing, std::uint64_t block,
                               const std::uint8_t* data);
    card_result (*send_status)(card_bus& bus, std::uint16_t* r2);
    card_result (*written_block_count)(card_bus& bus, std::uint32_t* count);
    card_result (*erase_blocks)(card_bus& bus, const card_info& card, std::uint64_t first,
                                std::uint64_t last);
    card_result (*read_scr)(card_bus& bus, std::uint8_t scr[8]);
    // What the registers say of writing.
    write_protection (*protection)(const std::uint8_t csd[REGISTER_BYTES]);
    std::uint32_t (*erase_unit)(const card_info& card);
    bool (*erased_reads_ones)(const std::uint8_t scr[8]);
};

// The card layer's own writes (session/card_writes.cpp, which links the write side).
const card_writes& card_layer_writes();

// Why a card is not written to at all.
enum class write_refusal : std::uint8_t {
    none,
    temporary_protection,  // the CSD's TMP_WRITE_PROTECT
    permanent_protection,  // the CSD's PERM_WRITE_PROTECT
};

// What a write needs to know of the card, found once before anything is written.
struct write_target {
    card_info card{};
    card_writes writes{};
    card_reads reads{};
    std::uint32_t erase_unit = 1;    // blocks an erase takes whole
    bool erased_reads_zero = false;  // SD: the SCR says so; MMC: always
    card_result scr{};               // SD: how reading the SCR went (not ok: nothing is erased)
    // Asked between runs; true stops the write there (Ctrl-C, a stop request).
    bool (*stop_asked)() = nullptr;
};

struct write_start {
    write_refusal refused = write_refusal::none;
    write_target target;
};

// Checks the CSD's write protection (nothing is sent to a protected card) and, on SD, reads the
// SCR for what erased blocks read as. The card must have been identified, CRC checking on.
write_start start_writes(const card_info& card, const card_writes& writes, const card_reads& reads);

enum class block_fault : std::uint8_t {
    refused,     // the card refused the block's last write
    differs,     // written, but read back different
    unreadable,  // read back failed every try
};

struct failed_block {
    std::uint64_t block;
    block_fault fault;
    card_result last;  // the last write's or read's outcome
    int tries;         // writes made
};

// A run, single write or erase that failed, or after which the card's status had bits set.
struct run_note {
    std::uint64_t first;
    std::uint64_t count;
    bool erase;
    card_result fault;  // ok when the commands went through
    bool status_known;  // SEND_STATUS answered: r2 holds its R1 (high byte) and status bits
    std::uint16_t r2;
    bool landed_known;  // SD after a failed run: landed blocks of the run were written
    std::uint32_t landed;
};

enum class write_stop : std::uint8_t {
    interrupted,  // stop_asked said so between runs
    card_gone,    // GONE_AFTER_SILENT_READS commands in a row without any answer
};

struct range_written {
    std::uint64_t done = 0;           // blocks from the first settled: written, erased or failed
    std::uint64_t written = 0;        // written and read back equal
    std::uint64_t erased = 0;         // erased in place of writing zeros
    std::uint64_t erase_checked = 0;  // of the erased, read back as zeros
    std::vector<failed_block> failed;
    std::vector<run_note> notes;
    std::optional<write_stop> stop;  // stopped before count: the blocks from done on untouched
};

// Writes count blocks of data (count x BLOCK_BYTES) at block first. progress, when given, is told
// the blocks settled after every run. A block never lies outside first to first + count - 1, an
// erase included.
range_written write_range(const write_target& target, std::uint64_t first, std::uint64_t count,
                          const std::uint8_t* data,
                          const std::function<void(std::uint64_t done)>& progress = {});

// The image of a write store onto the card, from where its map says on.
enum class image_write_stop : std::uint8_t {
    interrupted,
    card_gone,
    image_unreadable,  // image_error
    map_failed,        // save_failure
};

class image_write_listener {
  public:
    // After every run: the blocks of the image the map has settled (written or failed) so far.
    virtual void progress(std::uint64_t settled) = 0;
    virtual void block_failed(const failed_block& block) = 0;
    virtual void noted(const run_note& note) = 0;

  protected:
    ~image_write_listener() = default;
};

struct image_write {
    // The caller's.
    const write_target* target = nullptr;
    store::write_store* store = nullptr;
    image_write_listener* listener = nullptr;
    // The write's, for the caller to read: this run's counts.
    std::uint64_t written = 0;
    std::uint64_t erased = 0;
    std::uint64_t erase_checked = 0;
    std::vector<failed_block> failed;
    int image_error = 0;
    store::save_result save_failure{};
};

// Writes every block the map has not settled, the map saved after every piece and at the end.
// Empty when the image is on the card whole (failed blocks named in the map); else why it
// stopped.
std::optional<image_write_stop> write_image(image_write& job);

// verify: the card compared with an image, read only.
struct compared_range {
    std::uint64_t first;
    std::uint64_t count;
};

struct verify_result {
    std::uint64_t equal = 0;
    std::vector<compared_range> differ;      // read whole, not as the image
    std::vector<compared_range> unreadable;  // failed every try
    std::optional<write_stop> stop;
    std::uint64_t done = 0;  // blocks compared before a stop
    int image_error = 0;     // the image could not be read (the compare stopped there)
};

// Compares the card from block 0 with an image of image_bytes, read by read_image (count blocks at
// first into data; 0 or errno); of a last part block only the image's bytes count. Only
// target.card, reads and stop_asked are used. progress is told the blocks done after every run.
verify_result verify_card(const write_target& target, std::uint64_t image_bytes,
                          const std::function<int(std::uint64_t first, std::uint64_t count,
                                                  std::uint8_t* data)>& read_image,
                          const std::function<void(std::uint64_t done)>& progress = {});

}  // namespace session
