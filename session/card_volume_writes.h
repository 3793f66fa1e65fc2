// The card as the volume layer writes it: each run through the write engine, a block counted as
// written only once it was read back equal, and the first block that was not named with the
// card's reason.
#pragma once

#include "session/checked_writes.h"
#include "volume/block_device.h"

namespace session {

// Writes through target, which must outlive the function.
mmcvol::write_function card_volume_writes(const write_target& target);

}  // namespace session
