#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <utility>

#include "platform/os.h"
#include "sim/card_image.h"
#include "sim/sample_card.h"

namespace mmcsim {

// Content is either held in memory or read from the image file a block at a time, so a large
// image costs no memory. The file stream is opened for input only unless the image is writable:
// then nothing can reach the file. What the card wrote lies over the content: written blocks
// whole, erased blocks as runs.
struct card_image::source {
    std::vector<std::uint8_t> bytes;
    std::fstream file;
    bool from_file = false;
    bool writable = false;
    bool write_failed = false;
    int write_errno = 0;
    std::string path;
    // A writable image's: one process writes it at a time.
    owner_lock lock;
    struct erased_run {
        std::uint64_t end;  // one past the run's last block
        std::uint8_t fill;
    };
    std::map<std::uint64_t, std::array<std::uint8_t, BLOCK_BYTES>> written;
    std::map<std::uint64_t, erased_run> erased;  // by first block, never overlapping

    void note_failure() {
        if (!write_failed) {
            write_failed = true;
            write_errno = errno;
        }
    }
};

card_image::card_image(std::shared_ptr<source> content, std::uint64_t blocks)
    : source_(std::move(content)), blocks_(blocks), content_blocks_(blocks) {}

card_image card_image::with_capacity(std::uint64_t blocks) const {
    card_image copy = *this;
    copy.blocks_ = blocks;
    copy.content_blocks_ = std::min(blocks, content_blocks_);
    return copy;
}

card_image card_image::sample() {
    return sample(SAMPLE_SIZE_MIB_DEFAULT);
}

card_image card_image::sample(int size_mib) {
    return from_bytes(build_sample_volume(size_mib));
}

card_image card_image::from_bytes(std::vector<std::uint8_t> bytes) {
    auto content = std::make_shared<source>();
    const std::uint64_t blocks = bytes.size() / BLOCK_BYTES;
    content->bytes = std::move(bytes);
    return card_image(std::move(content), blocks);
}

namespace {

std::string reason_from_errno(const char* fallback) {
    return errno != 0 ? std::strerror(errno) : fallback;
}

void set_error(std::string* error, const std::string& path, const std::string& reason) {
    if (error != nullptr) {
        *error = "cannot use card image " + path + ": " + reason;
    }
}

}  // namespace

std::optional<card_image> card_image::open_file(const std::string& path, std::string* error,
                                                bool writable) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        set_error(error, path, "it is a directory");
        return std::nullopt;
    }
    auto content = std::make_shared<source>();
    content->from_file = true;
    content->writable = writable;
    content->path = path;
    if (writable) {
        // Taken before the file is opened for writing, and held as long as any copy of the
        // image lives: two cards writing one file would each overwrite what the other wrote.
        const std::string lock_path = path + ".lock";
        lock_attempt owner = take_owner_lock(lock_path);
        if (owner.status == lock_status::held) {
            const std::string who = owner.holder.pid != 0
                                        ? "process " + std::to_string(owner.holder.pid) + " (" +
                                              owner.holder.program + ")"
                                        : "another process";
            set_error(error, path, "it is being written by " + who + ", which holds " + lock_path);
            return std::nullopt;
        }
        if (owner.status != lock_status::taken) {
            set_error(error, path,
                      "its lock file " + lock_path + " cannot be made: " +
                          (owner.error != 0 ? std::strerror(owner.error) : "unknown reason"));
            return std::nullopt;
        }
        content->lock = std::move(owner.lock);
    }
    errno = 0;
    content->file.open(path, writable ? std::ios::in | std::ios::out | std::ios::binary
                                      : std::ios::in | std::ios::binary);
    if (!content->file) {
        set_error(error, path, reason_from_errno("it cannot be opened"));
        return std::nullopt;
    }
    errno = 0;
    content->file.seekg(0, std::ios::end);
    const std::streamoff size = content->file.tellg();
    if (!content->file || size < 0) {
        set_error(error, path, reason_from_errno("its size cannot be found"));
        return std::nullopt;
    }
    if (size < static_cast<std::streamoff>(BLOCK_BYTES)) {
        set_error(error, path,
                  "it holds " + std::to_string(size) + " bytes, less than one 512-byte block");
        return std::nullopt;
    }
    const auto blocks = static_cast<std::uint64_t>(size) / BLOCK_BYTES;
    return card_image(std::move(content), blocks);
}

bool card_image::read(std::uint64_t offset, std::uint8_t* out, std::size_t length) const {
    const std::uint64_t capacity = blocks_ * BLOCK_BYTES;
    if (!source_ || offset > capacity || length > capacity - offset) {
        return false;
    }
    if (source_->written.empty() && source_->erased.empty()) {
        return read_content(offset, out, length);
    }
    while (length > 0) {
        const std::uint64_t block = offset / BLOCK_BYTES;
        const std::size_t within = static_cast<std::size_t>(offset % BLOCK_BYTES);
        const std::size_t n = std::min<std::size_t>(length, BLOCK_BYTES - within);
        const auto written = source_->written.find(block);
        auto run = source_->erased.upper_bound(block);
        const bool erased = run != source_->erased.begin() && (--run)->second.end > block;
        if (written != source_->written.end()) {
            std::memcpy(out, written->second.data() + within, n);
        } else if (erased) {
            std::memset(out, run->second.fill, n);
        } else if (!read_content(offset, out, n)) {
            return false;
        }
        offset += n;
        out += n;
        length -= n;
    }
    return true;
}

