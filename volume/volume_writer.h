// Writing a volume the reader has opened and vouches for: files and folders added, replaced,
// removed and moved. A command is planned in memory and then written once, in the order that
// leaves every file that was there whole whatever block the card stops at. FAT12/16/32 and exFAT
// each have their writer; the commands above see only this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "volume/block_cache.h"
#include "volume/block_device.h"
#include "volume/result.h"
#include "volume/volume.h"

namespace mmcvol {

// A file to put: its size, its local time and where its bytes come from.
struct put_source {
    std::uint64_t size = 0;
    std::time_t modified = 0;
    // Fills count bytes from offset; false, with why, when the file cannot be read.
    std::function<bool(std::uint64_t offset, std::uint8_t* into, std::size_t count,
                       std::string& why)>
        read;
};

// What a command wrote, and where it stopped when it did not end.
struct commit_report {
    bool ok = true;
    std::string failure;  // "block 1234: ..." or the local file that could not be read
    std::uint64_t blocks_written = 0;
    std::uint64_t writes = 0;         // runs handed to the device
    std::uint64_t data_blocks = 0;    // of them, the files' own
    std::vector<std::string> done;    // the paths planned that are on the card
    std::vector<std::string> undone;  // those that are not
};

class volume_writer {
  public:
    virtual ~volume_writer() = default;
    volume_writer() = default;
    volume_writer(const volume_writer&) = delete;
    volume_writer& operator=(const volume_writer&) = delete;

    virtual std::uint32_t cluster_bytes() const = 0;
    // Bytes free, counted once when the volume does not vouch for a count.
    virtual result<std::uint64_t> free_bytes() = 0;
    // True once the free count had to be counted, the volume not vouching for one.
    virtual bool free_counted() const = 0;
    // The bytes a file of this size takes on the volume.
    std::uint64_t bytes_taken(std::uint64_t size) const {
        return (size + cluster_bytes() - 1) / cluster_bytes() * cluster_bytes();
    }

    // The folder checked before anything is planned in it: its chain and the chains of the
    // entries in it walked, each in range, none crossing another; refused with the reason.
    virtual result<bool> check_folder(const entry& folder) = 0;

    // Plans; the card is not written until commit. path is what the report calls it.
    virtual result<entry> add_file(const entry& folder, const std::string& name, put_source source,
                                   const std::string& path) = 0;
    virtual result<entry> add_folder(const entry& folder, const std::string& name,
                                     const std::string& path) = 0;
    virtual result<bool> replace_file(const entry& folder, const entry& old, put_source source,
                                      const std::string& path) = 0;
    // A file or a folder with all it holds: the entry goes first, its clusters are freed after.
    virtual result<bool> remove(const entry& folder, const entry& target,
                                const std::string& path) = 0;
    virtual result<bool> move(const entry& folder, const entry& target, const entry& to_folder,
                              const std::string& new_name, const std::string& path) = 0;

    // Writes what was planned. progress is told the file bytes written so far.
    virtual commit_report commit(const std::function<void(std::uint64_t bytes)>& progress = {}) = 0;
};

// The writer of the volume the reader opened, through the cache it reads with, written with
// write; refused with the reason when the volume cannot be written safely.
result<std::unique_ptr<volume_writer>> open_writer(volume& reader, block_cache& cache,
                                                   write_function write);

}  // namespace mmcvol
