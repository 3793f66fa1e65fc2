// The map of a rescue: which areas of the card are in the image, which failed and how, and which
// are still to be tried, as a GNU ddrescue mapfile, so that ddrescuelog, ddrescueview and ddrescue
// itself read it. The card it belongs to stands in its heading comments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "block/block_bytes.h"
#include "volume/block_runs.h"

namespace store {

// A block's state, as the mapfile writes it.
enum class area_status : char {
    untried = '?',    // not tried yet
    untrimmed = '*',  // failed in a run and skipped: not yet gone over block by block
    unscraped = '/',  // not used by this program; read back from other tools' maps
    bad = '-',        // unreadable after every try
    copied = '+',     // in the image, read whole with its checksum checked
};

// What the rescue was doing when the map was saved, the status line's second field.
enum class rescue_phase : char {
    copying = '?',   // the first pass: what reads easily, failing areas skipped
    trimming = '*',  // going back over the skipped areas block by block
    retrying = '-',  // retrying the unreadable blocks
    finished = '+',
};

struct area {
    std::uint64_t pos;   // bytes from the card's start
    std::uint64_t size;  // bytes, never 0
    area_status status;
};

// The card a map belongs to; checked before a copy goes on from a map.
struct card_identity {
    std::string type;  // as identification names it ("SDHC/SDXC")
    std::uint8_t cid[16];
    std::uint64_t capacity_blocks;
    bool block_addressing;  // reads take block numbers, not byte addresses
};

// Whether two identities are of one card: the same CID, capacity and addressing. The one rule of
// every user, whether the other identity comes from a map or from the card a moment ago.
bool same_card(const card_identity& a, const card_identity& b);

// The block size as the map's byte positions count: in 64 bits, so that a block number times it
// never wraps.
constexpr std::uint64_t MAP_BLOCK_BYTES = BLOCK_BYTES;

class rescue_map {
  public:
    // A map of a card of which nothing is tried yet.
    explicit rescue_map(card_identity card);

    const card_identity& card() const { return card_; }
    std::uint64_t capacity_bytes() const { return card_.capacity_blocks * MAP_BLOCK_BYTES; }
    // Contiguous from 0 to the capacity, ascending, neighbours of different status.
    std::vector<area> areas() const;

    // Blocks first to first + count - 1 take status; neighbours of one status are merged.
    void set_blocks(std::uint64_t first, std::uint64_t count, area_status status);
    area_status block_status(std::uint64_t block) const;

    // The first block at or after from with status, and how many follow it with the same status.
    // Nothing when there is none.
    std::optional<mmcvol::block_run> find(area_status status, std::uint64_t from) const;

    // Blocks with status; kept as the areas change, so asking costs nothing.
    std::uint64_t blocks_with(area_status status) const;

    rescue_phase phase = rescue_phase::copying;
    std::uint64_t current_block = 0;  // where the rescue was when the map was saved
    int pass = 1;

  private:
    std::map<std::uint64_t, area>::iterator area_at(std::uint64_t pos);
    void split_at(std::uint64_t pos);

    card_identity card_;
    std::map<std::uint64_t, area> areas_;  // by position
    // Bytes of each status, by the status's place in "?*/-+".
    std::uint64_t bytes_[5] = {};
    std::uint64_t& bytes_of(area_status status) { return bytes_[status_index(status)]; }
    static std::size_t status_index(area_status status);
};

// Writes the map: heading comments with the card's identity and the program's version, the status
// line, the areas. False when the stream reports an error.
bool write_map(std::FILE* out, const rescue_map& map, const char* program_version);

struct parsed_map {
    std::optional<rescue_map> map;
    std::string error;  // with no map: the line and what is wrong with it
    // False for a map of the earlier formats, which did not keep the card's addressing.
    bool addressing_known = false;
    // With no map: the card the heading named when the fault lies after it, so that a map of
    // another card is known as such even when its areas do not fit this card.
    std::optional<card_identity> heading_card;
};

// Reads a map that write_map wrote, or one of the earlier format of this program (converted to
// areas). Everything is checked: the card's identity, a status line, areas that cover the card
// from 0 to its capacity in whole blocks, contiguous, of known status.
parsed_map read_map(std::FILE* in);

}  // namespace store
