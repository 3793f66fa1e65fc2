// The blocks an image takes first: the card's tables and every FAT and exFAT volume's structures,
// folders and allocated clusters, so that every file is safe before the rest of the card is read.
#pragma once

#include <vector>

#include "card/card_info.h"
#include "volume/block_runs.h"

namespace session {

// Found by reading those tables, structures and folders off the card through the checked runs.
// Ascending and disjoint; empty when no partition holds a volume that opens, or when the card
// stopped answering on the way.
std::vector<mmcvol::block_run> files_first_runs(const card_info& card);

}  // namespace session
