// Blocks written to a card so that a block counts as written only once a checked read gave the
// same bytes back: runs of blocks in one WRITE_MULTIPLE_BLOCK with the card's CRC checking on,
// each run read back and compared; a block the card refused or that read back different written
// again on its own, BLOCK_TRIES in all, then named as failed while the write goes on. The card's
// status (SEND_STATUS) after every run and after any error, and on SD after a failed run how many
// of its blocks landed (SEND_NUM_WR_BLOCKS). Runs of zero blocks that fill whole erase units are
// erased instead, on a card whose erased blocks read as zeros, every block of them read back as
// zeros before it counts; an erase the card's status says it skipped or reset is written instead.
// One piece loop takes both the console's image (over its write map) and the plugin's requests
// (over its read-through store); before a write counts as done a sample of what it wrote is read
// again, which finds a card that stores less than it states. What write and verify in the console
// and a writable plugin go through; it prints nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "card/bus.h"
#include "card/card_info.h"
#include "card/result.h"
#include "card/writes.h"
#include "session/checked_reads.h"
#include "store/image_store.h"
#include "store/write_store.h"
#include "volume/block_runs.h"

namespace session {

// Blocks in one WRITE_MULTIPLE_BLOCK run: 32 KiB, a few seconds on a legacy port, so that a stop
// request (which waits for the run in progress) is seen soon.
constexpr std::uint32_t WRITE_RUN_BLOCKS = 64;
// Zero blocks fewer than this are written, not erased: the erase's commands, its busy time and the
// read-back of its blocks would cost more than writing them. Rounded up to whole erase units.
constexpr std::uint64_t ERASE_LEAST_BLOCKS = 128;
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
    // After a busy time that ran out or was given up: ok when the card let DO go on being
    // deselected and takes commands again.
    card_result (*ready_again)(card_bus& bus);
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
    // Asked between runs and while the card is busy; true stops the write there (Ctrl-C, a stop
    // request).
    bool (*stop_asked)() = nullptr;
};

struct write_start {
    write_refusal refused = write_refusal::none;
    write_target target;
};

// What the CSD's write protection bits say.
write_refusal write_protection_of(const card_info& card, const card_writes& writes);

// What a write needs of a card that takes writes: its erase unit and, on SD, what its erased blocks
// read as (from the SCR). The card must have been identified, CRC checking on.
write_target prepare_writes(const card_info& card, const card_writes& writes,
                            const card_reads& reads);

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
    interrupted,  // stop_asked said so between runs or while the card was busy
    card_gone,    // GONE_AFTER_SILENT_READS commands in a row without any answer
    card_stuck,   // the card still busy past its allowance: nothing more is sent to it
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

// One piece loop for every write: the console's image over its write store and the plugin's
// requests over its read-through store. A piece is at most WRITE_PIECE_BLOCKS (at least two erase
// units) and starts at a multiple of its size, so that the erase units within it are aligned; the
// book is told before any block of a piece is sent to the card and after the piece is settled.
struct piece_blocks {
    int error = 0;            // errno: the blocks could not be made up, nothing of them written
    std::uint64_t count = 0;  // the blocks to write from the piece's first: its count, or fewer
};

class piece_book {
  public:
    // The next blocks to write at or after block from; nothing when none are left.
    virtual std::optional<mmcvol::block_run> next(std::uint64_t from) = 0;
    // The count blocks at first into data (count x BLOCK_BYTES); a piece may end early, its last
    // blocks then settled by the book itself.
    virtual piece_blocks fill(std::uint64_t first, std::uint64_t count, std::uint8_t* data) = 0;
    // Before any block of first to first + count - 1 is sent to the card: whatever vouches for
    // their old bytes stops doing so. False stops the write with nothing of the piece written.
    virtual bool before(std::uint64_t first, std::uint64_t count) = 0;
    // After the piece: done.done blocks from first settled (written, erased, or in done.failed),
    // the rest untouched. False stops the write.
    virtual bool after(std::uint64_t first, const std::uint8_t* data,
                       const range_written& done) = 0;
    // Within a piece, after every run: the blocks from first settled so far.
    virtual void progress(std::uint64_t first, std::uint64_t settled) = 0;

  protected:
    ~piece_book() = default;
};

enum class pieces_stop : std::uint8_t {
    interrupted,  // stop_asked said so between runs
    card_gone,    // GONE_AFTER_SILENT_READS commands in a row without any answer
    card_stuck,   // the card still busy past its allowance: nothing more is sent to it
    book,         // the book's fill, before or after said so; the book knows why
};

struct pieces_written {
    std::uint64_t written = 0;
    std::uint64_t erased = 0;
    std::uint64_t erase_checked = 0;
    std::uint64_t failed = 0;
    std::optional<pieces_stop> stop;
};

// Writes the book's blocks, piece by piece, until it has none left or a stop.
pieces_written write_pieces(const write_target& target, piece_book& book);

// The sample a write is checked by before it counts as done: a later run that lands on the blocks
// of an earlier one (a card that stores less than it states and wraps its blocks) passes every
// read-back made at once. Block 0, and the first and last block of every SAMPLE_GROUP_BLOCKS
// written, in the order they were written, each kept with a hash of what was written there.
constexpr std::uint64_t SAMPLE_GROUP_BLOCKS = 2048;

class written_sample {
  public:
    // Blocks first to first + count - 1 written with data (count x BLOCK_BYTES), after those
    // added before. A sampled block written again is checked for its newest bytes.
    void add(std::uint64_t first, std::uint64_t count, const std::uint8_t* data);
    // Block 0 as written before anything added, with blocks up to written_up_to: checked against
    // data (BLOCK_BYTES).
    void add_earlier_block_0(const std::uint8_t* data, std::uint64_t written_up_to);
    bool empty() const { return sampled_.empty(); }
    std::size_t size() const { return sampled_.size(); }
    void clear();

