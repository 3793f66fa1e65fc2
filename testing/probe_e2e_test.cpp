// probe end to end: the no-hardware program probes genuine and counterfeit simulated cards, and
// the card's image is the same afterwards; a card pulled in the middle is put back by the next
// probe from the undo file.
#include <gtest/gtest.h>

#include <algorithm>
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

constexpr std::uint32_t CARD_BLOCKS = 16384;  // 8 MiB

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct probe_e2e : ::testing::Test {
    harness::scratch_folder dir;
    std::string card_path = (dir / "card.bin").string();
    std::string card;
    // An undo file of another card, in the folder the probe runs in.
    std::string foreign_path;
    std::string foreign;

    void SetUp() override {
        const std::vector<std::uint8_t> bytes = harness::pattern_bytes(CARD_BLOCKS);
        card.assign(bytes.begin(), bytes.end());
        std::ofstream(card_path, std::ios::binary) << card;
        store::probe_undo other{};
        std::memset(other.cid, 0xA5, sizeof other.cid);
        other.capacity_blocks = CARD_BLOCKS;
        other.blocks.push_back({3, {}});
        foreign_path = (dir / store::probe_undo_path(other.cid).c_str()).string();
        ASSERT_EQ(store::save_probe_undo(foreign_path, other), 0);
        foreign = read_whole_file(foreign_path);
    }

    harness::program_run run(std::vector<std::string> options, const std::string& input) {
        std::vector<std::string> argv{MMCREAD_SIM};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(card_path);
        return harness::run_program(argv, input, dir.path().string());
    }

    // The undo files in the folder besides the other card's.
    std::vector<std::string> undo_files() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& e : fs::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            if (e.path().string() != foreign_path && name.rfind("probe-", 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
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

// The card pulled after the first pass's reads and a few of the read-back: the undo file keeps
// what was written over, and the next probe of the card puts it back before it asks anything.
TEST_F(probe_e2e, card_pulled_in_the_middle_is_put_back_by_the_next_probe) {
    const std::size_t planned = session::probe_plan(CARD_BLOCKS).size();
    const harness::program_run pulled =
        run({"--card", "sdhc", "--writable", "--pull-after", std::to_string(planned + 10)},
            "probe\nyes\nexit\n");
    EXPECT_TRUE(has(pulled.out, "got no answer from the card: it is taken as gone")) << pulled.out;
    EXPECT_TRUE(has(pulled.out, "; not put back: ")) << pulled.out;
    ASSERT_EQ(undo_files().size(), 1u);
    const std::string undo_name = undo_files().front();
    EXPECT_NE(read_whole_file(card_path), card);

    const harness::program_run again = run({"--card", "sdhc", "--writable"}, "probe\nno\nexit\n");
    EXPECT_TRUE(has(again.out, "An earlier probe of this card did not end: its " +
                                   std::to_string(planned) + " blocks are put back from \"" +
                                   undo_name))
        << again.out;
    EXPECT_TRUE(has(again.out, "Type yes to probe it: Nothing written.\n")) << again.out;
    EXPECT_EQ(read_whole_file(card_path), card);
    EXPECT_TRUE(undo_files().empty());
    EXPECT_EQ(read_whole_file(foreign_path), foreign);
}

}  // namespace
