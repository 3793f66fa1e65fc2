#include "nbd/served_card.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "card/protocol.h"
#include "card/writes.h"
#include "store/rescue_map.h"
#include "testing/case_table.h"
#include "testing/run_program.h"
#include "testing/scratch_folder.h"
#include "testing/sim_fixture.h"

namespace {

using served = harness::sim_card_test;

// More than the 64 blocks a request is read in at a time.
constexpr std::uint32_t CARD_BLOCKS = 200;

struct request_case {
    const char* name;
    std::uint64_t offset;
    std::uint32_t count;
};

class served_request : public served, public ::testing::WithParamInterface<request_case> {};

// Whatever a request's edges, it gets the card's bytes there.
TEST_P(served_request, gets_the_card_s_bytes) {
    const request_case& c = GetParam();
    mmcsim::card_options options;
    options.kind = mmcsim::card_kind::sd2;
    insert(options, harness::pattern_bytes(CARD_BLOCKS));
    served_card card;
    std::string error;
    ASSERT_TRUE(serve_card(card, &error)) << error;
    std::vector<std::uint8_t> got(c.count, 0xEE);
    ASSERT_EQ(read_served(card, got.data(), c.count, c.offset, &error), 0) << error;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin() + c.offset));
}

const request_case request_cases[] = {
    {"one_block", 512, 512},
    {"the_whole_card", 0, CARD_BLOCKS * 512},
    {"within_a_block", 700, 100},
    {"across_block_edges", 300, 5000},
    {"more_than_a_chunk_of_runs", 512, 70000},
    {"the_last_byte", CARD_BLOCKS * 512 - 1, 1},
};

INSTANTIATE_TEST_SUITE_P(served_card, served_request, ::testing::ValuesIn(request_cases),
                         harness::case_name());

// A block that fails every try fails the requests that hold it, never passed off as zeros; the
// blocks beside it are served.
TEST_F(served, a_bad_block_fails_its_requests_alone) {
    mmcsim::card_options options;
    options.fault_block = 5;
    options.fault = mmcsim::block_fault::error_token;
    insert(options);
    served_card card;
    std::string error;
    ASSERT_TRUE(serve_card(card, &error)) << error;
    std::vector<std::uint8_t> got(4 * 512);
    EXPECT_EQ(read_served(card, got.data(), 4 * 512, 3 * 512, &error), EIO);
    EXPECT_EQ(error, "block 5 unreadable after 4 tries (error token 0x08 (out of range))");
    EXPECT_EQ(read_served(card, got.data(), 512, 4 * 512, &error), 0) << error;
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 512), block(4));
    EXPECT_EQ(read_served(card, got.data(), 512, 6 * 512, &error), 0) << error;
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 512), block(6));
}

// A card that stops answering fails requests until it answers again; it is identified before it
// is read again, and only the same card is served.
TEST_F(served, a_pulled_card_is_served_again_only_when_the_same_card_is_back) {
    mmcsim::card_options first;
    first.kind = mmcsim::card_kind::mmc;
    first.pull_after_blocks = 10;
    insert(first);
    served_card card;
    std::string error;
    ASSERT_TRUE(serve_card(card, &error)) << error;
    std::vector<std::uint8_t> got(16 * 512);
    EXPECT_EQ(read_served(card, got.data(), 16 * 512, 0, &error), EIO);
    EXPECT_NE(error.find("unreadable after 4 tries (no answer to READ_SINGLE_BLOCK (CMD17)"),
              std::string::npos)
        << error;
    EXPECT_EQ(read_served(card, got.data(), 512, 0, &error), EIO);
    EXPECT_EQ(
        error.rfind("the card does not answer: Card identification failed at GO_IDLE_STATE", 0), 0u)
        << error;

    mmcsim::card_options other;
    other.kind = mmcsim::card_kind::sd2;
    insert(other);
    EXPECT_EQ(read_served(card, got.data(), 512, 0, &error), EIO);
    EXPECT_EQ(error.rfind("another card is in the socket (CID ", 0), 0u) << error;
    const std::size_t from = trace.size();
    EXPECT_EQ(read_served(card, got.data(), 512, 0, &error), EIO) << "still refused";
    for (const std::string& command : commands(from)) {
        EXPECT_EQ(command.find("CMD17 "), std::string::npos) << "another card is never read";
    }

    mmcsim::card_options same;
    same.kind = mmcsim::card_kind::mmc;
    insert(same);
    ASSERT_EQ(read_served(card, got.data(), 512, 7 * 512, &error), 0) << error;
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 512), block(7));
}

