#include "store/sha256.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/os.h"

namespace store {

namespace {

// The first 32 bits of the fractional parts of the cube roots of the first 64 primes.
constexpr std::uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The first 32 bits of the fractional parts of the square roots of the first 8 primes.
constexpr std::uint32_t INITIAL_STATE[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// A whole file is read in pieces of this size: few system calls, and little memory.
constexpr std::size_t FILE_PIECE_BYTES = 1 << 20;

constexpr std::uint32_t rotate_right(std::uint32_t x, int n) {
    return x >> n | x << (32 - n);
}

std::uint32_t big_endian_32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

sha256::sha256() {
    std::memcpy(state_, INITIAL_STATE, sizeof state_);
}

void sha256::compress(const std::uint8_t* block) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) {
        w[t] = big_endian_32(block + 4 * t);
    }
    for (int t = 16; t < 64; ++t) {
        const std::uint32_t s0 =
            rotate_right(w[t - 15], 7) ^ rotate_right(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const std::uint32_t s1 =
            rotate_right(w[t - 2], 17) ^ rotate_right(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int t = 0; t < 64; ++t) {
        const std::uint32_t sum1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
        const std::uint32_t choice = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + sum1 + choice + ROUND_CONSTANTS[t] + w[t];
        const std::uint32_t sum0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = sum0 + majority;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

void sha256::add(const std::uint8_t* data, std::size_t length) {
    total_bytes_ += length;
    if (pending_bytes_ > 0) {
        const std::size_t take = length < 64 - pending_bytes_ ? length : 64 - pending_bytes_;
        std::memcpy(pending_ + pending_bytes_, data, take);
        pending_bytes_ += take;
        data += take;
        length -= take;
        if (pending_bytes_ < 64) {
            return;
        }
        compress(pending_);
        pending_bytes_ = 0;
    }
    for (; length >= 64; data += 64, length -= 64) {
        compress(data);
    }
    std::memcpy(pending_, data, length);
    pending_bytes_ = length;
}

sha256_digest sha256::finish() {
    // The message, a 1 bit, zeros up to 56 bytes of a block, then its length in bits.
    const std::uint64_t bits = total_bytes_ * 8;
    std::uint8_t tail[72] = {0x80};
    const std::size_t zeros = (pending_bytes_ < 56 ? 56 : 120) - pending_bytes_;
    for (int i = 0; i < 8; ++i) {
        tail[zeros + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    }
    add(tail, zeros + 8);
    sha256_digest digest;
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 4; ++j) {
            digest[static_cast<std::size_t>(4 * i + j)] =
                static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
        }
    }
    return digest;
}

int sha256_of_file(std::FILE* stream, sha256_digest* digest) {
    int error = seek_to(stream, 0);
    if (error != 0) {
        return error;
    }
    std::vector<std::uint8_t> piece(FILE_PIECE_BYTES);
    sha256 hash;
    errno = 0;
    for (;;) {
        const std::size_t got = std::fread(piece.data(), 1, piece.size(), stream);
        hash.add(piece.data(), got);
        if (got < piece.size()) {
            break;
        }
    }
    if (std::ferror(stream)) {
        // A failed read sets errno on POSIX and in Windows' C library; EIO should it not.
        return errno != 0 ? errno : EIO;
    }
    *digest = hash.finish();
    return 0;
}

std::string sha256_text(const sha256_digest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

bool parse_sha256(const std::string& text, sha256_digest* digest) {
    if (text.size() != 2 * digest->size()) {
        return false;
    }
    for (std::size_t i = 0; i < digest->size(); ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        (*digest)[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

}  // namespace store
