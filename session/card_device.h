// The card as the volume layer reads it: a block device whose runs are the checked runs, each
// block with its tries, and whose failures name the card's reason.
#pragma once

#include "card/bus.h"
#include "card/card_info.h"
#include "volume/block_device.h"

namespace session {

class card_blocks {
  public:
    explicit card_blocks(const card_info& card) : card_(card) {}
    card_blocks(const card_blocks&) = delete;
    card_blocks& operator=(const card_blocks&) = delete;

    const card_info& card() const { return card_; }

    // The device reads through this object, which must outlive it.
    mmcvol::block_device device();

    // True once a block got no answer at all: the blocks asked for after it are not tried, since a
    // pulled card would otherwise cost every try of every block still wanted.
    bool silent() const { return silent_; }
    // The card is tried again, as at the start of a command.
    void listen_again() { silent_ = false; }

  private:
    // Blocks first to first + count - 1 given to take as they come off the card, in one run while
    // nothing else is read. take may read through this device itself (a folder met inside the
    // folder being listed): that ends the run, and the next block starts another.
    void stream(std::uint64_t first, std::uint32_t count, const mmcvol::block_taker& take);
    // STOP_TRANSMISSION for a run a stream left open.
    void end_run();

    card_info card_;
    bool silent_ = false;
    // The READ_MULTIPLE_BLOCK run a stream has open, and the block it gives next.
    bool run_open_ = false;
    std::uint64_t run_next_ = 0;
    card_bus run_bus_{};
};

}  // namespace session