bool card_image::read_content(std::uint64_t offset, std::uint8_t* out, std::size_t length) const {
    const std::uint64_t content = content_blocks_ * BLOCK_BYTES;
    if (offset + length > content) {
        const std::uint64_t from = std::max(offset, content);
        char line[17];
        std::uint64_t line_block = ~std::uint64_t{0};
        for (std::uint64_t at = from; at < offset + length; ++at) {
            if (at / BLOCK_BYTES != line_block) {
                line_block = at / BLOCK_BYTES;
                std::snprintf(line, sizeof line, "block %010llu",
                              static_cast<unsigned long long>(line_block % 10000000000ULL));
            }
            out[at - offset] = static_cast<std::uint8_t>(line[at % 16]);
        }
        length = static_cast<std::size_t>(from - offset);
    }
    if (length == 0) {
        return true;
    }
    if (!source_->from_file) {
        std::memcpy(out, source_->bytes.data() + offset, length);
        return true;
    }
    std::fstream& file = source_->file;
    file.clear();
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(length));
    return static_cast<std::size_t>(file.gcount()) == length;
}

bool card_image::grow_to(std::uint64_t blocks, std::string* error) {
    if (!source_ || !source_->writable || blocks <= content_blocks_) {
        return true;
    }
    source* content = source_.get();
    const std::string why = "it cannot grow to the card's " + std::to_string(blocks) + " blocks";
    if (blocks >
        static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max()) / BLOCK_BYTES) {
        set_error(error, content->path, why + ": too large for a file");
        return false;
    }
    content->file.flush();
    if (!content->file) {
        set_error(error, content->path, why + ": " + reason_from_errno("writing failed"));
        return false;
    }
    // The file is extended with zeros, which most file systems keep as a hole: a large card
    // takes room only as it is written.
    std::error_code ec;
    std::filesystem::resize_file(content->path, blocks * BLOCK_BYTES, ec);
    if (ec) {
        set_error(error, content->path, why + ": " + ec.message());
        return false;
    }
    // The stream is opened afresh so that it knows the file's new end.
    content->file.close();
    errno = 0;
    content->file.open(content->path, std::ios::in | std::ios::out | std::ios::binary);
    if (!content->file) {
        set_error(error, content->path, why + ": " + reason_from_errno("it cannot be opened"));
        return false;
    }
    blocks_ = blocks;
    content_blocks_ = blocks;
    return true;
}

bool card_image::writable() const {
    return source_ && source_->writable;
}

bool card_image::write(std::uint64_t block, const std::uint8_t* data) {
    if (!source_ || block >= blocks_) {
        return false;
    }
    if (source_->writable && block < content_blocks_) {
        std::fstream& file = source_->file;
        file.clear();
        errno = 0;
        file.seekp(static_cast<std::streamoff>(block * BLOCK_BYTES));
        file.write(reinterpret_cast<const char*>(data), BLOCK_BYTES);
        if (!file) {
            source_->note_failure();
            return false;
        }
        return true;
    }
    std::copy(data, data + BLOCK_BYTES, source_->written[block].begin());
    return true;
}

bool card_image::erase(std::uint64_t first, std::uint64_t count, std::uint8_t fill) {
    if (!source_ || first > blocks_ || count > blocks_ - first) {
        return false;
    }
    std::uint64_t end = first + count;
    if (source_->writable && first < content_blocks_) {
        // The file's part block by block in chunks: an erase of the whole card costs no memory.
        const std::uint64_t file_end = std::min(end, content_blocks_);
        static constexpr std::uint64_t CHUNK_BLOCKS = 128;
        const std::vector<char> chunk(CHUNK_BLOCKS * BLOCK_BYTES, static_cast<char>(fill));
        std::fstream& file = source_->file;
        file.clear();
        errno = 0;
        file.seekp(static_cast<std::streamoff>(first * BLOCK_BYTES));
        for (std::uint64_t at = first; at < file_end && file;) {
            const std::uint64_t n = std::min(CHUNK_BLOCKS, file_end - at);
            file.write(chunk.data(), static_cast<std::streamsize>(n * BLOCK_BYTES));
            at += n;
        }
        if (!file) {
            source_->note_failure();
            return false;
        }
        first = file_end;
    }
    if (first >= end) {
        return true;
    }
    auto& written = source_->written;
    written.erase(written.lower_bound(first), written.lower_bound(end));
    // Runs that overlap the new one are cut back to what lies outside it.
    auto& erased = source_->erased;
    auto at = erased.upper_bound(first);
    if (at != erased.begin()) {
        --at;
    }
    while (at != erased.end() && at->first < end) {
        const std::uint64_t run_first = at->first;
        const source::erased_run run = at->second;
        if (run.end <= first) {
            ++at;
            continue;
        }
        at = erased.erase(at);
        if (run_first < first) {
            erased.emplace(run_first, source::erased_run{first, run.fill});
        }
        if (run.end > end) {
            erased.emplace(end, source::erased_run{run.end, run.fill});
        }
    }
    erased.emplace(first, source::erased_run{end, fill});
    return true;
}

bool card_image::flush(std::string* error) const {
    if (!source_ || !source_->writable) {
        return true;
    }
    errno = 0;
    source_->file.flush();
    if (!source_->file) {
        source_->note_failure();
    }
    if (source_->write_failed && error != nullptr) {
        *error =
            "writing the card image " + source_->path + " failed: " +
            (source_->write_errno != 0 ? std::strerror(source_->write_errno) : "unknown reason");
    }
    return !source_->write_failed;
}

}  // namespace mmcsim