// store=: what was read is kept, and served from the file the next time, even by a card that
// reads nothing any more; another card's store is refused.
TEST_F(served, a_store_keeps_what_was_read_and_serves_it_again) {
    const harness::scratch_folder folder;
    const std::string name = (folder / "card.img").string();
    mmcsim::card_options good;
    good.kind = mmcsim::card_kind::sd2;
    insert(good);
    std::vector<std::uint8_t> got(harness::SIM_BLOCKS * 512);
    std::string error;
    {
        served_card card;
        card.store_name = name;
        ASSERT_TRUE(serve_card(card, &error)) << error;
        ASSERT_EQ(read_served(card, got.data(), 20 * 512, 0, &error), 0) << error;
        stop_serving(card);
    }
    mmcsim::card_options failing = good;
    failing.fault = mmcsim::block_fault::error_token;
    failing.fault_block = 0;
    failing.fault_count = harness::SIM_BLOCKS;
    insert(failing);
    {
        served_card card;
        card.store_name = name;
        ASSERT_TRUE(serve_card(card, &error)) << error;
        const std::size_t from = trace.size();
        ASSERT_EQ(read_served(card, got.data(), 20 * 512, 0, &error), 0) << error;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 20 * 512, content.begin()));
        for (const std::string& command : commands(from)) {
            EXPECT_EQ(command.find("CMD18 "), std::string::npos) << "read from the card again";
        }
        EXPECT_EQ(read_served(card, got.data(), 512, 20 * 512, &error), EIO) << "not stored";
        stop_serving(card);
    }
    mmcsim::card_options other;
    other.kind = mmcsim::card_kind::mmc;
    insert(other);
    served_card card;
    card.store_name = name;
    EXPECT_FALSE(serve_card(card, &error));
    EXPECT_NE(error.find("is the map of another card"), std::string::npos) << error;
}

// A request that meets an unreadable block fails, yet every block before it that did read is kept
// in the store, and the unreadable one is marked so: no client has to read them off the card again.
TEST_F(served, a_failed_request_keeps_the_blocks_it_did_read) {
    const harness::scratch_folder folder;
    const std::string name = (folder / "card.img").string();
    mmcsim::card_options options;
    options.kind = mmcsim::card_kind::sd2;
    options.fault = mmcsim::block_fault::error_token;
    options.fault_block = 12;
    insert(options);
    std::vector<std::uint8_t> got(20 * 512);
    std::string error;
    {
        served_card card;
        card.store_name = name;
        ASSERT_TRUE(serve_card(card, &error)) << error;
        EXPECT_EQ(read_served(card, got.data(), 20 * 512, 0, &error), EIO);
        stop_serving(card);
    }
    std::FILE* map = std::fopen((name + ".map").c_str(), "rb");
    ASSERT_NE(map, nullptr);
    const store::parsed_map parsed = store::read_map(map);
    std::fclose(map);
    ASSERT_TRUE(parsed.map) << parsed.error;
    EXPECT_EQ(parsed.map->blocks_with(store::area_status::copied), 12u);
    EXPECT_EQ(parsed.map->block_status(11), store::area_status::copied);
    EXPECT_EQ(parsed.map->block_status(12), store::area_status::bad);
    EXPECT_EQ(parsed.map->block_status(13), store::area_status::untried);
}

