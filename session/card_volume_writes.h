// The card as the volume layer writes it: each run through the write engine, a block counted as
// written only once it was read back equal, and the first block that was not named with the
// card's reason. What was written is sampled, so that before a command counts as done the sample
// is read again: a card that stores less than it states passes every read-back made at once.
#pragma once

#include <memory>

#include "session/checked_writes.h"
#include "volume/block_device.h"

namespace session {

class card_volume_writes {
  public:
    // Writes through target, which must outlive this object and its write function.
    explicit card_volume_writes(const write_target& target)
        : target_(target), sample_(std::make_shared<written_sample>()) {}

    mmcvol::write_function write() const;
    // The blocks written so far read again and compared; an empty sample passes.
    sample_check check() const;

  private:
    const write_target& target_;
    std::shared_ptr<written_sample> sample_;
};

}  // namespace session