    struct sampled {
        std::uint64_t hash;
        std::size_t group;  // the group of its newest write; EARLIER for one before them all
    };
    static constexpr std::size_t EARLIER = SIZE_MAX;
    const std::map<std::uint64_t, sampled>& blocks() const { return sampled_; }
    // The runs written in each group, in the order written.
    const std::vector<std::vector<mmcvol::block_run>>& groups() const { return groups_; }
    // The last block of what was written before an earlier block 0.
    std::uint64_t earlier_up_to() const { return earlier_up_to_; }

  private:
    std::map<std::uint64_t, sampled> sampled_;
    std::vector<std::vector<mmcvol::block_run>> groups_;
    std::uint64_t in_group_ = 0;
    std::uint64_t group_first_ = 0;  // the current group's first block and last block so far
    std::uint64_t group_last_ = 0;
    std::uint64_t earlier_up_to_ = 0;
};

// The sample read again.
struct sample_check {
    std::uint64_t sampled = 0;
    std::vector<std::uint64_t> changed;     // read back whole, not as written: ascending
    std::vector<std::uint64_t> unreadable;  // failed every try
    // Blocks that are not to be taken as written: the runs of every group (and for an earlier
    // block 0, its piece) a changed or unreadable block stands for. Normalized.
    std::vector<mmcvol::block_run> not_written;
    // With changed blocks: the most blocks the card can store. A block found changed was
    // overwritten by a later write to another block that the card stores in the same place, so
    // the card stores no more than the distance between them; the least such bound.
    std::uint64_t holds_at_most = 0;
    std::optional<write_stop> stop;  // the check did not end: nothing is known of the rest
};

inline bool sample_passed(const sample_check& c) {
    return !c.stop && c.changed.empty() && c.unreadable.empty();
}

// Reads every block of sample again and compares it with what was written.
sample_check check_sample(const write_target& target, const written_sample& sample);

// The image of a write store onto the card, from where its map says on.
enum class image_write_stop : std::uint8_t {
    interrupted,
    card_gone,
    card_stuck,
    image_unreadable,  // image_error
    map_failed,        // save_failure
    stores_less,       // the final sample found blocks changed: sample (not_written left untried)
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
    sample_check sample{};  // the final check, once every block was settled
};

// Writes every block the map has not written (those not tried yet, and those that failed in an
// earlier run: tried again), the map saved after every piece. Once none is left, the sample of
// what this run wrote (and block 0) is read again; blocks it finds changed are left not written
// in the map. Empty when the image is on the card whole (failed blocks named in the map) and the
// sample passed; else why it stopped.
std::optional<image_write_stop> write_image(image_write& job);

// A write that goes on from its map: is the card the one the map was written to, as it left it?
// Block 0, the last run the map says was written (up to WRITE_RUN_BLOCKS before where it stopped)
// and one block in RESUME_SAMPLE_SPACING of what the map calls written, compared with the image.
// A block that differs (or does not read) takes the stretch of RESUME_SAMPLE_SPACING blocks around
// it back to not written in the map (in memory: saved by the write), so that it is written again.
constexpr std::uint64_t RESUME_SAMPLE_SPACING = 1024;

struct resume_check {
    std::uint64_t sampled = 0;
    std::uint64_t differ = 0;      // read back other than the image
    std::uint64_t unreadable = 0;  // failed every try
    std::uint64_t rewritten = 0;   // blocks taken back to not written
    std::optional<std::uint64_t> first_differing;
    int image_error = 0;             // the image could not be read: nothing taken back
    std::optional<write_stop> stop;  // the check did not end: nothing taken back
};

inline bool resume_passed(const resume_check& c) {
    return c.image_error == 0 && !c.stop && c.differ == 0 && c.unreadable == 0;
}

resume_check check_resume(const write_target& target, store::write_store& store);

// The plugin's request: count bytes at byte offset, from buffer (or zeros without one), over the
// optional read-through store. A block the request covers in part is whole in head or tail,
// read (checked, through the store) before. The store's rescue map never says a block is on the
// card with bytes it does not have: a block is taken out of it (the map saved) before the card is
// written, and comes back, its bytes in the image first, only once it was read back equal. A
// block that failed is left untried there: what the card holds is not known, so it is read from
// the card again. (A write map's failed, by contrast, is what a resume writes again.)
class request_book final : public piece_book {
  public:
    request_book(std::uint64_t offset, std::uint64_t count, const std::uint8_t* buffer,
                 const std::uint8_t* head, const std::uint8_t* tail, store::image_store* store,
                 written_sample* sample);

    std::optional<mmcvol::block_run> next(std::uint64_t from) override;
    piece_blocks fill(std::uint64_t first, std::uint64_t count, std::uint8_t* data) override;
    bool before(std::uint64_t first, std::uint64_t count) override;
    bool after(std::uint64_t first, const std::uint8_t* data, const range_written& done) override;
    void progress(std::uint64_t, std::uint64_t) override {}

    // What the request leaves to its caller.
    std::size_t failures = 0;             // blocks that failed every try
    std::optional<failed_block> failed;   // the first of them
    std::optional<run_note> failed_note;  // the last run or write of it that had a fault or bits
    std::uint64_t stopped_at = 0;         // a stop: the first block not settled
    bool store_saved = false;             // the map was saved by before
    store::save_result save_failure{};    // before could not save the map
    int store_error = 0;                  // the image could not be written (errno)

  private:
    std::uint64_t offset_;
    std::uint64_t end_;
    const std::uint8_t* buffer_;
    const std::uint8_t* head_;
    const std::uint8_t* tail_;
    store::image_store* store_;
    written_sample* sample_;
};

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
