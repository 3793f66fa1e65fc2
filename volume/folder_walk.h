// The one walk over a volume's folders, for every reader that goes through a tree: the image's
// first pass and the copy of a folder. A volume's folders are outside input: two entries may name
// one folder (a folder with two parents), a folder may name the root or one above it, and a path
// may run deeper than any card's does. The walk goes into each folder once: a folder whose first
// cluster is that of a folder met before, on this path or another one, the root among them from
// the start, is named to the walker and not gone into again; nor is one deeper than
// MAX_FOLDER_DEPTH.
#pragma once

#include <cstdint>
#include <string>

#include "volume/paths.h"
#include "volume/volume.h"

namespace mmcvol {

// Folders within folders walked at most this deep below the walk's start: far beyond what a
// card's paths reach.
constexpr int MAX_FOLDER_DEPTH = 64;

// Why a folder is not gone into.
enum class passed_by : std::uint8_t {
    met_before,  // its first cluster is that of a folder already walked, or of one above it
    too_deep,    // below MAX_FOLDER_DEPTH folders
};

// What enter wants done with a folder.
enum class go_on : std::uint8_t { into, past, stop };

// Told by the walk, in the volume's order, depth first. path is the folder's or file's place
// below the walk's start: "" for the start itself, "DCIM", "DCIM/100CANON". Every call but
// passed may end the whole walk.
class folder_walker {
  public:
    // A folder to go into: into lists it, past leaves it out (nothing more is told of it).
    virtual go_on enter(const entry& folder, const std::string& path) = 0;
    // Its listing, before its entries are told; false ends the walk.
    virtual bool listed(const entry& folder, const std::string& path, const folder_listing& got) {
        (void)folder, (void)path, (void)got;
        return true;
    }
    // Each file of a folder listed; false ends the walk.
    virtual bool file(const entry& found, const std::string& path) {
        (void)found, (void)path;
        return true;
    }
    // A folder found in a listing that the walk does not go into.
    virtual void passed(const entry& folder, const std::string& path, passed_by why) {
        (void)folder, (void)path, (void)why;
    }
    // After the folder's entries; false ends the walk.
    virtual bool left(const entry& folder, const std::string& path) {
        (void)folder, (void)path;
        return true;
    }

  protected:
    ~folder_walker() = default;
};

// Walks from the place the trail leads to (the root for an empty trail); the root and the folders
// of the trail count as met. False when the walker ended it.
bool walk_folders(volume& found, const trail& start, folder_walker& walker);

}  // namespace mmcvol
