// Whether a card holds what it states. A counterfeit card states a large capacity, stores a small
// one and puts the blocks beyond it onto the blocks it has (or drops them), so a write high up
// destroys data low down. The probe writes marks (the block's number and a key of the run) at a
// few hundred blocks at most, reads them back and narrows the boundary between blocks that keep
// their own mark and blocks whose mark is lost or shows up at another block, then puts every
// block it wrote back as it was, each checked by reading it back equal. What it overwrites goes
// into an undo file first, which outlives a stop, a pulled card or a kill; the next probe of that
// card puts those blocks back before anything else. It prints nothing.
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

// No probe writes more blocks than this, however its bisection goes.
constexpr std::size_t PROBE_MAX_BLOCKS = 400;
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

// The blocks the first pass touches, ascending: 0, each power of two below the capacity and 3, 5
// and 7 times one, each with its neighbours, and the last two blocks. A card that wraps at a
// number of blocks whose odd factor is 31 or less (2^k, 3 * 2^k, ... 31 * 2^k) puts the lowest of
// them past its end onto another of them; a card that drops the writes past its end loses that
// one's mark. A card that wraps at a number with a larger odd factor may put its marks where no
// mark is read.
std::vector<std::uint64_t> probe_plan(std::uint64_t capacity_blocks);

// The 512 bytes of the mark of block under key, and the block a mark of key names (false when
// data is no mark of key: another run's mark is data as any other).
void make_probe_mark(std::uint64_t key, std::uint64_t block, std::uint8_t* data);
bool read_probe_mark(std::uint64_t key, const std::uint8_t* data, std::uint64_t* block);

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
    bool undo_removed = false;                // every block back, and the undo file gone
    int undo_error = 0;                       // errno of a failed save or removal of the undo file
    std::uint64_t refused_block = 0;          // with write_refused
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
    none,          // no undo file for this card
    restored,      // every block back and read back equal; the file removed
    not_restored,  // some blocks not back (not_restored): the file kept
    unreadable,    // the file cannot be read (error): left alone
    damaged,       // not a whole undo file: left alone
    other_card,    // it names another card or capacity: left alone
};

struct undo_restore {
    undo_outcome outcome = undo_outcome::none;
    std::size_t blocks = 0;  // in the file
    std::vector<std::uint64_t> not_restored;
    int error = 0;
};

// Puts back the blocks of the undo file at path, when there is one of this card.
undo_restore restore_probe_undo(const probe_card& card, const std::string& path);

}  // namespace session