// A store another store has open, the console's or a server's: the server does not start, in the
// console's words, which name the holder; the first serves on.
TEST_F(served, a_store_in_use_is_refused_naming_its_holder) {
    const harness::scratch_folder folder;
    const std::string name = (folder / "card.img").string();
    mmcsim::card_options options;
    options.kind = mmcsim::card_kind::sd2;
    insert(options);
    served_card first;
    first.store_name = name;
    std::string error;
    ASSERT_TRUE(serve_card(first, &error)) << error;
    served_card second;
    second.store_name = name;
    EXPECT_FALSE(serve_card(second, &error));
    EXPECT_EQ(error, "\"" + name + "\" is in use by nbd_tests (process " +
                         std::to_string(getpid()) + "), which holds \"" + name +
                         ".lock\": nothing touched.");
    std::vector<std::uint8_t> got(512);
    ASSERT_EQ(read_served(first, got.data(), 512, 3 * 512, &error), 0) << error;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin() + 3 * 512));
    stop_serving(first);
}

// writable: the bytes written, or zeros, through a card of every kind.

// New bytes for a write: unlike the card's pattern anywhere.
std::vector<std::uint8_t> new_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 7 + 0x5A) ^ (i >> 9));
    }
    return bytes;
}

// The whole card as served, read through the card.
std::vector<std::uint8_t> whole_card(served_card& card, std::size_t bytes) {
    std::vector<std::uint8_t> got(bytes);
    std::string error;
    EXPECT_EQ(read_served(card, got.data(), static_cast<std::uint32_t>(bytes), 0, &error), 0)
        << error;
    return got;
}

struct write_case {
    const char* name;
    mmcsim::card_kind kind;
    std::uint64_t offset;
    std::uint32_t count;
    std::uint32_t card_blocks = CARD_BLOCKS;
};

class served_write : public served, public ::testing::WithParamInterface<write_case> {};

// Whatever a write's edges, the card then holds its bytes there and its old bytes elsewhere.
TEST_P(served_write, puts_the_bytes_there_and_nothing_else) {
    const write_case& c = GetParam();
    mmcsim::card_options options;
    options.kind = c.kind;
    insert(options, harness::pattern_bytes(c.card_blocks));
    served_card card;
    card.writable = true;
    std::string error;
    ASSERT_TRUE(serve_card(card, &error)) << error;
    EXPECT_EQ(write_protection_notice(card), "");
    const std::vector<std::uint8_t> data = new_bytes(c.count);
    ASSERT_EQ(write_served(card, data.data(), c.count, c.offset, &error), 0) << error;
    ASSERT_EQ(flush_served(card, &error), 0) << error;
    std::vector<std::uint8_t> expected = content;
    std::copy(data.begin(), data.end(), expected.begin() + static_cast<std::ptrdiff_t>(c.offset));
    EXPECT_TRUE(whole_card(card, content.size()) == expected);
}

const write_case write_cases[] = {
    {"one_block_of_an_mmc", mmcsim::card_kind::mmc, 512, 512},
    {"within_a_block_of_an_sd1", mmcsim::card_kind::sd1, 700, 100},
    {"across_block_edges_of_an_sd2", mmcsim::card_kind::sd2, 300, 5000},
    {"more_than_a_run_of_an_sdhc", mmcsim::card_kind::sdhc, 512, 100 * 512},
    {"the_last_byte", mmcsim::card_kind::sd2, CARD_BLOCKS * 512 - 1, 1},
    // The block's first byte on, ending inside it: the rest of the block is the card's.
    {"from_a_block_s_first_byte_into_it", mmcsim::card_kind::sd2, 512, 100},
    // A request longer than the pieces it is written in, ending inside a block of its last piece.
    {"ending_inside_a_block_past_the_first_piece", mmcsim::card_kind::sdhc, 512, 2100 * 512 + 100,
     2200},
};

INSTANTIATE_TEST_SUITE_P(served_card, served_write, ::testing::ValuesIn(write_cases),
                         harness::case_name());

struct zero_case {
    const char* name;
    mmcsim::card_kind kind;
    bool erased_ones;
    bool erases;  // CMD38 expected
};

class served_zero : public served, public ::testing::WithParamInterface<zero_case> {};

