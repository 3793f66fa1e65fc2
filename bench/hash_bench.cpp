// What identifying an image costs before write asks its question: the SHA-256 of an image file
// read whole, in MB/s, beside the speed of reading the same file alone, so that the hash is seen
// to go at the disk's speed or not. A benchmark, not a test: it prints figures and fails on
// nothing but a broken setup. The file is read once before the timed passes, so both figures are
// of the system's cache, the upper bound of a disk.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/sha256.h"

namespace {

constexpr std::uint64_t IMAGE_BYTES = 256ull << 20;
constexpr std::size_t PIECE_BYTES = 1 << 20;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads the file through in pieces; its bytes summed, so that the read is not left out.
std::uint64_t read_through(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::vector<std::uint8_t> piece(PIECE_BYTES);
    std::uint64_t sum = 0;
    std::size_t got = 0;
    while (f != nullptr && (got = std::fread(piece.data(), 1, piece.size(), f)) > 0) {
        sum += piece[got - 1];
    }
    if (f != nullptr) {
        std::fclose(f);
    }
    return sum;
}

}  // namespace

int main() {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / "mmcread-hash-bench.img";
    {
        std::vector<char> piece(PIECE_BYTES);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (std::uint64_t at = 0; at < IMAGE_BYTES; at += PIECE_BYTES) {
            for (std::size_t i = 0; i < piece.size(); ++i) {
                piece[i] = static_cast<char>((at + i) * 7 + (at + i) / 512);
            }
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
    }
    const double megabytes = static_cast<double>(IMAGE_BYTES) / 1e6;
    read_through(path.string());

    auto start = std::chrono::steady_clock::now();
    const std::uint64_t sum = read_through(path.string());
    const double read_seconds = seconds_since(start);

    start = std::chrono::steady_clock::now();
    std::FILE* f = std::fopen(path.string().c_str(), "rb");
    store::sha256_digest digest{};
    const int error = f != nullptr ? store::sha256_of_file(f, &digest) : -1;
    if (f != nullptr) {
        std::fclose(f);
    }
    const double hash_seconds = seconds_since(start);
    std::filesystem::remove(path);
    if (error != 0) {
        std::fprintf(stderr, "hash_bench: the image could not be hashed\n");
        return 1;
    }
    std::printf("image of %.0f MB (byte sum %llu)\n", megabytes,
                static_cast<unsigned long long>(sum));
    std::printf("%-24s %8.3f s %10.1f MB/s\n", "read alone", read_seconds,
                megabytes / read_seconds);
    std::printf("%-24s %8.3f s %10.1f MB/s\n", "read and SHA-256", hash_seconds,
                megabytes / hash_seconds);
    std::printf("SHA-256 %s\n", store::sha256_text(digest).c_str());
    return 0;
}
