// The files of a store, owned in one place: the lock that makes one owner of NAME across
// processes, an existing file opened for reading, and the save of a file whole. A save writes the
// new text under a temporary name made afresh (never through a link planted there), puts it on
// the disk, and renames it over the old file, the folder put on the disk too: a reader finds the
// old file or the new one, never a torn one, and a power cut cannot leave a name over an empty
// file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "platform/os.h"

namespace store {

// How a save ended; error is the system's reason (errno), 0 when there is none.
enum class save_status : std::uint8_t {
    saved,
    image_removed,    // the image has no name left in the file system: no map is written for it
    image_not_saved,  // the image's data did not reach the disk
    tmp_not_created,  // the new file could not be created (EEXIST: something not ours is there)
    map_not_saved,    // the new file could not be written, put on the disk or renamed into place
};

struct save_result {
    save_status status;
    int error;
};

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
// An open file, closed when it goes.
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// The file at path opened as it is (for reading unless mode says more): file, or error (ENOENT
// when there is none).
struct existing_file {
    file_ptr file;
    int error = 0;
};
existing_file open_existing(const std::string& path, const char* mode = "rb");

// The lock of the store of NAME, NAME.lock: its own file, since the files it guards are replaced
// by renames, which would leave a lock on one of them behind on the old file.
struct store_lock {
    lock_attempt attempt;
    std::string path;
};
store_lock lock_store(const std::string& name);

// What an open of a store says when its lock was not taken: in_use while another holds it, else
// failed; the lock's path, its holder and the system's reason with it.
template <typename Opened, typename Status>
Opened lock_refusal(const store_lock& owner, Status in_use, Status failed) {
    Opened result;
    result.status = owner.attempt.status == lock_status::held ? in_use : failed;
    result.error = owner.attempt.error;
    result.lock_path = owner.path;
    result.holder = owner.attempt.holder;
    return result;
}

// Replaces path whole with what write puts into a new file at tmp_path (false when the stream
// failed, errno saying why). On a failure path is as it was and no temporary file of ours is
// left; whatever else was at tmp_path (a link, a folder) is left untouched.
save_result save_whole(const std::string& path, const std::string& tmp_path,
                       const std::function<bool(std::FILE*)>& write);

}  // namespace store
