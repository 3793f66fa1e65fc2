// Paths typed by the operator: `/`-separated, optionally after `N:` for partition N, names matched
// as the file system matches them.
#pragma once

#include <string>
#include <vector>

#include "volume/result.h"
#include "volume/volume.h"

namespace mmcvol {

struct card_path {
    int partition = 0;  // 0: none given
    std::string path;
};

// "2:/DCIM" gives partition 2 and "/DCIM"; "DCIM" no partition. A number too large for a
// partition (more than three digits) is no prefix.
card_path split_partition(const std::string& text);

// A place in a volume: the entries from the root down to it, the root itself left out; empty for
// the root.
using trail = std::vector<entry>;

// The place path names, from the root when it starts with '/', else from `from`. "." is the
// place itself, ".." the folder above (the root's is the root). Every step but the last must be
// a folder; a folder whose first cluster is that of one above it (a folder that contains itself)
// is an error. Faults of the folders listed on the way do not stop it.
result<trail> resolve_path(volume& found, const trail& from, const std::string& path);

// "/" for the root, else "/DCIM/100CANON" from the entries' names.
std::string trail_text(const trail& place);

// The entry of the place a trail leads to: its last entry, or the root.
entry trail_entry(const volume& found, const trail& place);

}  // namespace mmcvol
