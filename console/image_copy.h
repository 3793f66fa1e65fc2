// The copy behind the image command: the whole card, block by block, into an image file, with the
// map beside it kept up to date. Runs of blocks first; a block a run cannot give is tried on its
// own, and one that fails every try is written as zeros and listed; a resumed copy then tries the
// listed blocks once more. It prints nothing: what happens goes to a listener, and the copy ends
// with the reason it stopped, if it did.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "card/bus.h"
#include "card/result.h"
#include "console/image_map.h"
#include "console/image_retry.h"

// A card that gives this many unreadable blocks in a row is taken as gone (pulled out, contacts
// lost): going on would only fill the image with zeros.
constexpr int GONE_AFTER_UNREADABLE = 8;

enum class stop_reason {
    interrupted,   // Ctrl-C
    card_gone,     // GONE_AFTER_UNREADABLE blocks in a row
    write_failed,  // the image could not be written; the reason in write_error
    map_failed,    // the map could not be saved; how in save_failure
    list_full,     // the map lists MAP_MAX_UNREADABLE blocks and one more was unreadable
};

// The card's reads a copy is made of, as the card layer has them; stand-ins in tests.
struct card_reads {
    block_reader read_block;
    card_result (*run_begin)(card_bus& bus, bool block_addressing, std::uint64_t block);
    card_result (*run_next)(card_bus& bus, std::uint8_t* buffer);
    bool (*run_end)(card_bus& bus);
};

struct image_copy;

// Told by the copy as it goes, while it goes: the words for it are the caller's.
class copy_listener {
  public:
    // After every block copied or tried once more, before a save of the map that may follow.
    virtual void block_done(const image_copy& copy) = 0;
    // A block that failed every try; got says how many there were and how the last one failed.
    virtual void block_unreadable(std::uint64_t block, const tried_block& got) = 0;

  protected:
    ~copy_listener() = default;
};

// Zero-initialised, then the caller's part set; a copy_image starts its counts afresh.
struct image_copy {
    // The caller's.
    card_reads card;
    copy_listener* listener;
    std::FILE* image;  // unbuffered, so that a failed write is known at its block
    image_map* map;
    const char* map_path;
    const char* tmp_path;
    bool block_addressing;

    // The copy's, for the caller to read.
    std::uint64_t blocks_read;     // in this run, good or not
    std::uint64_t stop_block;      // the block being read when the copy stopped
    int write_error;               // errno of the failed write, after write_failed
    map_save_result save_failure;  // after map_failed

    // The copy's own.
    int in_a_row;
    std::chrono::steady_clock::time_point last_save;
};

// Saves the map, then copies from where it says on: the blocks not yet copied, then, when
// retry_listed, the listed ones once more. The map is saved again at least every two seconds, so a
// power cut loses little copying. Empty when the copy is finished (phase done, next at the
// capacity); else why it stopped, the map in memory then describing the image up to there.
std::optional<stop_reason> copy_image(image_copy& copy, bool retry_listed);
