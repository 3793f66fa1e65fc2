// write and verify end to end: the no-hardware program writes raw images onto simulated cards of
// every kind, with the card's faults, a stop by Ctrl-C and a pulled card, and the card is checked
// byte by byte against the image, by image and in the card's own file.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "testing/case_table.h"
#include "testing/pattern.h"
#include "testing/run_program.h"
#include "testing/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using harness::read_whole_file;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Blocks of bytes no block of the card's pattern has.
std::vector<std::uint8_t> other_bytes(std::size_t blocks, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(blocks * 512);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 13 + (i / 512) * 5 + seed) | 0x01;
    }
    return bytes;
}

struct write_test : ::testing::Test {
    harness::scratch_folder dir;
    std::string card_path = (dir / "card.bin").string();
    std::string source_path = (dir / "src.img").string();
    std::vector<std::uint8_t> card;    // the card's file as it was made
    std::vector<std::uint8_t> source;  // the image to write

    void make_card(std::size_t blocks) {
        card = harness::pattern_bytes(blocks);
        std::ofstream(card_path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(card.data()),
                   static_cast<std::streamsize>(card.size()));
    }
    void make_source(const std::vector<std::uint8_t>& bytes) {
        source = bytes;
        std::ofstream(source_path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(source.data()),
                   static_cast<std::streamsize>(source.size()));
    }
    // The card as it must be once source is written over it.
    std::string written_card() const {
        std::string expected = text_of(card);
        expected.replace(0, source.size(), text_of(source));
        return expected;
    }
    std::string card_now() const { return read_whole_file(card_path); }

