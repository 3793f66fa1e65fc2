// probe end to end: the no-hardware program probes genuine and counterfeit simulated cards, and
// the card's image is the same afterwards; a card pulled in the middle is put back by the next
// probe from the undo file in the state folder, from any folder, after a question, and only where
// the blocks still hold that probe's marks.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "session/probe.h"
#include "store/probe_undo.h"
#include "testing/case_table.h"
#include "testing/pattern.h"
#include "testing/run_program.h"
#include "testing/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using harness::read_whole_file;

constexpr std::uint32_t CARD_BLOCKS = 16384;                          // 8 MiB
const std::size_t PLANNED = session::probe_plan(CARD_BLOCKS).size();  // 255: 128 + 127

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

extern "C" char** environ;

struct probe_e2e : ::testing::Test {
    harness::scratch_folder dir;
    std::string card_path = (dir / "card.bin").string();
    std::string card;
    // The state folder the program is given, never the user's own.
    fs::path state = dir / "state";
    fs::path undo_folder = state / "mmcread";
    std::vector<std::string> environment;
    // An undo file of another card, in the state folder.
    std::string foreign_path;
    std::string foreign;

    void SetUp() override {
        const std::vector<std::uint8_t> bytes = harness::pattern_bytes(CARD_BLOCKS);
        card.assign(bytes.begin(), bytes.end());
        std::ofstream(card_path, std::ios::binary) << card;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("XDG_STATE_HOME=", 0) != 0 && entry.rfind("HOME=", 0) != 0) {
                environment.push_back(entry);
            }
        }
        environment.push_back("XDG_STATE_HOME=" + state.string());
        environment.push_back("HOME=" + dir.path().string());
        fs::create_directories(undo_folder);
        store::probe_undo other{};
        std::memset(other.cid, 0xA5, sizeof other.cid);
        other.capacity_blocks = CARD_BLOCKS;
        other.blocks.push_back({3, {}});
        foreign_path = (undo_folder / store::probe_undo_path(other.cid).c_str()).string();
        ASSERT_EQ(store::save_probe_undo(foreign_path, other), 0);
        foreign = read_whole_file(foreign_path);
    }

    std::vector<std::string> argv(std::vector<std::string> options) const {
        std::vector<std::string> args{MMCREAD_SIM};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(card_path);
        return args;
    }

    harness::program_run run(std::vector<std::string> options, const std::string& input,
                             const fs::path& in = {}) {
        return harness::run_program(argv(std::move(options)), input,
                                    in.empty() ? dir.path().string() : in.string(), &environment);
    }

    // The undo files in the state folder besides the other card's.
    std::vector<std::string> undo_files() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& e : fs::directory_iterator(undo_folder)) {
            const std::string name = e.path().filename().string();
            if (e.path().string() != foreign_path && name.rfind("probe-", 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    }
    std::string undo_path() const { return (undo_folder / undo_files().at(0)).string(); }

    // A probe of the card pulled after the first pass's writes and a few reads back: its marks on
    // the card, its undo file kept.
    void leave_an_unended_probe() {
        const harness::program_run pulled =
            run({"--card", "sdhc", "--writable", "--pull-after", std::to_string(PLANNED + 10)},
                "probe\nyes\nexit\n");
        EXPECT_TRUE(has(pulled.out, "got no answer from the card: it is taken as gone"))
            << pulled.out;
        EXPECT_TRUE(has(pulled.out, "; not put back: ")) << pulled.out;
        ASSERT_EQ(undo_files().size(), 1u);
        ASSERT_NE(read_whole_file(card_path), card);
    }
};

struct probe_case {
    const char* name;
    std::vector<std::string> options;
    const char* answer;
    const char* says;
};

const probe_case probe_cases[] = {
    {"genuine_sdhc",
     {"--card", "sdhc", "--writable"},
     "yes",
     "The card holds what it states: every block probed, up to the last (16383), kept its own "
     "data.\nBlocks written: "},
    {"genuine_mmc_byte_addressed", {"--writable"}, "yes", "The card holds what it states"},
    {"wraps_at_2_mib",
     {"--card", "sdhc", "--writable", "--fake-capacity", "4096"},
     "yes",
     "The card holds 4096 blocks (2097152 bytes, 2.0 MiB), not the 16384 it states: block 4096 "
     "does not keep its own data"},
    {"wraps_at_1_5_mib",
     {"--card", "sdhc", "--writable", "--fake-capacity", "3072"},
     "yes",
     "The card holds 3072 blocks (1572864 bytes, 1.5 MiB), not the 16384 it states"},
    {"wraps_at_5_times_2_to_the_10_in_memory",
     {"--card", "sdhc", "--fake-capacity", "5120"},
     "yes",
     "The card holds 5120 blocks (2621440 bytes, 2.5 MiB), not the 16384 it states"},
    {"wraps_at_the_prime_4099",
     {"--card", "sdhc", "--writable", "--fake-capacity", "4099"},
     "yes",
     "The card holds 4099 blocks (2098688 bytes, 2.0 MiB), not the 16384 it states: block 4099 "
     "does not keep its own data"},
    {"wraps_one_short_of_its_size",
     {"--card", "sdhc", "--writable", "--fake-capacity", "16383"},
     "yes",
     "The card holds 16383 blocks (8388096 bytes, 8.0 MiB), not the 16384 it states"},
    {"drops_past_5000",
     {"--card", "sdhc", "--writable", "--fake-capacity", "5000", "--fake-drops"},
     "yes",
     "The card holds 5000 blocks (2560000 bytes, 2.4 MiB), not the 16384 it states: block 5000 "
     "does not keep its own data"},
    {"write_protected",
     {"--card", "sdhc", "--writable", "--write-protect", "tmp"},
     "yes",
     "The card is write-protected (TMP_WRITE_PROTECT in its CSD): nothing written.\n"},
    {"answered_no",
     {"--card", "sdhc", "--writable", "--fake-capacity", "4096"},
     "no",
     "Type yes to probe it: Nothing written.\n"},
};

class probe_program : public probe_e2e, public ::testing::WithParamInterface<probe_case> {};

TEST_P(probe_program, finds_the_cards_size_and_leaves_its_image_as_it_was) {
    const probe_case& c = GetParam();
    // Without --writable the writes stay in the simulated card's memory: its image is read before
    // and after, in the same session.
    const bool writable =
        std::find(c.options.begin(), c.options.end(), "--writable") != c.options.end();
    const std::string input =
        writable ? std::string("probe\n") + c.answer + "\nexit\n"
                 : std::string("image before\nprobe\n") + c.answer + "\nimage after\nexit\n";
    const harness::program_run r = run(c.options, input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, c.says)) << r.out;
    const bool asked = has(r.out, "Type yes to probe it: ");
    EXPECT_EQ(asked, !has(c.says, "write-protected")) << r.out;
    if (asked && std::string(c.answer) == "yes") {
        EXPECT_TRUE(has(r.out, ", every one put back and read back equal.\nTook ")) << r.out;
    }
    EXPECT_EQ(read_whole_file(card_path), card);
    if (!writable) {
        EXPECT_EQ(read_whole_file((dir / "before").string()), card);
        EXPECT_EQ(read_whole_file((dir / "after").string()), card);
    }
    EXPECT_TRUE(undo_files().empty());
    EXPECT_EQ(read_whole_file(foreign_path), foreign);
}

