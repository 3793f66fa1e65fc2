// Whether a card holds what it states. A counterfeit card states a large capacity, stores a small
// one and puts the blocks beyond it onto the blocks it has (block b at b mod R) or drops them, so a
// write high up destroys data low down. The probe writes marks (the block's number and a key of
// the run) on a low stretch of about sqrt(capacity) blocks and on blocks at strides of that length
// down from the top, highest first, and reads them all back: a block past the end shows the mark
// of the stretch block its storage is, or no mark at all, so the end is found exactly or to one
// stride and narrowed there. Then it puts every block it wrote back as it was, each checked by
// reading it back equal. What it overwrites goes into an undo file first, which outlives a stop, a
// pulled card or a kill; a block is put back from it only while it still holds that run's mark.
// It prints nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "card/protocol.h"
#include "card/result.h"
#include "session/checked_reads.h"

namespace session {

// A write of one block (BLOCK_BYTES) on the fast exchange, or a stand-in in tests.
using block_writer = card_result (*)(const std::uint8_t* data, std::uint64_t block,
                                     bool block_addressing);

// write_single_block on a fast bus of its own.
card_result write_block_fast(const std::uint8_t* data, std::uint64_t block, bool block_addressing);

// Blocks the narrowing after the first pass tests at most: a stride of a card of 2^32 blocks
// takes 17 halvings.
constexpr std::size_t PROBE_MAX_NARROWING = 64;
// Blocks tried in the place of a block in the bisection that cannot be read.
constexpr int PROBE_STAND_INS = 4;

// The card a probe works on; the caller's, and its identity as identification found it.
struct probe_card {
    block_reader read;   // one read; the probe gives each block BLOCK_TRIES
    block_writer write;  // one write; a block counts as written once read back equal
    bool block_addressing;
    std::uint64_t capacity_blocks;  // as the card states it
    std::uint8_t cid[16];
};

// The length of the low stretch and of the strides: the smallest L with L * L >= capacity.
std::uint64_t probe_stride(std::uint64_t capacity_blocks);

// The blocks the first pass touches, ascending: the stretch 0 to L - 1, and the last block and
// every L-th block below it down to L. Written highest first, each block below R (where the
// card's storage ends) keeps its own mark; a wrapping card shows at the lowest stride block past
// R, which lies within L of R, the mark of a stretch block, which gives R; at a stretch block past
// R (R < L) the mark of block 0. A card that drops the writes past R shows no mark there.
std::vector<std::uint64_t> probe_plan(std::uint64_t capacity_blocks);

// The most blocks a probe of that capacity writes when every block can be read; each stride block
// that cannot be read adds at most one (its two neighbours stand in for it).
std::size_t probe_max_blocks(std::uint64_t capacity_blocks);

// The 512 bytes of the mark of block under key, and the block a mark of key names (false when
// data is no mark of key: another run's mark is data as any other).
void make_probe_mark(std::uint64_t key, std::uint64_t block, std::uint8_t* data);
bool read_probe_mark(std::uint64_t key, const std::uint8_t* data, std::uint64_t* block);
// Whether data is a probe's mark under any key: its layout is checked whole, the key and block
// it names taken from it.
bool is_any_probe_mark(const std::uint8_t* data);

enum class probe_end : std::uint8_t {
    finished,        // the boundary found, or the card holds what it states
    interrupted,     // stop said so: what was found so far, every block put back
    card_gone,       // GONE_AFTER_SILENT_READS operations in a row without an answer
    undo_not_saved,  // the undo file could not be written: nothing more written (undo_error)
    undo_pending,    // an undo file of this card is there: nothing done (restore_probe_undo first)
    write_refused,   // the card refused a mark (refused_block, refused): every block put back
};

struct probe_result {
    probe_end end = probe_end::finished;
    bool holds_stated = false;  // every block probed keeps its own mark
    // The lowest block found not to keep its own data; the stated capacity when none.
    std::uint64_t real_blocks = 0;
    // Blocks 0 to good_blocks - 1 are below the highest block found good: equal to real_blocks
    // when the boundary was narrowed to one block.
    std::uint64_t good_blocks = 0;
    std::vector<std::uint64_t> touched;       // a mark was sent to, ascending
    std::vector<std::uint64_t> passed_over;   // could not be read, so never written
    std::vector<std::uint64_t> not_restored;  // could not be put back: the undo file kept
    // Held an earlier probe's mark (another key) before this run: what was there before that
    // probe is not on the card. Taken as data and put back as found.
    std::vector<std::uint64_t> earlier_marks;
    bool undo_removed = false;        // every block back, and the undo file gone
    int undo_error = 0;               // errno of a failed save or removal of the undo file
    std::uint64_t refused_block = 0;  // with write_refused
    card_result refused{};
};

// What stop is asked before every write: true ends the probe (Ctrl-C); the blocks are put back
// all the same.
struct probe_run {
    probe_card card;
    std::string undo_path;
    std::uint64_t key;  // random for each run, so that an old mark is not taken for a new one
    std::function<bool()> stop;
};

// Probes the card. Refuses (undo_pending) while anything is at undo_path. A card that refuses a
// write says nothing of where its storage ends (it may be write protected): the probe stops there.
probe_result probe_capacity(const probe_run& run);

enum class undo_outcome : std::uint8_t {
    none,          // no undo file at path
    pending,       // an undo file of this card (check_probe_undo): blocks sorted below
    restored,      // every block that held the run's mark back and read back equal; file removed
    not_restored,  // some blocks not back (not_restored): the file kept
    unreadable,    // the file cannot be read (error): left alone
    damaged,       // not a whole undo file: left alone
    other_card,    // it names another card or capacity: left alone
};

// An undo file held against the card, by reads only.
struct undo_check {
    undo_outcome outcome = undo_outcome::none;
    std::size_t blocks = 0;                 // in the file
    std::vector<std::uint64_t> marked;      // still hold the run's mark: to be put back
    std::vector<std::uint64_t> back;        // hold what the file holds
    std::vector<std::uint64_t> changed;     // hold other data, written since: left as they are
    std::vector<std::uint64_t> unreadable;  // cannot be read now
    int error = 0;
};

undo_check check_probe_undo(const probe_card& card, const std::string& path);

struct undo_restore {
    undo_outcome outcome = undo_outcome::none;
    std::vector<std::uint64_t> put_back;  // written and read back equal
    std::vector<std::uint64_t> not_restored;
    int error = 0;  // errno of a failed removal of the file
};

// Puts back, from the undo file at path, each block that still holds its run's mark, and removes
// the file once no block holds one and every block could be read. Nothing is written to a block
// holding anything else. The caller asks first, naming check's blocks.
undo_restore restore_probe_undo(const probe_card& card, const std::string& path);

// The blocks of probe_plan that hold a probe's mark of any key, by reads only: what an undo file
// that cannot be taken leaves on the card. stop ends the search early.
std::vector<std::uint64_t> find_probe_marks(const probe_card& card,
                                            const std::function<bool()>& stop);

}  // namespace session