// Zeros across partial blocks and many whole erase units: zeros there, the bytes around kept; an
// erase only on a card whose erased blocks read as zeros.
TEST_P(served_zero, leaves_zeros_there_and_nothing_else) {
    const zero_case& c = GetParam();
    mmcsim::card_options options;
    options.kind = c.kind;
    options.erased_ones = c.erased_ones;
    insert(options, harness::pattern_bytes(CARD_BLOCKS));
    served_card card;
    card.writable = true;
    std::string error;
    ASSERT_TRUE(serve_card(card, &error)) << error;
    const std::uint64_t offset = 20 * 512 + 100;
    const std::uint32_t count = 170 * 512;
    const std::size_t from = trace.size();
    ASSERT_EQ(zero_served(card, count, offset, &error), 0) << error;
    std::vector<std::uint8_t> expected = content;
    std::fill(expected.begin() + offset, expected.begin() + offset + count, 0);
    EXPECT_TRUE(whole_card(card, content.size()) == expected);
    bool erased = false;
    for (const std::string& command : commands(from)) {
        erased = erased || command.rfind("CMD38 ", 0) == 0;
    }
    EXPECT_EQ(erased, c.erases);
}

const zero_case zero_cases[] = {
    {"an_mmc_erases_its_groups", mmcsim::card_kind::mmc, false, true},
    {"an_sdhc_erases_its_blocks", mmcsim::card_kind::sdhc, false, true},
    {"an_sd_erased_to_ones_is_written", mmcsim::card_kind::sd2, true, false},
};

INSTANTIATE_TEST_SUITE_P(served_card, served_zero, ::testing::ValuesIn(zero_cases),
                         harness::case_name());

struct protect_case {
    const char* name;
    mmcsim::write_protect protect;
    const char* words;
};

class served_protected : public served, public ::testing::WithParamInterface<protect_case> {};

// A card its CSD protects is served, said so, and every write and zero is EROFS with nothing
// sent to write it.
TEST_P(served_protected, refuses_every_write_with_erofs) {
    const protect_case& c = GetParam();
    mmcsim::card_options options;
    options.kind = mmcsim::card_kind::sd2;
    options.protect = c.protect;
    insert(options);
    served_card card;
    card.writable = true;
    std::string error;
    ASSERT_TRUE(serve_card(card, &error)) << error;
    EXPECT_EQ(write_protection_notice(card),
              std::string(c.words) + ": served all the same, every write refused (EROFS)");
    const std::size_t from = trace.size();
    const std::vector<std::uint8_t> data = new_bytes(512);
    EXPECT_EQ(write_served(card, data.data(), 512, 0, &error), EROFS);
    EXPECT_EQ(error, std::string(c.words) + ": nothing written");
    EXPECT_EQ(zero_served(card, 512, 0, &error), EROFS);
    EXPECT_TRUE(commands(from).empty());
    EXPECT_TRUE(whole_card(card, content.size()) == content);
}

const protect_case protect_cases[] = {
    {"temporary", mmcsim::write_protect::temporary,
     "the card is write-protected (TMP_WRITE_PROTECT in its CSD)"},
    {"permanent", mmcsim::write_protect::permanent,
     "the card is write-protected for good (PERM_WRITE_PROTECT in its CSD)"},
};

INSTANTIATE_TEST_SUITE_P(served_card, served_protected, ::testing::ValuesIn(protect_cases),
                         harness::case_name());

// Without writable, nothing is written, whatever is asked.
TEST_F(served, a_server_not_writable_writes_nothing) {
    insert();
    served_card card;
    std::string error;
    ASSERT_TRUE(serve_card(card, &error)) << error;
    const std::size_t from = trace.size();
    const std::vector<std::uint8_t> data = new_bytes(512);
    EXPECT_EQ(write_served(card, data.data(), 512, 0, &error), EROFS);
    EXPECT_EQ(error, "the card is served read only (writable=1 not given): nothing written");
    EXPECT_TRUE(commands(from).empty());
}