    std::vector<std::string> sim_argv(const std::vector<std::string>& options) const {
        std::vector<std::string> argv{MMCREAD_SIM, "--writable"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(card_path);
        return argv;
    }
    harness::program_run run(const std::vector<std::string>& options, const std::string& input) {
        return harness::run_program(sim_argv(options), input, dir.path().string());
    }
};

// An image of 1,001 blocks and 100 bytes: other bytes, then zeros from block 300 (not on an MMC
// erase group's edge) to block 1000, then a last part block of other bytes.
std::vector<std::uint8_t> image_with_zeros() {
    std::vector<std::uint8_t> bytes = other_bytes(1002, 3);
    std::memset(bytes.data() + 300 * 512, 0, 700 * 512);
    bytes.resize(1001 * 512 + 100);
    return bytes;
}

struct kind_case {
    const char* name;
    std::vector<std::string> options;
    std::size_t blocks;         // of the card's file; --blocks may make the card larger
    std::uint64_t card_blocks;  // the card's, and so the file's once the writable card grew it
    bool erases;                // the zeros are erased
    bool imaged;                // the card small enough to be copied whole by image
};

class write_on_kind : public write_test, public ::testing::WithParamInterface<kind_case> {};

// The card equals the image after write: the image reads it back (byte for byte with the
// source), the card's own file says the same past the image's end, and verify finds it equal.
// An MMC erases whole groups of 32 only: the groups the zeros only partly cover are written, and
// the blocks after the image in its last group are left as they were.
TEST_P(write_on_kind, the_card_equals_the_image_and_the_rest_is_left) {
    const kind_case& c = GetParam();
    make_card(c.blocks);
    make_source(image_with_zeros());
    const harness::program_run r =
        run(c.options, std::string("write src.img\nyes\n") + (c.imaged ? "image out.img\n" : "") +
                           "verify src.img\nexit\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Type yes to write over it: ")) << r.out;
    EXPECT_TRUE(has(r.out, "\"src.img\" is on the card: 1002 blocks.")) << r.out;
    EXPECT_TRUE(has(r.out, "Failed blocks: none.")) << r.out;
    EXPECT_TRUE(has(r.out, "The card holds \"src.img\": every block of it is equal.")) << r.out;
    if (c.erases) {
        EXPECT_FALSE(has(r.out, "erased: 0 ")) << r.out;
    } else {
        EXPECT_TRUE(has(r.out, "erased: 0 ")) << r.out;
    }
    const std::string expected = written_card();
    // The file is as large as the card (the writable card grew it); past what it held, zeros.
    std::ifstream file(card_path, std::ios::binary);
    std::string head(expected.size(), '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_TRUE(head == expected);
    EXPECT_EQ(fs::file_size(card_path), c.card_blocks * 512);
    if (c.card_blocks > c.blocks) {
        std::string last(512, '\1');
        file.seekg(static_cast<std::streamoff>((c.card_blocks - 1) * 512));
        file.read(last.data(), 512);
        EXPECT_EQ(last, std::string(512, '\0'));
    }
    if (c.imaged) {
        const std::string copied = read_whole_file((dir / "out.img").string());
        EXPECT_TRUE(copied.substr(0, source.size()) == text_of(source));
        EXPECT_TRUE(copied.substr(0, expected.size()) == expected);
    }
}

const kind_case kind_cases[] = {
    {"mmc", {"--card", "mmc"}, 2048, 2048, true, true},
    {"sd1", {"--card", "sd1"}, 2048, 2048, true, true},
    {"sd2", {"--card", "sd2"}, 2048, 2048, true, true},
    {"sd2_erased_ones", {"--card", "sd2", "--erased-ones"}, 2048, 2048, false, true},
    {"sdhc", {"--card", "sdhc", "--blocks", "16384"}, 2048, 16384, true, true},
    // Over 2 GiB, block numbers: the card's file held its first 2,048 blocks; image would take
    // the whole card, so the file alone is compared.
    {"mmc_version_4_over_2_gib",
     {"--card", "mmc", "--mmc-version", "4", "--blocks", "4200000"},
     2048,
     4200000,
     true,
     false},
};

INSTANTIATE_TEST_SUITE_P(write, write_on_kind, ::testing::ValuesIn(kind_cases),
                         harness::case_name());

struct answer_case {
    const char* name;
    const char* answer;  // the line after write, as typed
    bool writes;
};

class the_question : public write_test, public ::testing::WithParamInterface<answer_case> {};

// Before anything is written the card is named with what it holds (its partitions and labels),
// and only a line of yes writes; anything else, the end of input included, writes nothing, not
// even the map.
TEST_P(the_question, only_yes_writes) {
    make_card(1024);
    make_source(other_bytes(200, 9));
    const harness::program_run r =
        run({"--card", "sd2"}, std::string("write src.img\n") + GetParam().answer + "get\nexit\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Card: SD v2, 1024 blocks (0.5 MiB), product \"")) << r.out;
    EXPECT_TRUE(has(r.out, "It would write over what the card holds now. Partition table: "))
        << r.out;
    EXPECT_TRUE(has(r.out, "blocks 200 to 1023 are left as they are.")) << r.out;
    if (GetParam().writes) {
        EXPECT_TRUE(card_now() == written_card()) << r.out;
        EXPECT_TRUE(has(r.out, "Blocks written and read back equal in this run: 200;")) << r.out;
    } else {
        EXPECT_TRUE(has(r.out, "Type yes to write over it: Nothing written.\n")) << r.out;
        EXPECT_TRUE(card_now() == text_of(card));
        EXPECT_FALSE(fs::exists(dir / "src.img.write.map"));
    }
}

const answer_case answer_cases[] = {
    {"yes", "yes\n", true},       {"no", "no\n", false},
    {"capitals", "YES\n", false}, {"more_than_yes", "yes please\n", false},
    {"empty_line", "\n", false},  {"end_of_input", "", false},
};

INSTANTIATE_TEST_SUITE_P(write, the_question, ::testing::ValuesIn(answer_cases),
                         harness::case_name());