INSTANTIATE_TEST_SUITE_P(probe, probe_program, ::testing::ValuesIn(probe_cases),
                         harness::case_name());

// The next probe, started from another folder, finds the undo file, names the blocks written
// since (left as they are) and those still marked, and asks before it puts them back: "no"
// writes nothing, "yes" puts back only the marked ones.
TEST_F(probe_e2e, an_unended_probe_is_put_back_only_where_its_marks_are_after_a_question) {
    leave_an_unended_probe();
    if (HasFatalFailure()) {
        return;
    }
    const std::string undo_name = undo_files().front();
    const std::string undo = read_whole_file(undo_path());
    // A new image written over block 0 and the last block meanwhile.
    std::string written = read_whole_file(card_path);
    const std::string fresh(512, 'N');
    written.replace(0, 512, fresh);
    written.replace(written.size() - 512, 512, fresh);
    std::ofstream(card_path, std::ios::binary | std::ios::trunc) << written;
    std::string expected = card;
    expected.replace(0, 512, fresh);
    expected.replace(expected.size() - 512, 512, fresh);

    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    const harness::program_run no =
        run({"--card", "sdhc", "--writable"}, "probe\nno\nexit\n", elsewhere);
    EXPECT_TRUE(has(no.out, "An earlier probe of this card did not end; \"" + undo_path() +
                                "\" keeps " + std::to_string(PLANNED) + " blocks.\n"))
        << no.out;
    EXPECT_TRUE(has(no.out, "Written since, left as they are: 0, 16383.\n")) << no.out;
    EXPECT_TRUE(has(no.out, std::to_string(PLANNED - 2) + " blocks still hold that probe's marks: "
                                                          "1, 2, 3"))
        << no.out;
    EXPECT_TRUE(has(no.out, "Type yes to put them back as they were: Nothing written.\n"))
        << no.out;
    EXPECT_FALSE(has(no.out, "Type yes to probe it")) << no.out;
    EXPECT_EQ(read_whole_file(card_path), written);
    EXPECT_EQ(read_whole_file(undo_path()), undo);

    const harness::program_run yes =
        run({"--card", "sdhc", "--writable"}, "probe\nyes\nno\nexit\n", elsewhere);
    EXPECT_TRUE(has(yes.out, "Type yes to put them back as they were: Put back: " +
                                 std::to_string(PLANNED - 2) +
                                 " blocks, each read back equal.\nThe undo file is removed.\n"))
        << yes.out;
    EXPECT_TRUE(has(yes.out, "Type yes to probe it: Nothing written.\n")) << yes.out;
    EXPECT_EQ(read_whole_file(card_path), expected);
    EXPECT_TRUE(undo_files().empty());
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(read_whole_file(foreign_path), foreign);
}

