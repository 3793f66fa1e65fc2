#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "sim/card_image.h"
#include "sim/sample_card.h"

namespace mmcsim {

// Content is either held in memory or read from the image file a block at a time, so a large
// image costs no memory. The file stream is opened for input only: nothing can reach the file.
struct card_image::source {
    std::vector<std::uint8_t> bytes;
    std::ifstream file;
    bool from_file = false;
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

std::optional<card_image> card_image::open_file(const std::string& path, std::string* error) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        set_error(error, path, "it is a directory");
        return std::nullopt;
    }
    auto content = std::make_shared<source>();
    content->from_file = true;
    errno = 0;
    content->file.open(path, std::ios::in | std::ios::binary);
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
    std::ifstream& file = source_->file;
    file.clear();
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(length));
    return static_cast<std::size_t>(file.gcount()) == length;
}

}  // namespace mmcsim
