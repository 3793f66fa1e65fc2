// The rescue behind the image command, in GNU ddrescue's phases, so that the good part of a card is
// safe early and the slow work on bad areas comes last:
// - copying: the untried blocks in READ_MULTIPLE_BLOCK runs; where a run fails, that block and a
//   stretch after it are skipped (untrimmed), the stretch doubling while failures follow one another;
// - trimming: the skipped blocks once each on their own; a block that fails is written as zeros and
//   marked unreadable;
// - retrying: the unreadable blocks, each up to 4 tries in all in the run.
// A copy resumed from a map goes on in the phase the map names; a finished map with unreadable
// blocks gets one more round of retries. Everything reaches the image and the map through the
// store. It prints nothing: what happens goes to a listener, and the copy ends with the reason it
// stopped, if it did.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "card/bus.h"
#include "card/result.h"
#include "session/checked_reads.h"
#include "store/image_store.h"
#include "volume/block_runs.h"

namespace session {

// The first stretch skipped after a failed run, in blocks: 64 KiB, as ddrescue's least skip. It
// doubles with each failure that follows, up to a hundredth of the card, and starts again from
// here once a block reads.
constexpr std::uint64_t SKIP_BLOCKS = 128;

enum class stop_reason {
    interrupted,   // Ctrl-C
    card_gone,     // GONE_AFTER_SILENT_READS reads in a row without an answer
    write_failed,  // the image could not be written; the reason in write_error
    map_failed,    // the map could not be saved; how in save_failure
};

struct image_copy;

// Told by the copy as it goes, while it goes: the words for it are the caller's.
class copy_listener {
  public:
    // After every block copied, skipped or tried, before a save of the map that may follow.
    virtual void block_done(const image_copy& copy) = 0;
    // A block that failed every try; got says how many there were and how the last one failed.
    virtual void block_unreadable(std::uint64_t block, const tried_block& got) = 0;
    // The files-first pass is over: every run of first_runs that reads is in the image.
    virtual void first_pass_done(const image_copy&) {}

  protected:
    ~copy_listener() = default;
};

// Value-initialised, then the caller's part set; a copy_image starts its counts afresh.
struct image_copy {
    // The caller's.
    card_reads card;
    copy_listener* listener;
    store::image_store* store;
    bool block_addressing;
    // The blocks that hold the card's tables, volumes' structures, folders and files, ascending
    // and disjoint: while the map's pass is 1, their untried blocks are copied before the rest of
    // the card. Empty for a card without a volume, which is copied in one pass.
    std::vector<mmcvol::block_run> first_runs;

    // The copy's, for the caller to read.
    std::uint64_t blocks_read;             // in this run, good or not, every try counted
    std::uint64_t stop_block;              // the block being read when the copy stopped
    std::vector<std::uint64_t> recovered;  // unreadable when the run began, read in this run
    int write_error;                       // errno of the failed write, after write_failed
    store::save_result save_failure;       // after map_failed

    // The copy's own.
    int silent_in_a_row;
    std::uint64_t skip;
    // Tries each block failed in this run has had so far; the blocks of earlier runs have none.
    std::unordered_map<std::uint64_t, int> tries;
    std::chrono::steady_clock::time_point last_save;
};

// Where the map's status line is ahead of its areas (a map another tool wrote, or one edited), the
// areas decide, as ddrescue lets them: the copying phase again from the card's start while any
// block is untried, the trimming phase while any is skipped. Nothing changes otherwise.
void go_by_the_areas(store::image_store& store);

// True when nothing is left to copy or go over and the retries are done: no block untried,
// skipped or unscraped, and a status line that says finished.
bool rescue_finished(const store::rescue_map& map);

// Saves the map, then rescues from where it says on, through every phase left. The map is saved
// again at least every two seconds, so a power cut loses little. Empty when the rescue is finished;
// else why it stopped, the store's map then describing the image up to there and naming the block
// to go on from.
std::optional<stop_reason> copy_image(image_copy& copy);

}  // namespace session
