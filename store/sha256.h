// SHA-256 (FIPS 180-4) of a stream of bytes, and of a whole open file: what tells that a file holds
// the same bytes as before, where its length and time say nothing (a file rewritten in place and
// its time put back with touch -r).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace store {

using sha256_digest = std::array<std::uint8_t, 32>;

class sha256 {
  public:
    sha256();
    void add(const std::uint8_t* data, std::size_t length);
    // The digest of everything added; the object is spent afterwards.
    sha256_digest finish();

  private:
    void compress(const std::uint8_t* block);

    std::uint32_t state_[8];
    std::uint8_t pending_[64];
    std::size_t pending_bytes_ = 0;
    std::uint64_t total_bytes_ = 0;
};

// The digest of the file open in stream, read from its start to its end in large pieces, so that
// it goes at the disk's speed; the stream is left at its end. 0, or errno.
int sha256_of_file(std::FILE* stream, sha256_digest* digest);

// The 64 lower-case hexadecimal digits of a digest, and back.
std::string sha256_text(const sha256_digest& digest);
bool parse_sha256(const std::string& text, sha256_digest* digest);

}  // namespace store