// A block the card refuses every time fails its request with EIO, named with the card's status;
// the blocks beside it are written.
TEST_F(served, a_block_that_fails_every_try_is_eio_and_named) {
    mmcsim::card_options options;
    options.kind = mmcsim::card_kind::sd2;
    options.write_fault_kind = mmcsim::write_fault::error;
    options.write_fault_block = 5;
    insert(options);
    served_card card;
    card.writable = true;
    std::string error;
    ASSERT_TRUE(serve_card(card, &error)) << error;
    const std::vector<std::uint8_t> data = new_bytes(8 * 512);
    EXPECT_EQ(write_served(card, data.data(), 8 * 512, 2 * 512, &error), EIO);
    EXPECT_EQ(error,
              "block 5 not written after 4 tries: refused by the card (data response 0x0D (write "
              "error)); card status R1 0x00 (no error), status 0x04 (error)");
    const std::vector<std::uint8_t> now = whole_card(card, content.size());
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 3 * 512, now.begin() + 2 * 512));
    EXPECT_TRUE(std::equal(data.begin() + 4 * 512, data.end(), now.begin() + 6 * 512));
}

// A card pulled while it is written fails the write with EIO, naming where the card may hold old
// bytes or new; it is identified again before anything more is written.
TEST_F(served, a_card_pulled_in_a_write_is_eio_and_identified_again) {
    mmcsim::card_options options;
    options.kind = mmcsim::card_kind::sd2;
    // Identification takes the CID and CSD, writing the SCR: the card goes in the read-back.
    options.pull_after_blocks = 5;
    insert(options);
    served_card card;
    card.writable = true;
    std::string error;
    ASSERT_TRUE(serve_card(card, &error)) << error;
    const std::vector<std::uint8_t> data = new_bytes(8 * 512);
    EXPECT_EQ(write_served(card, data.data(), 8 * 512, 4 * 512, &error), EIO);
    EXPECT_EQ(error, "the card stopped answering while it was written: blocks from 4 on may hold "
                     "the old bytes or the new");
    EXPECT_EQ(write_served(card, data.data(), 512, 4 * 512, &error), EIO);
    EXPECT_EQ(
        error.rfind("the card does not answer: Card identification failed at GO_IDLE_STATE", 0), 0u)
        << error;
}

// store=: a block written is in the store's image and copied in its map, so that the store stays
// equal to the card; a block that failed is untried there and read from the card again.
TEST_F(served, a_store_stays_equal_to_the_card_after_writes) {
    const harness::scratch_folder folder;
    const std::string name = (folder / "card.img").string();
    mmcsim::card_options options;
    options.kind = mmcsim::card_kind::sd2;
    options.write_fault_kind = mmcsim::write_fault::error;
    options.write_fault_block = 10;
    insert(options);
    std::string error;
    const std::vector<std::uint8_t> data = new_bytes(8 * 512);
    {
        served_card card;
        card.store_name = name;
        card.writable = true;
        ASSERT_TRUE(serve_card(card, &error)) << error;
        std::vector<std::uint8_t> got(20 * 512);
        ASSERT_EQ(read_served(card, got.data(), 20 * 512, 0, &error), 0) << error;
        EXPECT_EQ(write_served(card, data.data(), 8 * 512, 6 * 512, &error), EIO);
        ASSERT_EQ(flush_served(card, &error), 0) << error;
        stop_serving(card);
    }
    std::FILE* map = std::fopen((name + ".map").c_str(), "rb");
    ASSERT_NE(map, nullptr);
    const store::parsed_map parsed = store::read_map(map);
    std::fclose(map);
    ASSERT_TRUE(parsed.map) << parsed.error;
    EXPECT_EQ(parsed.map->blocks_with(store::area_status::copied), 19u);
    EXPECT_EQ(parsed.map->block_status(10), store::area_status::untried);
    std::FILE* image = std::fopen(name.c_str(), "rb");
    ASSERT_NE(image, nullptr);
    std::vector<std::uint8_t> stored(20 * 512);
    ASSERT_EQ(std::fread(stored.data(), 1, stored.size(), image), stored.size());
    std::fclose(image);
    std::vector<std::uint8_t> expected(content.begin(), content.begin() + 20 * 512);
    std::copy(data.begin(), data.end(), expected.begin() + 6 * 512);
    for (std::uint32_t b = 0; b < 20; ++b) {
        if (b != 10) {
            EXPECT_TRUE(std::equal(stored.begin() + b * 512, stored.begin() + (b + 1) * 512,
                                   expected.begin() + b * 512))
                << "block " << b;
        }
    }
    // What the store serves now is what the card holds, block 10 from the card.
    served_card card;
    card.store_name = name;
    ASSERT_TRUE(serve_card(card, &error)) << error;
    std::vector<std::uint8_t> served_bytes(20 * 512);
    ASSERT_EQ(read_served(card, served_bytes.data(), 20 * 512, 0, &error), 0) << error;
    std::copy(content.begin() + 10 * 512, content.begin() + 11 * 512, expected.begin() + 10 * 512);
    EXPECT_TRUE(served_bytes == expected);
    stop_serving(card);
}