// An undo file that cannot be taken is left alone, and the blocks still marked are named.
TEST_F(probe_e2e, a_damaged_undo_file_names_the_blocks_still_marked) {
    leave_an_unended_probe();
    if (HasFatalFailure()) {
        return;
    }
    std::string undo = read_whole_file(undo_path());
    undo[600] ^= 0x01;
    std::ofstream(undo_path(), std::ios::binary | std::ios::trunc) << undo;
    const std::string marked = read_whole_file(card_path);
    const harness::program_run r = run({"--card", "sdhc", "--writable"}, "probe\nexit\n");
    EXPECT_TRUE(has(r.out, "\"" + undo_path() +
                               "\" is no whole undo file of a probe: left as it is.\nLooking for "
                               "probe marks in the " +
                               std::to_string(PLANNED) +
                               " blocks a probe of this card writes...\n" +
                               std::to_string(PLANNED) +
                               " blocks still hold a probe's mark, not the data they held before "
                               "it: 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 and " +
                               std::to_string(PLANNED - 10) + " more.\nNothing probed.\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "Type yes")) << r.out;
    EXPECT_EQ(read_whole_file(card_path), marked);
    EXPECT_EQ(read_whole_file(undo_path()), undo);

    // The file given up: a probe takes the marks for data, names them, and leaves them as found.
    fs::remove(undo_path());
    const harness::program_run next = run({"--card", "sdhc", "--writable"}, "probe\nyes\nexit\n");
    EXPECT_TRUE(has(next.out, std::to_string(PLANNED) +
                                  " blocks held an earlier probe's marks before this one, not the "
                                  "data they held before it; left as they were: 0, 1, 2"))
        << next.out;
    EXPECT_TRUE(has(next.out, "every one put back and read back equal.\n")) << next.out;
    EXPECT_EQ(read_whole_file(card_path), marked);
    EXPECT_TRUE(undo_files().empty());
}

// The undo file cannot be saved (a file size limit): before the first write nothing is written;
// later the probe stops and says how many blocks it wrote and put back.
struct unsaved_case {
    const char* name;
    long past_first_save;  // the size limit, in bytes past the first save's file
    const char* says;
};

const unsaved_case unsaved_cases[] = {
    {"before_the_first_write", -100, ": File too large. Nothing written.\nTook "},
    {"in_the_narrowing", 260,
     ": File too large. The probe stopped before it found the card's size.\nBlocks written: 255, "
     "every one put back and read back equal.\n"},
};

class probe_unsaved : public probe_e2e, public ::testing::WithParamInterface<unsaved_case> {};

TEST_P(probe_unsaved, says_what_was_written) {
    const unsaved_case& c = GetParam();
    // The first pass's undo file, of PLANNED blocks.
    store::probe_undo first{};
    first.blocks.resize(PLANNED);
    const std::string sized = (dir / "sized").string();
    ASSERT_EQ(store::save_probe_undo(sized, first), 0);
    const auto limit =
        static_cast<rlim_t>(static_cast<long>(fs::file_size(sized)) + c.past_first_save);
    const harness::started_program p =
        harness::start_program(argv({"--card", "sdhc", "--fake-capacity", "5000", "--fake-drops"}),
                               "probe\nyes\nexit\n", dir.path(), &environment, [limit] {
                                   signal(SIGXFSZ, SIG_IGN);
                                   const rlimit l{limit, limit};
                                   setrlimit(RLIMIT_FSIZE, &l);
                               });
    EXPECT_EQ(p.wait(), 0);
    const std::string out = read_whole_file(p.out_path);
    EXPECT_TRUE(has(out, c.says)) << out;
    EXPECT_EQ(has(out, "Blocks written"), c.past_first_save > 0) << out;
    EXPECT_TRUE(undo_files().empty());
}

INSTANTIATE_TEST_SUITE_P(probe, probe_unsaved, ::testing::ValuesIn(unsaved_cases),
                         harness::case_name());

}  // namespace
