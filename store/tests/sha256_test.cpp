// The content hash against the published SHA-256 examples (FIPS 180-2's appendix, NIST's
// example values) and messages at the padding's edges, fed whole, in pieces across the 64-byte blocks and the padding's edges, and
// from a file larger than the pieces a file is read in.
#include "store/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/case_table.h"
#include "testing/scratch_folder.h"

namespace {

std::string digest_text(const std::string& message, std::size_t piece) {
    store::sha256 hash;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    for (std::size_t at = 0; at < message.size(); at += piece) {
        hash.add(bytes + at, message.size() - at < piece ? message.size() - at : piece);
    }
    return store::sha256_text(hash.finish());
}

struct vector_case {
    const char* name;
    std::string message;
    const char* digest;
};

const vector_case vector_cases[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    // 56 bytes: the length no longer fits the first block, the padding takes a second.
    {"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"112_bytes",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
     "opqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    // The longest message whose length still fits its last block, and the padding's other edges
    // (values of coreutils' sha256sum).
    {"55_bytes", std::string(55, 'a'),
     "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {"63_bytes", std::string(63, 'a'),
     "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {"64_bytes", std::string(64, 'a'),
     "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {"a_million_a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

class sha256_vectors : public ::testing::TestWithParam<vector_case> {};

// Whole, and in pieces of every size up to past a block: the pieces' edges fall at every place of
// a block, the padding's included.
TEST_P(sha256_vectors, the_published_digest_whole_and_in_any_pieces) {
    const vector_case& c = GetParam();
    EXPECT_EQ(digest_text(c.message, c.message.size() + 1), c.digest);
    const std::size_t largest = c.message.size() > 100000 ? 3 : 130;
    for (std::size_t piece = 1; piece <= largest; ++piece) {
        ASSERT_EQ(digest_text(c.message, piece), c.digest) << "pieces of " << piece;
    }
    EXPECT_EQ(digest_text(c.message, 4099), c.digest);
}

INSTANTIATE_TEST_SUITE_P(sha256, sha256_vectors, ::testing::ValuesIn(vector_cases),
                         harness::case_name());

// A file of several of the pieces it is read in and a part one: the digest of all its bytes,
// however far the stream had been read before, and a byte changed anywhere changes it.
TEST(sha256_file, the_digest_of_every_byte_of_the_file) {
    const harness::scratch_folder folder;
    std::vector<std::uint8_t> bytes(3 * 1024 * 1024 + 777);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 4093);
    }
    store::sha256 whole;
    whole.add(bytes.data(), bytes.size());
    const store::sha256_digest expected = whole.finish();

    const std::string path = folder.write("f", bytes);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 12345, SEEK_SET);
    store::sha256_digest got{};
    EXPECT_EQ(store::sha256_of_file(f, &got), 0);
    std::fclose(f);
    EXPECT_EQ(store::sha256_text(got), store::sha256_text(expected));

    bytes[bytes.size() - 1] ^= 1;
    folder.write("f", bytes);
    f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(store::sha256_of_file(f, &got), 0);
    std::fclose(f);
    EXPECT_NE(store::sha256_text(got), store::sha256_text(expected));
}

TEST(sha256_text, read_back_as_written_and_nothing_else_taken) {
    store::sha256 hash;
    const store::sha256_digest digest = hash.finish();
    store::sha256_digest back{};
    ASSERT_TRUE(store::parse_sha256(store::sha256_text(digest), &back));
    EXPECT_EQ(back, digest);
    const std::string text = store::sha256_text(digest);
    for (const std::string& bad :
         {text.substr(1), text + "0", "g" + text.substr(1), "E" + text.substr(1), std::string()}) {
        EXPECT_FALSE(store::parse_sha256(bad, &back)) << bad;
    }
}

}  // namespace