// The store's map as it is on disk now.
store::rescue_map map_on_disk(const std::string& name) {
    std::FILE* map = std::fopen((name + ".map").c_str(), "rb");
    EXPECT_NE(map, nullptr);
    if (map == nullptr) {
        return store::rescue_map(store::card_identity{});
    }
    store::parsed_map parsed = store::read_map(map);
    std::fclose(map);
    EXPECT_TRUE(parsed.map) << parsed.error;
    return parsed.map ? *parsed.map : store::rescue_map(store::card_identity{});
}

// store=: the map on disk never vouches for a block while the card is written, so that a server
// killed at any moment leaves no block copied there that the card holds otherwise. Looked at at
// every block the card takes and at every erase, for writes and zeros over blocks the store holds.
TEST_F(served, a_store_s_map_never_vouches_for_a_block_being_written) {
    const harness::scratch_folder folder;
    const std::string name = (folder / "card.img").string();
    mmcsim::card_options options;
    options.kind = mmcsim::card_kind::mmc;
    insert(options, harness::pattern_bytes(CARD_BLOCKS));
    served_card card;
    card.store_name = name;
    card.writable = true;
    std::string error;
    ASSERT_TRUE(serve_card(card, &error)) << error;
    std::vector<std::uint8_t> got(CARD_BLOCKS * 512);
    ASSERT_EQ(read_served(card, got.data(), CARD_BLOCKS * 512, 0, &error), 0) << error;
    ASSERT_EQ(flush_served(card, &error), 0) << error;
    ASSERT_EQ(map_on_disk(name).blocks_with(store::area_status::copied), CARD_BLOCKS);

    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::size_t looked = 0;
    port->set_trace([&](const mmcsim::trace_event& e) {
        trace.push_back(e);
        const bool block_taken = e.what == mmcsim::trace_event::kind::write_token &&
                                 e.value == TOKEN_START_MULTIPLE_WRITE;
        const bool erase = e.what == mmcsim::trace_event::kind::command && e.index == CMD_ERASE;
        if (!block_taken && !erase) {
            return;
        }
        ++looked;
        const store::rescue_map now = map_on_disk(name);
        for (std::uint64_t b = first; b < first + count; ++b) {
            EXPECT_NE(now.block_status(b), store::area_status::copied) << "block " << b;
        }
    });
    const std::vector<std::uint8_t> data = new_bytes(40 * 512);
    first = 10;
    count = 41;
    ASSERT_EQ(write_served(card, data.data(), 40 * 512, 10 * 512 + 7, &error), 0) << error;
    EXPECT_GE(looked, 41u);
    first = 64;
    count = 128;
    looked = 0;
    ASSERT_EQ(zero_served(card, 128 * 512, 64 * 512, &error), 0) << error;
    EXPECT_GE(looked, 1u);
    port->set_trace([&](const mmcsim::trace_event& e) { trace.push_back(e); });
    ASSERT_EQ(flush_served(card, &error), 0) << error;

    // Once written and read back, copied again, with the new bytes in the image.
    const store::rescue_map after = map_on_disk(name);
    EXPECT_EQ(after.blocks_with(store::area_status::copied), CARD_BLOCKS);
    std::vector<std::uint8_t> expected = content;
    std::copy(data.begin(), data.end(), expected.begin() + 10 * 512 + 7);
    std::fill(expected.begin() + 64 * 512, expected.begin() + 192 * 512, 0);
    stop_serving(card);
    EXPECT_TRUE(harness::read_whole_file(name) == std::string(expected.begin(), expected.end()));
}

