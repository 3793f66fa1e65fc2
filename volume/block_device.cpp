#include "volume/block_device.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

namespace mmcvol {

result<block_device> file_device(const std::string& path) {
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
    if (!*file) {
        return result<block_device>::failure("cannot open " + path + ": " + std::strerror(errno));
    }
    file->seekg(0, std::ios::end);
    const std::streamoff size = file->tellg();
    if (size < 0) {
        return result<block_device>::failure("cannot find the size of " + path);
    }
    block_device device;
    device.block_count = static_cast<std::uint64_t>(size) / BLOCK_BYTES;
    device.read = [file, path](std::uint64_t first, std::uint32_t count, std::uint8_t* into) {
        std::vector<block_failure> failures;
        file->clear();
        file->seekg(static_cast<std::streamoff>(first * BLOCK_BYTES));
        file->read(reinterpret_cast<char*>(into),
                   static_cast<std::streamsize>(count) * BLOCK_BYTES);
        const std::uint64_t whole = static_cast<std::uint64_t>(file->gcount()) / BLOCK_BYTES;
        for (std::uint64_t block = first + whole; block < first + count; ++block) {
            failures.push_back({block, "read error in " + path});
        }
        return failures;
    };
    return device;
}

block_device memory_device(std::vector<std::uint8_t> bytes) {
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    block_device device;
    device.block_count = shared->size() / BLOCK_BYTES;
    device.read = [shared](std::uint64_t first, std::uint32_t count, std::uint8_t* into) {
        std::memcpy(into, shared->data() + first * BLOCK_BYTES,
                    static_cast<std::size_t>(count) * BLOCK_BYTES);
        return std::vector<block_failure>{};
    };
    return device;
}

block_device writable_memory_device(std::shared_ptr<std::vector<std::uint8_t>> bytes) {
    block_device device;
    device.block_count = bytes->size() / BLOCK_BYTES;
    device.read = [bytes](std::uint64_t first, std::uint32_t count, std::uint8_t* into) {
        std::memcpy(into, bytes->data() + first * BLOCK_BYTES,
                    static_cast<std::size_t>(count) * BLOCK_BYTES);
        return std::vector<block_failure>{};
    };
    device.write = [bytes](std::uint64_t first, std::uint32_t count, const std::uint8_t* from) {
        std::memcpy(bytes->data() + first * BLOCK_BYTES, from,
                    static_cast<std::size_t>(count) * BLOCK_BYTES);
        return std::optional<block_failure>{};
    };
    return device;
}

}  // namespace mmcvol