// The sample card's volume and label are named before the question.
TEST(write_sample, the_question_names_the_volumes_and_their_labels) {
    harness::scratch_folder dir;
    std::ofstream((dir / "src.img").string(), std::ios::binary) << std::string(4096, 'x');
    const harness::program_run r =
        harness::run_program({MMCREAD_SIM}, "write src.img\nno\nexit\n", dir.path().string());
    EXPECT_TRUE(has(r.out, "It would write over what the card holds now. Partition table: no "
                           "partition table: the card is one volume.\n  0  first block 0, 8192 "
                           "blocks, 4.0 MiB, FAT16 \"MMC SAMPLE\"\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "Nothing written.")) << r.out;
}

struct refusal_case {
    const char* name;
    std::vector<std::string> options;
    std::size_t image_blocks;  // 0: no image file
    const char* said;
};

class refused_write : public write_test, public ::testing::WithParamInterface<refusal_case> {};

// Refused before the question, and the card left as it was.
TEST_P(refused_write, nothing_is_written) {
    make_card(1024);
    if (GetParam().image_blocks > 0) {
        make_source(other_bytes(GetParam().image_blocks, 1));
    }
    const harness::program_run r = run(GetParam().options, "write src.img\nyes\nexit\n");
    EXPECT_TRUE(has(r.out, GetParam().said)) << r.out;
    EXPECT_FALSE(has(r.out, "Type yes")) << r.out;
    EXPECT_TRUE(card_now() == text_of(card));
}

const refusal_case refusal_cases[] = {
    {"write_protected_tmp",
     {"--card", "sd2", "--write-protect", "tmp"},
     100,
     "The card is write-protected (TMP_WRITE_PROTECT in its CSD): nothing written."},
    {"write_protected_perm",
     {"--card", "mmc", "--write-protect", "perm"},
     100,
     "The card is write-protected for good (PERM_WRITE_PROTECT in its CSD): nothing written."},
    {"image_missing",
     {"--card", "sd2"},
     0,
     "Cannot read image file \"src.img\": No such file or directory. Nothing written."},
    {"image_larger_than_the_card",
     {"--card", "sd2"},
     1025,
     "Image file \"src.img\" is larger than the card: 524800 bytes, the card 524288. Nothing "
     "written."},
};

INSTANTIATE_TEST_SUITE_P(write, refused_write, ::testing::ValuesIn(refusal_cases),
                         harness::case_name());

// The image the simulated card serves is never written onto it.
TEST_F(write_test, the_served_image_is_refused) {
    make_card(1024);
    const harness::program_run r = run({}, "write card.bin\nyes\nexit\n");
    EXPECT_TRUE(has(r.out, "it is the image the simulated card serves")) << r.out;
    EXPECT_TRUE(card_now() == text_of(card));
}

// One writer an image: while another process holds its lock, the writable card does not start,
// names the holder and leaves the image as it was; once the lock is let go, it starts.
TEST_F(write_test, a_second_writable_card_on_the_image_is_refused) {
    make_card(1024);
    make_source(other_bytes(8, 5));
    lock_attempt held = take_owner_lock(card_path + ".lock");
    ASSERT_EQ(held.status, lock_status::taken);
    const harness::program_run r = run({"--card", "sd2"}, "write src.img\nyes\nexit\n");
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, "mmcread-sim: cannot use card image " + card_path +
                         ": it is being written by process " + std::to_string(getpid()) + " (" +
                         program_invocation_short_name + "), which holds " + card_path + ".lock\n");
    EXPECT_TRUE(card_now() == text_of(card));
    held.lock.release();
    const harness::program_run again = run({"--card", "sd2"}, "write src.img\nyes\nexit\n");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(card_now() == written_card()) << again.out;
}

struct fault_case {
    const char* name;
    std::vector<std::string> options;
    const char* said;  // of block 40
};

class write_fault : public write_test, public ::testing::WithParamInterface<fault_case> {};

// A block whose writes fail is tried 4 times, named as failed, and the write goes on: every other
// block is on the card, and verify names the failed one as differing.
TEST_P(write_fault, the_block_is_named_and_the_rest_written) {
    make_card(1024);
    make_source(other_bytes(300, 5));
    std::vector<std::string> options = {"--card", "sd2", "--write-fault-block", "40"};
    options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
    const harness::program_run r = run(options, "write src.img\nyes\nverify src.img\nexit\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, std::string("Block 40 not written after 4 tries: ") + GetParam().said))
        << r.out;
    EXPECT_TRUE(has(r.out, "Failed blocks (1): 40.")) << r.out;
    EXPECT_TRUE(has(r.out, "Blocks that differ (1 block): 40.")) << r.out;
    std::string expected = written_card();
    expected.replace(40 * 512, 512, text_of(card).substr(40 * 512, 512));
    const std::string now = card_now();
    EXPECT_TRUE(now.substr(0, 40 * 512) == expected.substr(0, 40 * 512));
    EXPECT_TRUE(now.substr(41 * 512) == expected.substr(41 * 512));
}

const fault_case fault_cases[] = {
    {"error_token", {"--write-fault", "error"}, "refused by the card"},
    {"crc_token", {"--write-fault", "crc"}, "refused by the card"},
    {"lie", {"--write-fault", "lie"}, "read back different"},
};

INSTANTIATE_TEST_SUITE_P(write, write_fault, ::testing::ValuesIn(fault_cases),
                         harness::case_name());

struct erase_rule_case {
    const char* name;
    std::vector<std::string> options;
    const char* erased;  // the summary's count
};

class erase_rule : public write_test, public ::testing::WithParamInterface<erase_rule_case> {};

// An image of 3,200 blocks whose zeros run from block 1056 to 3071, on a card of 4,096 blocks:
// the card equals the image after write, however the card erases. An MMC erasing by its
// high-capacity group of 1,024 blocks is erased only by whole such groups (2048-3071): by the
// CSD's group of 32 its erase of 1056-2047 would take 1024-1055 with it. A card that skips the
// erase, or resets it, gets the zeros written.
TEST_P(erase_rule, the_card_equals_the_image) {
    const erase_rule_case& c = GetParam();
    make_card(4096);
    std::vector<std::uint8_t> image = other_bytes(3200, 9);
    std::memset(image.data() + 1056 * 512, 0, (3072 - 1056) * 512);
    make_source(image);
    const harness::program_run r = run(c.options, "write src.img\nyes\nverify src.img\nexit\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "\"src.img\" is on the card: 3200 blocks.")) << r.out;
    EXPECT_TRUE(has(r.out, c.erased)) << r.out;
    EXPECT_TRUE(has(r.out, "The card holds \"src.img\": every block of it is equal.")) << r.out;
    // A card stated larger than its image file grows the file to its size.
    const std::string expected = written_card();
    EXPECT_TRUE(card_now().compare(0, expected.size(), expected) == 0);
}

const erase_rule_case erase_rule_cases[] = {
    {"mmc_v4_high_capacity_group",
     {"--card", "mmc", "--mmc-version", "4", "--hc-erase-group", "1"},
     "erased: 1024 (1024 of them"},
    {"mmc_v4_csd_group", {"--card", "mmc", "--mmc-version", "4"}, "erased: 2016 (2016 of them"},
    {"sd_erase_skipped", {"--card", "sd2", "--erase-fault", "skip"}, "erased: 0 "},
    {"sd_erase_reset",
     {"--card", "sdhc", "--blocks", "8192", "--erase-fault", "reset"},
     "erased: 0 "},
};

INSTANTIATE_TEST_SUITE_P(write, erase_rule, ::testing::ValuesIn(erase_rule_cases),
                         harness::case_name());

struct stuck_case {
    const char* name;
    const char* fault;
    const char* said;
};

class stuck_card : public write_test, public ::testing::WithParamInterface<stuck_case> {};

// A card still busy past its allowance after block 40: the write stops there at once, telling
// why; the blocks sent before are counted written once read back, on a card that let DO go when
// deselected; one that holds DO for ever is sent nothing more, and its run is left not yet
// written.
TEST_P(stuck_card, ends_the_write_and_counts_only_what_read_back) {
    const stuck_case& c = GetParam();
    make_card(1024);
    make_source(other_bytes(300, 5));
    const harness::program_run r =
        run({"--card", "sd2", "--write-fault", c.fault, "--write-fault-block", "40"},
            "write src.img\nyes\nexit\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "it is taken as stuck and the write stopped before block")) << r.out;
    EXPECT_TRUE(has(r.out, c.said)) << r.out;
    const std::string now = card_now();
    EXPECT_TRUE(now.substr(0, 40 * 512) == text_of(source).substr(0, 40 * 512));
    EXPECT_TRUE(now.substr(41 * 512) == text_of(card).substr(41 * 512));
}

const stuck_case stuck_cases[] = {
    {"busy_until_deselected", "busy",
     "Blocks of the image written: 40 of 300; failed: 1; not yet: 259."},
    {"busy_for_ever", "stuck", "Blocks of the image written: 0 of 300; failed: 0; not yet: 300."},
};

INSTANTIATE_TEST_SUITE_P(write, stuck_card, ::testing::ValuesIn(stuck_cases), harness::case_name());

// Waits until the file at path holds text; false when it never did within a minute.
bool wait_for_text(const fs::path& path, const std::string& text) {
    for (int i = 0; i < 12000; ++i) {
        std::error_code missing;
        if (fs::exists(path, missing) && has(read_whole_file(path.string()), text)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Ctrl-C stops the write after the run in progress with the map saved; write again goes on
// where it stopped, on the same card with the same image only, and ends with the card equal.
TEST_F(write_test, an_interrupted_write_goes_on_where_it_stopped) {
    make_card(16384);
    make_source(other_bytes(16384, 7));
    const std::vector<std::string> options = {"--card", "sdhc"};
    harness::held_output output;
    ASSERT_TRUE(output.ok());
    harness::started_program p =
        harness::start_program(sim_argv(options), "write src.img\nyes\nget\nexit\n", dir.path(),
                               nullptr, [&output] { output.use_as_output(); });
    // Once the first piece is in the map; the progress, held untaken, keeps the write from ending.
    EXPECT_TRUE(wait_for_text(dir / "src.img.write.map", "  +\n")) << "the write did not start";
    kill(p.pid, SIGINT);
    EXPECT_TRUE(output.take_all(p.out_path, std::chrono::seconds(120)));
    EXPECT_EQ(p.wait(), 0);
    const std::string out = read_whole_file(p.out_path);
    EXPECT_TRUE(has(out, "Interrupted before block ")) << out;
    EXPECT_TRUE(has(out, "To go on where it stopped: write src.img\n")) << out;
    EXPECT_TRUE(has(out, "Dobio: ")) << "the console did not go on:\n" << out;
    EXPECT_FALSE(card_now() == written_card());

    // Another card (another kind has another CID) is refused, naming both.
    const harness::program_run other = run({"--card", "sd2"}, "write src.img\nyes\nexit\n");
    EXPECT_TRUE(has(other.out, "\"src.img.write.map\" is of another card (SDHC/SDXC, CID "))
        << other.out;
    EXPECT_FALSE(card_now() == written_card());

    const harness::program_run resumed = run(options, "write src.img\nyes\nexit\n");
    EXPECT_TRUE(has(resumed.out, "Going on from \"src.img.write.map\": ")) << resumed.out;
    EXPECT_FALSE(has(resumed.out, "in this run: 16384;")) << resumed.out;
    EXPECT_TRUE(card_now() == written_card()) << resumed.out;

    const harness::program_run again = run(options, "write src.img\nexit\n");
    EXPECT_TRUE(has(again.out, "\"src.img\" is written on this card already")) << again.out;
    EXPECT_FALSE(has(again.out, "Type yes")) << again.out;

    // An image changed in place with its time put back (touch -r) is known by its content: what
    // the map says written is of other bytes, so the write starts again and the card ends equal to
    // the image as it is now.
    const fs::file_time_type written_at = fs::last_write_time(source_path);
    {
        std::fstream image(source_path, std::ios::in | std::ios::out | std::ios::binary);
        image.seekg(4096 * 512);
        const char was = static_cast<char>(image.get());
        image.seekp(4096 * 512);
        image.put(static_cast<char>(~was));
    }
    fs::last_write_time(source_path, written_at);
    const harness::program_run changed = run(options, "write src.img\nyes\nexit\n");
    EXPECT_TRUE(has(changed.out, "\"src.img\" is not the image \"src.img.write.map\" was made "
                                 "of: that was 8388608 bytes, SHA-256 "))
        << changed.out;
    EXPECT_TRUE(has(changed.out, "The write starts again from block 0.")) << changed.out;
    EXPECT_TRUE(has(changed.out, "Blocks written and read back equal in this run: 16384;"))
        << changed.out;
    const std::string changed_image = read_whole_file(source_path);
    EXPECT_TRUE(card_now().compare(0, changed_image.size(), changed_image) == 0);

    // A map of an earlier version keeps no hash: it says nothing of the image's bytes.
    std::string map = read_whole_file((dir / "src.img.write.map").string());
    const std::size_t hash_line = map.find("# image sha256: ");
    ASSERT_NE(hash_line, std::string::npos) << map;
    map.erase(hash_line, map.find('\n', hash_line) + 1 - hash_line);
    std::ofstream(dir / "src.img.write.map", std::ios::trunc) << map;
    const harness::program_run earlier = run(options, "write src.img\nyes\nexit\n");
    EXPECT_TRUE(has(earlier.out, "\"src.img.write.map\" does not say what \"src.img\" held when it "
                                 "was made"))
        << earlier.out;
    EXPECT_TRUE(has(earlier.out, "Blocks written and read back equal in this run: 16384;"))
        << earlier.out;
}

// A card pulled in the middle of the write stops it with the map saved; put back, the write goes
// on and the card ends equal.
TEST_F(write_test, a_pulled_card_stops_the_write_and_it_goes_on) {
    make_card(4096);
    make_source(other_bytes(4096, 11));
    const harness::program_run pulled =
        run({"--card", "sd1", "--pull-after", "3000"}, "write src.img\nyes\nexit\n");
    EXPECT_TRUE(has(pulled.out, "the card is taken as gone and the write stopped before block "))
        << pulled.out;
    EXPECT_TRUE(has(pulled.out, "To go on where it stopped: write src.img\n")) << pulled.out;
    const harness::program_run resumed = run({"--card", "sd1"}, "write src.img\nyes\nexit\n");
    EXPECT_TRUE(has(resumed.out, "Going on from \"src.img.write.map\": ")) << resumed.out;
    EXPECT_TRUE(has(resumed.out, "\"src.img\" is on the card: 4096 blocks.")) << resumed.out;
    EXPECT_TRUE(card_now() == written_card()) << resumed.out;
}

// Blocks that each begin with their own number: no two alike however far apart, so a block
// that lands on another shows (the other patterns repeat every 256 blocks).
std::vector<std::uint8_t> numbered_bytes(std::size_t blocks, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes = other_bytes(blocks, seed);
    for (std::size_t b = 0; b < blocks; ++b) {
        for (int k = 0; k < 8; ++k) {
            bytes[b * 512 + k] = static_cast<std::uint8_t>(b >> (8 * k));
        }
    }
    return bytes;
}

// The areas of a ddrescue mapfile: position, size (bytes) and status of every line after the
// status line.
struct map_area {
    std::uint64_t pos, size;
    char status;
};
std::vector<map_area> areas_of(const std::string& map) {
    std::vector<map_area> out;
    std::istringstream lines(map);
    std::string line;
    bool status_line_seen = false;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (!status_line_seen) {
            status_line_seen = true;
            continue;
        }
        std::istringstream fields(line);
        std::string pos, size;
        char status = 0;
        fields >> pos >> size >> status;
        out.push_back({std::stoull(pos, nullptr, 0), std::stoull(size, nullptr, 0), status});
    }
    return out;
}

struct counterfeit_case {
    const char* name;
    std::vector<std::string> options;
    std::uint64_t stored;  // blocks the card stores of the 8,192 it states
};

class counterfeit : public write_test, public ::testing::WithParamInterface<counterfeit_case> {};

// A card that states 8,192 blocks and stores fewer, later blocks landing on earlier ones, passes
// every read-back made at once: the sample read again at the end finds it. The write never says
// the image is on the card, names a size the card cannot exceed, points to probe, and its map
// calls written only blocks the card holds as the image has them.
TEST_P(counterfeit, is_found_by_the_sample_and_never_called_written) {
    const counterfeit_case& c = GetParam();
    make_card(8192);
    make_source(numbered_bytes(8192, 3));
    std::vector<std::string> options = c.options;
    options.push_back("--fake-capacity");
    options.push_back(std::to_string(c.stored));
    const harness::program_run r = run(options, "write src.img\nyes\nexit\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has(r.out, "is on the card")) << r.out;
    EXPECT_TRUE(has(r.out, "The card stores less than it states: of ")) << r.out;
    EXPECT_TRUE(has(r.out, "probe finds its size.")) << r.out;
    const std::string at_most = "It holds at most ";
    const std::size_t at = r.out.find(at_most);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::uint64_t bound = std::stoull(r.out.substr(at + at_most.size()));
    EXPECT_GE(bound, c.stored) << r.out;
    EXPECT_LT(bound, 8192u) << r.out;
    EXPECT_TRUE(has(r.out, "blocks, not the 8192 it states;")) << r.out;
    EXPECT_FALSE(has(r.out, "not yet: 0.")) << r.out;

    // Every block the map calls written holds the image's bytes where the card keeps it.
    const std::string now = card_now();
    const std::string image = text_of(source);
    std::uint64_t written = 0;
    for (const map_area& a : areas_of(read_whole_file((dir / "src.img.write.map").string()))) {
        if (a.status != '+') {
            continue;
        }
        for (std::uint64_t b = a.pos / 512; b < (a.pos + a.size) / 512; ++b) {
            const std::uint64_t kept = b % c.stored;
            EXPECT_TRUE(now.compare(kept * 512, 512, image, b * 512, 512) == 0) << "block " << b;
            ++written;
        }
    }
    EXPECT_LE(written, c.stored);
}

const counterfeit_case counterfeit_cases[] = {
    {"mmc", {"--card", "mmc"}, 2048},
    {"sd1", {"--card", "sd1"}, 2048},
    {"sd2", {"--card", "sd2"}, 2048},
    {"sdhc", {"--card", "sdhc"}, 2048},
    {"mmc_version_4", {"--card", "mmc", "--mmc-version", "4"}, 2048},
    {"sd2_storing_3000", {"--card", "sd2"}, 3000},
    {"sdhc_storing_5000", {"--card", "sdhc"}, 5000},
    {"sd2_storing_1000", {"--card", "sd2"}, 1000},
};

INSTANTIATE_TEST_SUITE_P(write, counterfeit, ::testing::ValuesIn(counterfeit_cases),
                         harness::case_name());

// A write that goes on from its map onto another card of the same kind (the same CID, as cheap
// cards share them) finds the blocks the map calls written do not read back as the image, says
// so, and writes them again: the card ends equal to the image.
TEST_F(write_test, a_resume_onto_another_card_with_the_same_cid_writes_again_what_differs) {
    make_card(4096);
    make_source(numbered_bytes(4096, 11));
    const harness::program_run pulled =
        run({"--card", "sd1", "--pull-after", "3000"}, "write src.img\nyes\nexit\n");
    EXPECT_TRUE(has(pulled.out, "the card is taken as gone")) << pulled.out;
    make_card(4096);  // another card of the kind: the same CID, none of the image on it
    const harness::program_run resumed = run({"--card", "sd1"}, "write src.img\nyes\nexit\n");
    EXPECT_TRUE(has(resumed.out, " read back other than the image (the first: block 0): another "
                                 "card with the same CID, or this one changed since."))
        << resumed.out;
    EXPECT_TRUE(has(resumed.out, "\"src.img\" is on the card: 4096 blocks.")) << resumed.out;
    EXPECT_TRUE(card_now() == written_card()) << resumed.out;
}

// A block that failed every try is tried again when the write goes on.
TEST_F(write_test, a_failed_block_is_tried_again_on_a_resume) {
    make_card(1024);
    make_source(other_bytes(300, 5));
    const harness::program_run failed =
        run({"--card", "sd2", "--write-fault-block", "40", "--write-fault", "error"},
            "write src.img\nyes\nexit\n");
    EXPECT_TRUE(has(failed.out, "Failed blocks (1): 40.")) << failed.out;
    const harness::program_run resumed = run({"--card", "sd2"}, "write src.img\nyes\nexit\n");
    EXPECT_TRUE(has(resumed.out, "Going on from \"src.img.write.map\": 299 of 300 blocks written, "
                                 "1 failed."))
        << resumed.out;
    EXPECT_TRUE(has(resumed.out, "Blocks written and read back equal in this run: 1;"))
        << resumed.out;
    EXPECT_TRUE(has(resumed.out, "Failed blocks: none.")) << resumed.out;
    EXPECT_TRUE(card_now() == written_card()) << resumed.out;
}

// verify names the ranges that differ and those that cannot be read, and changes nothing; an
// image made by image verifies equal.
TEST_F(write_test, verify_names_what_differs_and_what_is_unreadable) {
    make_card(1024);
    std::vector<std::uint8_t> image = card;
    image[10 * 512] ^= 1;
    image[11 * 512 + 511] ^= 1;
    image[500 * 512 + 3] ^= 1;
    make_source(image);
    const harness::program_run r =
        run({"--card", "mmc", "--fault", "bad-crc", "--fault-block", "30-31"},
            "verify src.img\nimage copy.img\nverify copy.img\nexit\n");
    EXPECT_TRUE(has(r.out, "Blocks that differ (3 blocks): 10-11, 500.")) << r.out;
    EXPECT_TRUE(has(r.out, "Blocks unreadable (2 blocks): 30-31.")) << r.out;
    EXPECT_TRUE(has(r.out, "Blocks compared: 1024 of 1024; equal: 1019.")) << r.out;
    // The copy holds zeros where the card cannot be read; the card still cannot give them.
    EXPECT_TRUE(has(r.out, "Blocks compared: 1024 of 1024; equal: 1022.")) << r.out;
    EXPECT_TRUE(card_now() == text_of(card));
}

}  // namespace