// Blocks that each begin with their own number: a block that lands on another shows.
std::vector<std::uint8_t> numbered_bytes(std::size_t blocks) {
    std::vector<std::uint8_t> bytes = new_bytes(blocks * 512);
    for (std::size_t b = 0; b < blocks; ++b) {
        for (int k = 0; k < 8; ++k) {
            bytes[b * 512 + k] = static_cast<std::uint8_t>(b >> (8 * k));
        }
    }
    return bytes;
}

struct counterfeit_case {
    const char* name;
    mmcsim::card_kind kind;
    int mmc_version;
    std::uint64_t stored;  // of the 8,192 blocks the card states; 0: all of them
};

class served_counterfeit : public served, public ::testing::WithParamInterface<counterfeit_case> {};

// A card that states 8,192 blocks and stores fewer passes every request's read-back; the flush
// reads again a sample of what was written since the last one, and fails with EIO naming a size
// the card cannot exceed; the store then calls none of what the sample stands for copied. A
// genuine card written twice over the same blocks passes.
TEST_P(served_counterfeit, is_found_at_flush) {
    const counterfeit_case& c = GetParam();
    const harness::scratch_folder folder;
    const std::string name = (folder / "card.img").string();
    mmcsim::card_options options;
    options.kind = c.kind;
    options.mmc_spec_vers = c.mmc_version;
    options.fake_capacity = c.stored;
    insert(options, harness::pattern_bytes(8192));
    served_card card;
    card.store_name = name;
    card.writable = true;
    std::string error;
    ASSERT_TRUE(serve_card(card, &error)) << error;
    const std::vector<std::uint8_t> data = numbered_bytes(8192);
    constexpr std::uint32_t REQUEST = 256 * 512;
    if (c.stored == 0) {
        // Blocks 100 to 4195 written once before, with other bytes: their sample is within the
        // groups of the second write.
        const std::vector<std::uint8_t> before = new_bytes(4096 * 512);
        ASSERT_EQ(write_served(card, before.data(), 4096 * 512, 100 * 512, &error), 0) << error;
    }
    for (std::uint64_t at = 0; at < data.size(); at += REQUEST) {
        ASSERT_EQ(write_served(card, data.data() + at, REQUEST, at, &error), 0) << error;
    }
    if (c.stored == 0) {
        EXPECT_EQ(flush_served(card, &error), 0) << error;
        EXPECT_TRUE(whole_card(card, data.size()) == data);
        stop_serving(card);
        return;
    }
    EXPECT_EQ(flush_served(card, &error), EIO);
    EXPECT_EQ(error.rfind("The card stores less than it states: of ", 0), 0u) << error;
    const std::string at_most = "It holds at most ";
    const std::size_t at = error.find(at_most);
    ASSERT_NE(at, std::string::npos) << error;
    const std::uint64_t bound = std::stoull(error.substr(at + at_most.size()));
    EXPECT_GE(bound, c.stored) << error;
    EXPECT_LT(bound, 8192u) << error;
    EXPECT_NE(error.find("not the 8192 it states; probe finds its size."), std::string::npos)
        << error;
    // Reported once: the next flush has nothing new to check.
    EXPECT_EQ(flush_served(card, &error), 0) << error;
    stop_serving(card);
    // Every block the store calls copied holds, in the image, what the card holds there.
    const store::rescue_map map = map_on_disk(name);
    EXPECT_LT(map.blocks_with(store::area_status::copied), 8192u);
    const std::string image = harness::read_whole_file(name);
    for (std::uint64_t b = 0; b < 8192; ++b) {
        if (map.block_status(b) == store::area_status::copied) {
            EXPECT_EQ(std::memcmp(data.data() + b * 512, image.data() + b * 512, 512), 0)
                << "block " << b;
            // The card keeps block b where every block b + k * stored lands: b was the last.
            EXPECT_GE(b + c.stored, 8192u)
                << "block " << b << " is copied, a later block " << b + c.stored << " landed on it";
        }
    }
}

const counterfeit_case counterfeit_cases[] = {
    {"mmc", mmcsim::card_kind::mmc, 3, 2048},
    {"sd1", mmcsim::card_kind::sd1, 3, 2048},
    {"sd2", mmcsim::card_kind::sd2, 3, 2048},
    {"sdhc", mmcsim::card_kind::sdhc, 3, 2048},
    {"mmc_version_4", mmcsim::card_kind::mmc, 4, 2048},
    {"sd2_storing_3000", mmcsim::card_kind::sd2, 3, 3000},
    {"genuine_written_twice", mmcsim::card_kind::sd2, 3, 0},
};

INSTANTIATE_TEST_SUITE_P(served_card, served_counterfeit, ::testing::ValuesIn(counterfeit_cases),
                         harness::case_name());

// No card: the server does not start, and says why in the console's words.
// A flush whose SEND_STATUS has an error bit set fails with EIO, however its wait went: here a
// write past the card's end, sent around the server, leaves OUT_OF_RANGE for the next status.
TEST_F(served, a_flush_with_status_bits_set_fails) {
    mmcsim::card_options options;
    options.kind = mmcsim::card_kind::sd2;
    insert(options, harness::pattern_bytes(CARD_BLOCKS));
    served_card card;
    card.writable = true;
    std::string error;
    ASSERT_TRUE(serve_card(card, &error)) << error;
    const std::vector<std::uint8_t> data = new_bytes(512);
    ASSERT_EQ(write_served(card, data.data(), 512, 0, &error), 0) << error;
    ASSERT_EQ(flush_served(card, &error), 0) << error;
    card_bus bus = fast_bus();
    EXPECT_FALSE(card_ok(write_single_block(bus, false, CARD_BLOCKS + 5, data.data())));
    EXPECT_EQ(flush_served(card, &error), EIO);
    EXPECT_NE(error, "");
}

TEST_F(served, without_a_card_serving_fails_with_the_console_s_words) {
    mmcsim::card_options options;
    options.present = false;
    insert(options);
    served_card card;
    std::string error;
    EXPECT_FALSE(serve_card(card, &error));
    EXPECT_EQ(error,
              "Card identification failed at GO_IDLE_STATE (CMD0): no answer (last byte 0xFF), "
              "expected 0x01 (idle). Data in stayed high all through: no card, or chip select "
              "(pin 2) or clock (pin 3) not reaching it, as wired (default)"
              ": --wiring detect tries every known wiring, --wiring list shows them.");
}

// Each kind of fault gives the errno the plugin's manual lists: EROFS where nothing was sent
// because the card or the server takes no writes, EIO for the rest.
TEST(served_errno, one_errno_for_each_kind_of_fault) {
    using session::fault_kind;
    const struct {
        fault_kind kind;
        int error;
    } rows[] = {
        {fault_kind::none, 0},
        {fault_kind::write_protected, EROFS},
        {fault_kind::no_card, EIO},
        {fault_kind::crc_refused, EIO},
        {fault_kind::card_gone, EIO},
        {fault_kind::other_card, EIO},
        {fault_kind::unreadable, EIO},
        {fault_kind::write_failed, EIO},
        {fault_kind::write_stopped, EIO},
        {fault_kind::status_error, EIO},
        {fault_kind::still_busy, EIO},
        {fault_kind::sample_failed, EIO},
        {fault_kind::store_not_saved, EIO},
        {fault_kind::store_unwritable, EIO},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(fault_errno(session::fault_of(row.kind)), row.error)
            << "fault kind " << static_cast<int>(row.kind);
    }
}

}  // namespace
