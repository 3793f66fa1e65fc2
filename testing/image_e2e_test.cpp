// The image command end to end: the no-hardware program copies whole simulated cards of every
// kind, with faults, stops and resumes, and the image and its map are checked against the card.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/card_image.h"
#include "sim/card_registers.h"
#include "store/rescue_map.h"
#include "testing/case_table.h"
#include "testing/pattern.h"
#include "testing/run_program.h"
#include "testing/scratch_folder.h"
#include "testing/sim_fixture.h"

namespace {

namespace fs = std::filesystem;
using harness::read_whole_file;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The map as the program's own reader takes it (either format); nothing when it does not.
std::optional<store::rescue_map> read_map_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return std::nullopt;
    }
    store::parsed_map parsed = store::read_map(f);
    std::fclose(f);
    return std::move(parsed.map);
}

// The map of text; a map of nothing when it is not one.
store::rescue_map parsed(const std::string& text) {
    std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    store::parsed_map got = store::read_map(f);
    std::fclose(f);
    if (!got.map) {
        ADD_FAILURE() << got.error << "\n" << text;
        return store::rescue_map(store::card_identity{"", {}, 1, false});
    }
    return std::move(*got.map);
}

// The blocks a map gives as unreadable, in order.
std::vector<std::uint64_t> bad_blocks(const store::rescue_map& map) {
    std::vector<std::uint64_t> blocks;
    for (const store::area& a : map.areas()) {
        if (a.status == store::area_status::bad) {
            for (std::uint64_t b = a.pos / 512; b < (a.pos + a.size) / 512; ++b) {
                blocks.push_back(b);
            }
        }
    }
    return blocks;
}

// The number after text in out, or -1 when text is not there.
long long number_after(const std::string& out, const std::string& text) {
    const std::size_t at = out.find(text);
    if (at == std::string::npos) {
        return -1;
    }
    return std::stoll(out.substr(at + text.size()));
}

// Lines of text.
long long lines_of(const std::string& text) {
    return static_cast<long long>(std::count(text.begin(), text.end(), '\n'));
}

// ddrescuelog accepts the map, and its blocks of each kind are those of the summary in out
// ("Blocks copied: C of N; unreadable: U; not yet tried: T.").
void expect_ddrescuelog_agrees(const std::string& out, const std::string& map_path) {
    const long long copied = number_after(out, "Blocks copied: ");
    const long long unreadable = number_after(out, "; unreadable: ");
    const long long to_try = number_after(out, "; not yet tried: ");
    ASSERT_GE(copied, 0) << out;
    ASSERT_GE(unreadable, 0) << out;
    ASSERT_GE(to_try, 0) << out;
    const harness::program_run status = harness::run_program({DDRESCUELOG, "-t", map_path}, "");
    ASSERT_EQ(status.status, 0) << status.err;
    auto listed = [&](const char* types) {
        const harness::program_run list =
            harness::run_program({DDRESCUELOG, "-b", "512", "-l", types, map_path}, "");
        EXPECT_EQ(list.status, 0) << list.err;
        return lines_of(list.out);
    };
    EXPECT_EQ(listed("+"), copied) << status.out << out;
    EXPECT_EQ(listed("-"), unreadable) << status.out << out;
    EXPECT_EQ(listed("?*/"), to_try) << status.out << out;
}

struct image_copy : ::testing::Test {
    harness::scratch_folder dir;
    std::string card_path = (dir / "card.bin").string();
    std::vector<std::uint8_t> card;

    void make_card(std::uint32_t blocks) {
        card = harness::pattern_bytes(blocks);
        std::ofstream(card_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(card.data()),
                   static_cast<std::streamsize>(card.size()));
    }

    std::vector<std::string> sim_argv(const std::vector<std::string>& options) const {
        std::vector<std::string> argv{MMCREAD_SIM};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(card_path);
        return argv;
    }

    harness::program_run run(const std::vector<std::string>& options, const std::string& input) {
        return harness::run_program(sim_argv(options), input, dir.path().string());
    }

    std::string image() const { return read_whole_file((dir / "img").string()); }
    void ddrescuelog_agrees(const std::string& out) const {
        expect_ddrescuelog_agrees(out, (dir / "img.map").string());
    }
    std::string map() const { return read_whole_file((dir / "img.map").string()); }
    std::string card_text() const { return std::string(card.begin(), card.end()); }

    // Blocks from to end as the simulated card of that capacity serves them.
    std::string served(std::uint64_t from, std::uint64_t capacity) const {
        const mmcsim::card_image served =
            mmcsim::card_image::open_file(card_path, nullptr)->with_capacity(capacity);
        std::string bytes(static_cast<std::size_t>((capacity - from) * 512), '\0');
        served.read(from * 512, reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
        return bytes;
    }
};

// The faults and stops below, on each kind of card: MMC and SD versions 1 and 2 take byte
// addresses, SDHC block numbers, and each kind answers with delays of its own.
struct kind_case {
    const char* name;  // the kind, as --card takes it
};

const kind_case KINDS[] = {{"mmc"}, {"sd1"}, {"sd2"}, {"sdhc"}};

// The copy on one kind of card, which the test's parameter names.
struct on_a_kind : image_copy {
    virtual const char* kind() const = 0;

    std::vector<std::string> on_kind(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> options = {"--card", kind()};
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }

    // The image and the map a copy left when the card was pulled after block 100.
    struct left_behind {
        std::string image, map;
    };
    left_behind copy_pulled_after_100() {
        make_card(1024);
        run(on_kind({"--pull-after", "100"}), "image img\nexit\n");
        return {image(), map()};
    }
};

struct image_on_kind : on_a_kind, ::testing::WithParamInterface<kind_case> {
    const char* kind() const override { return GetParam().name; }
};

INSTANTIATE_TEST_SUITE_P(every_kind, image_on_kind, ::testing::ValuesIn(KINDS),
                         harness::case_name());

// A row of a table on one kind of card, named "<kind>_<row>".
template <typename Row> struct row_on_kind {
    std::string name;
    const char* kind;
    Row row;
};

template <typename Row, std::size_t N>
std::vector<row_on_kind<Row>> on_every_kind(const Row (&rows)[N]) {
    std::vector<row_on_kind<Row>> cases;
    for (const kind_case& k : KINDS) {
        for (const Row& r : rows) {
            cases.push_back({std::string(k.name) + "_" + r.name, k.name, r});
        }
    }
    return cases;
}

// A table's tests on every kind of card: the row and the kind from the parameter.
template <typename Row>
struct rows_on_kind : on_a_kind, ::testing::WithParamInterface<row_on_kind<Row>> {
    const char* kind() const override { return this->GetParam().kind; }
    const Row& row() const { return this->GetParam().row; }
};

// Each kind of card copied whole.
TEST_P(image_on_kind, copied_whole) {
    make_card(2048);
    const harness::program_run r = run(on_kind(), "image img\nexit\n");
    EXPECT_EQ(r.status, 0);
    // Nothing from the card model either: no setup-time violation on the fast exchange.
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has(r.out, "blocks of 512 bytes")) << r.out;
    EXPECT_TRUE(has(r.out, "Image \"img\" complete.")) << r.out;
    EXPECT_TRUE(has(r.out, "Unreadable blocks: none."));
    EXPECT_TRUE(image() == card_text()) << "the image differs from the card";
    EXPECT_EQ(parsed(map()).phase, store::rescue_phase::finished);
    EXPECT_EQ(parsed(map()).current_block, 2048u);
    EXPECT_TRUE(has(r.out, "Blocks copied: 2048 of 2048; unreadable: 0; not yet tried: 0.\n"))
        << r.out;
    ddrescuelog_agrees(r.out);
    // To a file, one progress line per whole percent.
    EXPECT_TRUE(has(r.out, " 50% 1024/2048 blocks"));
    EXPECT_TRUE(has(r.out, "100% 2048/2048 blocks"));
}

struct checksum_case {
    const char* name;
    const char* kind;
    std::vector<std::string> faults;
    bool mended;
};

const checksum_case checksum_cases[] = {
    {"mmc_flipped_once", "mmc", {"--flip-block", "100", "--flip-reads", "1"}, true},
    {"sd1_flipped_three_times", "sd1", {"--flip-block", "100", "--flip-reads", "3"}, true},
    {"sd2_flipped_four_times", "sd2", {"--flip-block", "100", "--flip-reads", "4"}, false},
    {"sdhc_flipped_every_time", "sdhc", {"--flip-block", "100"}, false},
    {"sdhc_zero_crc_when_off", "sdhc", {"--zero-crc-when-off"}, true},
};

struct checksummed_copy : image_copy, ::testing::WithParamInterface<checksum_case> {};

// A block sent with a flipped bit but the true data's CRC16 is caught and read again; 4 tries in
// all, the first in the multiple-block run. Checking on, a card that sends zero CRCs while
// checking is off copies clean.
TEST_P(checksummed_copy, checksums_catch_what_the_data_hides_and_retries_mend_it) {
    const checksum_case& c = GetParam();
    make_card(1024);
    std::vector<std::string> options = {"--card", c.kind};
    options.insert(options.end(), c.faults.begin(), c.faults.end());
    const harness::program_run r = run(options, "image img\nexit\n");
    std::string expected = card_text();
    if (c.mended) {
        EXPECT_TRUE(has(r.out, "Unreadable blocks: none.")) << r.out;
    } else {
        expected.replace(100 * 512, 512, std::string(512, '\0'));
        EXPECT_TRUE(has(r.out, "Block 100 unreadable after 4 tries (CRC16 mismatch: card sent 0x"))
            << r.out;
        EXPECT_EQ(bad_blocks(parsed(map())), (std::vector<std::uint64_t>{100}));
    }
    EXPECT_TRUE(image() == expected);
}

INSTANTIATE_TEST_SUITE_P(image_copy, checksummed_copy, ::testing::ValuesIn(checksum_cases),
                         harness::case_name());

struct bad_block_row {
    const char* name;
    const char* fault;
    const char* reason;  // how the reason begins
};

const std::string CRC_RANGE_REASON =
    "CRC16 mismatch: the CRC16 the card sent is not that of the data";

const bad_block_row bad_block_rows[] = {
    {"bad_crc", "bad-crc", "CRC16 mismatch: card sent 0x"},
    {"error_token", "error-token", "error token 0x08 (out of range)"},
    {"no_token", "no-token", "no data token within 2048 bytes and 100 ms"},
    {"r1_error", "r1-error", "READ_SINGLE_BLOCK (CMD17) answered 0x20 (address error)"},
};

using bad_blocks_on_kind = rows_on_kind<bad_block_row>;

// Each way a block can fail every try: the blocks written as zeros, listed in the map and the
// summary, each named with its reason, in the words dump gives for the same fault, and every other
// block intact.
TEST_P(bad_blocks_on_kind, are_zeros_listed_and_the_rest_intact) {
    const bad_block_row& c = row();
    make_card(1024);
    std::string expected = card_text();
    expected.replace(300 * 512, 3 * 512, std::string(3 * 512, '\0'));
    const harness::program_run r = run(on_kind({"--fault", c.fault, "--fault-block", "300-302"}),
                                       "dump 301\nimage img\nexit\n");
    EXPECT_TRUE(image() == expected);
    EXPECT_EQ(bad_blocks(parsed(map())), (std::vector<std::uint64_t>{300, 301, 302}));
    EXPECT_EQ(parsed(map()).phase, store::rescue_phase::finished);
    const std::string dumped = "Block 301 not read: ";
    const std::size_t at = r.out.find(dumped);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string reason =
        r.out.substr(at + dumped.size(), r.out.find(".\n", at) - at - dumped.size());
    EXPECT_EQ(reason.substr(0, std::strlen(c.reason)), c.reason);
    // One line for the three, with the reason of the first (checksums differ block by block, so a
    // CRC16 mismatch is named without them).
    const std::string told = std::string(c.fault) == "bad-crc" ? CRC_RANGE_REASON : reason;
    EXPECT_TRUE(has(r.out, "\nBlocks 300 to 302 (3) unreadable after 4 tries (" + told + ").\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "Block 301 unreadable")) << r.out;
    EXPECT_TRUE(has(r.out, "Unreadable blocks (3, written as zeros): 300 to 302.\n")) << r.out;
    EXPECT_FALSE(has(r.out, "the card is taken as gone")) << r.out;
    ddrescuelog_agrees(r.out);
}

INSTANTIATE_TEST_SUITE_P(every_kind, bad_blocks_on_kind,
                         ::testing::ValuesIn(on_every_kind(bad_block_rows)), harness::case_name());

// The summary names the unreadable blocks as the map's areas, every one in the map.
TEST_F(image_copy, the_summary_names_unreadable_areas) {
    make_card(1024);
    const harness::program_run r =
        run({"--fault", "bad-crc", "--fault-block", "300-306", "--flip-block", "500-506"},
            "image img\nexit\n");
    std::vector<std::uint64_t> bad;
    std::string expected = card_text();
    for (std::uint64_t from : {300, 500}) {
        for (std::uint64_t b = from; b < from + 7; ++b) {
            bad.push_back(b);
            expected.replace(b * 512, 512, std::string(512, '\0'));
        }
    }
    EXPECT_TRUE(has(r.out, "Unreadable blocks (14, written as zeros): 300 to 306, 500 to 506.\n"))
        << r.out;
    EXPECT_EQ(bad_blocks(parsed(map())), bad);
    EXPECT_EQ(parsed(map()).phase, store::rescue_phase::finished);
    EXPECT_TRUE(image() == expected)
        << "the image differs from the card with its bad blocks zeroed";
}

// Pulled out: the card stops answering, and after eight reads in a row without an answer the copy
// stops; put back, the copy goes on and ends identical to one that never stopped, the blocks lost
// at the pull read again. ddrescuelog reads the maps of both runs as the summaries give them.
TEST_P(image_on_kind, a_pulled_card_stops_and_the_copy_resumes_identical) {
    make_card(1024);
    run(on_kind(), "image whole\nexit\n");
    const std::string whole = read_whole_file((dir / "whole").string());
    ASSERT_EQ(whole.size(), card.size());

    const harness::program_run pulled =
        run(on_kind({"--pull-after", "400"}), "image img\nget\nexit\n");
    const store::rescue_map stopped = parsed(map());
    EXPECT_NE(stopped.phase, store::rescue_phase::finished);
    const std::vector<std::uint64_t> lost = bad_blocks(stopped);
    EXPECT_TRUE(has(pulled.out, "8 reads in a row got no answer from the card, the last of block "))
        << pulled.out;
    EXPECT_TRUE(has(pulled.out, ": the card is taken as gone and the copy stopped. To go on where "
                                "it stopped: image img\n"))
        << pulled.out;
    EXPECT_TRUE(has(pulled.out, "Dobio: ")) << pulled.out;
    ddrescuelog_agrees(pulled.out);
    // Whatever the map says is copied is the card's.
    for (const store::area& a : stopped.areas()) {
        if (a.status == store::area_status::copied) {
            EXPECT_TRUE(image().substr(a.pos, a.size) == card_text().substr(a.pos, a.size));
        }
    }

    const harness::program_run resumed = run(on_kind(), "image img\nexit\n");
    EXPECT_TRUE(has(resumed.out, "Going on from \"img.map\": block " +
                                     std::to_string(stopped.current_block) + ", " +
                                     std::to_string(lost.size()) + " unreadable so far."))
        << resumed.out;
    EXPECT_TRUE(has(resumed.out, "Unreadable blocks: none.")) << resumed.out;
    EXPECT_TRUE(image() == whole) << "the resumed copy differs from the uninterrupted one";
    EXPECT_EQ(parsed(map()).phase, store::rescue_phase::finished);
    EXPECT_TRUE(bad_blocks(parsed(map())).empty());
    ddrescuelog_agrees(resumed.out);

    // Finished without unreadable blocks: the next run only reports, and reads nothing.
    const harness::program_run again = run(on_kind(), "image img\nexit\n");
    EXPECT_TRUE(has(again.out, "\"img\" is a finished image of this card, 1024 blocks; "
                               "\"img.map\" says so.\nUnreadable blocks: none.\n"))
        << again.out;
    EXPECT_FALSE(has(again.out, "Blocks read in this run")) << again.out;
    EXPECT_TRUE(image() == whole);
}

// A map of another card: another kind (its own CID), or this kind with another capacity.
struct other_card_row {
    const char* name;
    std::vector<std::string> (*options)(const char* kind);
    const char* this_card;
};

const other_card_row other_card_rows[] = {
    {"another_kind",
     [](const char* kind) {
         return std::vector<std::string>{"--card", kind == std::string("mmc") ? "sd1" : "mmc"};
     },
     ", 1024 blocks."},
    {"another_capacity",
     [](const char* kind) {
         return std::vector<std::string>{"--card", kind, "--blocks", "2048"};
     },
     ", 2048 blocks."},
};

using other_card_on_kind = rows_on_kind<other_card_row>;

TEST_P(other_card_on_kind, nothing_is_touched_that_is_not_this_copy_s) {
    const other_card_row& other = row();
    const left_behind before = copy_pulled_after_100();
    ASSERT_NE(parsed(before.map).phase, store::rescue_phase::finished);

    const harness::program_run r = run(other.options(kind()), "image img\nexit\n");
    EXPECT_TRUE(has(r.out, "\"img.map\" is the map of another card: CID ")) << r.out;
    EXPECT_TRUE(has(r.out, ", 1024 blocks. This card: CID ")) << r.out;
    EXPECT_TRUE(has(r.out, std::string(other.this_card) + " Nothing touched.")) << r.out;
    EXPECT_TRUE(image() == before.image) << r.out;
    EXPECT_EQ(map(), before.map) << r.out;
}

INSTANTIATE_TEST_SUITE_P(every_kind, other_card_on_kind,
                         ::testing::ValuesIn(on_every_kind(other_card_rows)), harness::case_name());

TEST_P(image_on_kind, nothing_is_touched_by_a_map_that_is_not_one_or_by_none) {
    const left_behind before = copy_pulled_after_100();
    ASSERT_NE(parsed(before.map).phase, store::rescue_phase::finished);

    // A map that is not one.
    std::ofstream((dir / "img.map").string()) << before.map.substr(0, before.map.size() / 2);
    const harness::program_run torn = run(on_kind(), "image img\nexit\n");
    EXPECT_TRUE(has(torn.out, "Map file \"img.map\" cannot be used (line ")) << torn.out;
    EXPECT_TRUE(image() == before.image);

    // A file without a map.
    fs::remove(dir / "img.map");
    const harness::program_run no_map = run(on_kind(), "image img\nexit\n");
    EXPECT_TRUE(has(no_map.out, "\"img\" is there and has no map \"img.map\": it is not "
                                "overwritten."))
        << no_map.out;
    EXPECT_TRUE(image() == before.image);
    EXPECT_FALSE(fs::exists(dir / "img.map"));
}

// The program started with its own standard streams and a last step of its own before exec.
using spawned = harness::started_program;

spawned spawn(const std::vector<std::string>& argv, const std::string& input, const fs::path& dir,
              const std::function<void()>& before_exec) {
    return harness::start_program(argv, input, dir, nullptr, before_exec);
}

// The commands of a trace (--trace-commands), one a line: "CMD59 CRC_ON_OFF arg 0x00000001 ...".
std::vector<std::string> traced_commands(const std::string& trace) {
    std::vector<std::string> commands;
    for (std::size_t at = 0; at < trace.size(); at = trace.find('\n', at) + 1) {
        if (trace.compare(at, 3, "CMD") == 0) {
            commands.push_back(trace.substr(at, trace.find('\n', at) - at));
        }
        if (trace.find('\n', at) == std::string::npos) {
            break;
        }
    }
    return commands;
}

struct checking_row {
    const char* name;
    std::vector<std::string> faults;
    rlim_t file_limit;
};

// The file size limit of a copy that stops at a failed write.
constexpr rlim_t CHECKING_STOP_LIMIT = 200 * 512;

const checking_row checking_rows[] = {
    {"whole", {}, RLIM_INFINITY},
    {"a_bad_block", {"--fault", "no-token", "--fault-block", "100"}, RLIM_INFINITY},
    {"a_failed_write", {}, CHECKING_STOP_LIMIT},
};

using checking_on_kind = rows_on_kind<checking_row>;

// CRC checking is on for every block read and off again at the end of the command, whether the
// copy finished, gave up blocks or stopped at a failed write.
TEST_P(checking_on_kind, checksums_are_on_for_every_read_and_off_at_the_end) {
    const checking_row& c = row();
    make_card(512);
    std::vector<std::string> options = on_kind({"--trace", "trace.txt", "--trace-commands"});
    options.insert(options.end(), c.faults.begin(), c.faults.end());
    const rlim_t file_limit = c.file_limit;
    spawned p = spawn(sim_argv(options), "image img\nexit\n", dir.path(), [file_limit] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{file_limit, file_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(p.wait(), 0);
    const std::vector<std::string> commands =
        traced_commands(read_whole_file((dir / "trace.txt").string()));
    bool checking = false, read_unchecked = false;
    int reads = 0;
    for (const std::string& command : commands) {
        if (command.rfind("CMD59 CRC_ON_OFF arg 0x00000001 -> R1 0x00", 0) == 0) {
            checking = true;
        } else if (command.rfind("CMD59 CRC_ON_OFF arg 0x00000000 -> R1 0x00", 0) == 0) {
            checking = false;
        } else if (command.rfind("CMD17 ", 0) == 0 || command.rfind("CMD18 ", 0) == 0) {
            ++reads;
            read_unchecked = read_unchecked || !checking;
        }
    }
    EXPECT_GT(reads, 0);
    EXPECT_FALSE(read_unchecked) << "a block read with checking off";
    EXPECT_FALSE(checking) << "checking left on";
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().rfind("CMD59 CRC_ON_OFF arg 0x00000000", 0), 0u)
        << "the last command is " << commands.back();
}

INSTANTIATE_TEST_SUITE_P(every_kind, checking_on_kind,
                         ::testing::ValuesIn(on_every_kind(checking_rows)), harness::case_name());

// On a terminal the progress is one line rewritten in place, at most four times a second, and the
// summary starts on a line of its own.
TEST_F(image_copy, progress_on_a_terminal_is_one_line_rewritten_in_place) {
    make_card(64);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    const auto start = std::chrono::steady_clock::now();
    spawned p = spawn(sim_argv({"--card", "sd2", "--blocks", "16384"}), "image img\nexit\n",
                      dir.path(), [&terminal] {
                          const int slave = open(terminal.c_str(), O_RDWR);
                          termios raw{};
                          // Raw: line ends reach the test as the program wrote them.
                          if (slave < 0 || tcgetattr(slave, &raw) != 0) {
                              _exit(127);
                          }
                          cfmakeraw(&raw);
                          if (tcsetattr(slave, TCSANOW, &raw) != 0 || dup2(slave, 1) < 0) {
                              _exit(127);
                          }
                      });
    // Read while it runs, or the program blocks on a full terminal; EIO once it is gone.
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(p.wait(), 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(master);

    const std::size_t first = out.find('\r');
    const std::size_t last = out.rfind('\r');
    ASSERT_NE(first, std::string::npos) << out;
    std::size_t rewrites = 0;
    for (std::size_t at = first; at != std::string::npos; at = out.find('\r', at + 1)) {
        ++rewrites;
        EXPECT_EQ(out.substr(at + 4, 1), "%") << out.substr(at, 80);
    }
    // No line feed among the rewrites: one line on the screen.
    EXPECT_EQ(out.find('\n', first), out.find('\n', last)) << out;
    EXPECT_TRUE(has(out.substr(last), "\r100% 16384/16384 blocks, ")) << out.substr(last);
    EXPECT_TRUE(has(out.substr(last), "unreadable    \nImage \"img\" complete."))
        << out.substr(last);
    EXPECT_LE(static_cast<double>(rewrites), seconds * 4 + 2) << out;
    EXPECT_TRUE(image() == served(0, 16384));
}

// The file size limit stands in for a full disk: writes past it fail with EFBIG, as they fail
// with ENOSPC on a full one, and the map written beside the image must still match what is there.
TEST_P(image_on_kind, a_failed_write_stops_with_the_reason_and_a_map_that_matches) {
    make_card(1024);
    constexpr rlim_t LIMIT = 300 * 512 + 100;
    spawned p = spawn(sim_argv(on_kind()), "image img\nget\nexit\n", dir.path(), [] {
        // Ignored, the signal is inherited as ignored, and the write fails instead.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{LIMIT, LIMIT};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(p.wait(), 0);
    const std::string out = read_whole_file(p.out_path);
    EXPECT_TRUE(has(out, "Cannot write image file \"img\": File too large")) << out;
    EXPECT_TRUE(has(out, "Stopped at block 300")) << out;
    EXPECT_TRUE(has(out, "Dobio: ")) << "the console did not go on:\n" << out;
    EXPECT_EQ(parsed(map()).phase, store::rescue_phase::copying);
    EXPECT_EQ(parsed(map()).current_block, 300u);
    EXPECT_TRUE(bad_blocks(parsed(map())).empty());
    EXPECT_TRUE(image().substr(0, 300 * 512) == card_text().substr(0, 300 * 512));

    const harness::program_run resumed = run(on_kind(), "image img\nexit\n");
    EXPECT_TRUE(has(resumed.out, "Going on from \"img.map\": block 300")) << resumed.out;
    EXPECT_TRUE(image() == card_text()) << resumed.out;
}

// Ctrl-C stops the copy after the current block; the console goes on with the next command.
TEST_P(image_on_kind, an_interrupted_copy_resumes_and_the_console_goes_on) {
    make_card(64);
    const std::vector<std::string> options = on_kind({"--blocks", "32768"});
    harness::held_output output;
    ASSERT_TRUE(output.ok());
    spawned p = spawn(sim_argv(options), "image img\nget\nexit\n", dir.path(),
                      [&output] { output.use_as_output(); });
    // Sent once the copy is under way (the image grows block by block, unbuffered) and before it
    // ends, which its progress, held untaken, keeps it from.
    EXPECT_TRUE(harness::wait_for_size(dir / "img", 2000 * 512)) << "the copy did not get going";
    kill(p.pid, SIGINT);
    EXPECT_TRUE(output.take_all(p.out_path, std::chrono::seconds(120)));
    EXPECT_EQ(p.wait(), 0);
    const std::string out = read_whole_file(p.out_path);
    EXPECT_TRUE(has(out, "Interrupted before block ")) << out;
    EXPECT_TRUE(has(out, "To go on where it stopped: image img\n")) << out;
    EXPECT_TRUE(has(out, "Dobio: ")) << "the console did not go on:\n" << out;
    EXPECT_EQ(parsed(map()).phase, store::rescue_phase::copying);
    const std::uint64_t next = parsed(map()).current_block;
    EXPECT_GT(next, 0u);
    EXPECT_LT(next, 32768u);
    EXPECT_TRUE(image().substr(0, next * 512) == served(0, 32768).substr(0, next * 512));

    const std::size_t summary = out.find("Blocks copied: ");
    ASSERT_NE(summary, std::string::npos) << out;
    ddrescuelog_agrees(out.substr(summary));
    const harness::program_run resumed = run(options, "image img\nexit\n");
    EXPECT_TRUE(has(resumed.out, "Going on from \"img.map\": block " + std::to_string(next)))
        << resumed.out;
    EXPECT_TRUE(image() == served(0, 32768)) << resumed.out;
    ddrescuelog_agrees(resumed.out);
}

// SIGSTOP, and the process seen stopped in its /proc entry.
void stop_until_stopped(pid_t pid) {
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 10000; ++i) {
        const std::string text = read_whole_file(stat);
        const std::size_t after_name = text.rfind(')');
        if (after_name != std::string::npos && after_name + 2 < text.size() &&
            text[after_name + 2] == 'T') {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "process " << pid << " did not stop";
}

struct stop_row {
    const char* name;
    std::vector<int> signals;          // sent together
    std::vector<std::string> options;  // besides the card's
    const char* waveform;              // the VCD file the options name, or nullptr
    const char* trace;                 // the trace file (--trace-commands), or nullptr
};

const stop_row stop_rows[] = {
    {"sigterm", {SIGTERM}, {}, nullptr, nullptr},
    {"sighup", {SIGHUP}, {}, nullptr, nullptr},
    // Requests that come together, as from timeout (the program and its process group) or from a
    // terminal closing: the first taken is the request, the rest are more of the same.
    {"sighup_and_sigterm_at_once", {SIGHUP, SIGTERM}, {}, nullptr, nullptr},
    {"every_stop_signal_at_once", {SIGTERM, SIGINT, SIGHUP}, {}, nullptr, nullptr},
    {"sigterm_writing_a_waveform", {SIGTERM}, {"--vcd", "wire.vcd"}, "wire.vcd", nullptr},
    {"sighup_writing_a_trace",
     {SIGHUP},
     {"--trace", "trace.txt", "--trace-commands"},
     nullptr,
     "trace.txt"},
};

struct stopped_copy : image_copy, ::testing::WithParamInterface<stop_row> {};

// SIGTERM or SIGHUP during image stops the copy as Ctrl-C does and ends the console after it, with
// the next commands already read from the pipe: the map is saved, every line the program said is
// in its output, and the program ends by the signal; more requests right after change nothing.
TEST_P(stopped_copy, saves_the_map_ends_the_console_and_loses_no_output) {
    const stop_row& c = GetParam();
    make_card(64);
    const std::vector<std::string> card_options = {"--blocks", "32768"};
    std::vector<std::string> options = card_options;
    options.insert(options.end(), c.options.begin(), c.options.end());
    harness::held_output output;
    ASSERT_TRUE(output.ok());
    spawned p = spawn(sim_argv(options), "image a\nimage b\nexit\n", dir.path(),
                      [&output] { output.use_as_output(); });
    // The copy's progress, held untaken, keeps it from ending before the signal.
    EXPECT_TRUE(harness::wait_for_size(dir / "a", 100 * 512)) << "the copy did not get going";
    // Sent while the program is stopped, they wait together and come one right after the other,
    // in an order of the system's: the program ends by the one it took first.
    stop_until_stopped(p.pid);
    for (const int signal : c.signals) {
        kill(p.pid, signal);
    }
    kill(p.pid, SIGCONT);
    EXPECT_TRUE(output.take_all(p.out_path, std::chrono::seconds(120)));
    const int status = p.wait(std::chrono::seconds(60));
    EXPECT_TRUE(std::any_of(c.signals.begin(), c.signals.end(),
                            [status](int signal) { return status == 128 + signal; }))
        << "ended with " << status;

    const std::string out = read_whole_file(p.out_path);
    EXPECT_EQ(read_whole_file(p.err_path), "");
    EXPECT_EQ(out.rfind("Hello!\nCard: MMC, 32768 blocks of 512 bytes", 0), 0u) << out;
    const long long named = number_after(out, "Interrupted before block ");
    EXPECT_GT(named, 0) << out;
    EXPECT_TRUE(has(out, "To go on where it stopped: image a\n")) << out;
    const std::size_t summary = out.find("Blocks copied: ");
    ASSERT_NE(summary, std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - std::min<std::size_t>(out.size(), 25)),
              "Unreadable blocks: none.\n")
        << out;
    expect_ddrescuelog_agrees(out.substr(summary), (dir / "a.map").string());
    EXPECT_EQ(out.find("Card: ", 1), out.rfind("Card: ")) << "image b ran:\n" << out;
    EXPECT_FALSE(fs::exists(dir / "b"));

    if (c.waveform != nullptr) {
        // Completed: its last line is the time mark of the session's end.
        const std::string vcd = read_whole_file((dir / c.waveform).string());
        const std::size_t last = vcd.rfind('\n', vcd.size() - 2);
        ASSERT_NE(last, std::string::npos);
        EXPECT_EQ(vcd[last + 1], '#') << vcd.substr(last);
    }
    if (c.trace != nullptr) {
        // The command ran to its end: checking is turned off again.
        const std::vector<std::string> commands =
            traced_commands(read_whole_file((dir / c.trace).string()));
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.back().rfind("CMD59 CRC_ON_OFF arg 0x00000000", 0), 0u)
            << commands.back();
    }

    EXPECT_EQ(parsed(read_whole_file((dir / "a.map").string())).phase,
              store::rescue_phase::copying);
    const harness::program_run resumed = run(card_options, "image a\nexit\n");
    EXPECT_EQ(number_after(resumed.out, "Going on from \"a.map\": block "), named) << resumed.out;
    EXPECT_TRUE(read_whole_file((dir / "a").string()) == served(0, 32768)) << resumed.out;
}

INSTANTIATE_TEST_SUITE_P(image, stopped_copy, ::testing::ValuesIn(stop_rows), harness::case_name());

// An SDHC card just over 4 GiB, its copy resumed from a map just below: the blocks past the 4 GiB
// offset land at their own offsets, and the part below stays a hole in the file.
TEST_F(image_copy, a_copy_goes_on_past_4_gib) {
    make_card(64);
    constexpr std::uint64_t FOUR_GIB_BLOCKS = std::uint64_t{1} << 23;
    constexpr std::uint64_t CAPACITY = FOUR_GIB_BLOCKS + 1024;  // SDHC counts units of 1024
    constexpr std::uint64_t FROM = FOUR_GIB_BLOCKS - 64;
    const std::vector<std::string> options = {"--card", "sdhc", "--blocks",
                                              std::to_string(CAPACITY)};
    std::ofstream((dir / "img").string()).close();
    fs::resize_file(dir / "img", FROM * 512);
    char cid[33];
    const mmcsim::card_register reg = mmcsim::make_cid(mmcsim::card_kind::sdhc, 3);
    for (int i = 0; i < 16; ++i) {
        std::snprintf(cid + 2 * i, 3, "%02X", reg[static_cast<std::size_t>(i)]);
    }
    std::ofstream((dir / "img.map").string())
        << "mmcread-image-map 1\ncid " << cid << "\ncapacity " << CAPACITY << "\nphase copy\nnext "
        << FROM << "\nunreadable 0\nend\n";

    const harness::program_run r = run(options, "image img\nexit\n");
    EXPECT_TRUE(has(r.out, "Image \"img\" complete.")) << r.out;
    EXPECT_EQ(fs::file_size(dir / "img"), CAPACITY * 512);
    std::ifstream in((dir / "img").string(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(FROM * 512));
    std::string tail(static_cast<std::size_t>((CAPACITY - FROM) * 512), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    EXPECT_TRUE(tail == served(FROM, CAPACITY));
    EXPECT_EQ(parsed(map()).phase, store::rescue_phase::finished);
}

// A bad area of 21 blocks that all answer (error tokens, bad CRCs) inside a good card: passed in
// one run, every other block copied, the 21 listed, the card never taken as gone.
struct bad_area_row {
    const char* name;
    std::vector<std::string> faults;
};

const bad_area_row bad_area_rows[] = {
    {"error_tokens", {"--fault", "error-token", "--fault-block", "300-320"}},
    {"bad_crcs", {"--flip-block", "300-320"}},
};

using bad_area_on_kind = rows_on_kind<bad_area_row>;

TEST_P(bad_area_on_kind, is_passed_in_one_run) {
    make_card(1024);
    const harness::program_run r = run(on_kind(row().faults), "image img\nexit\n");
    EXPECT_TRUE(has(r.out, "Image \"img\" complete.")) << r.out;
    EXPECT_FALSE(has(r.out, "the card is taken as gone")) << r.out;
    std::string expected = card_text();
    expected.replace(300 * 512, 21 * 512, std::string(21 * 512, '\0'));
    EXPECT_TRUE(image() == expected);
    std::vector<std::uint64_t> area;
    for (std::uint64_t b = 300; b <= 320; ++b) {
        area.push_back(b);
    }
    EXPECT_EQ(bad_blocks(parsed(map())), area);
    EXPECT_TRUE(has(r.out, "Blocks copied: 1003 of 1024; unreadable: 21; not yet tried: 0.\n"))
        << r.out;
    ddrescuelog_agrees(r.out);
}

INSTANTIATE_TEST_SUITE_P(every_kind, bad_area_on_kind,
                         ::testing::ValuesIn(on_every_kind(bad_area_rows)), harness::case_name());

// No cap: more than 4,096 unreadable blocks are all kept, in the map and as zeros in the image.
TEST_F(image_copy, more_than_4096_unreadable_blocks_are_kept) {
    make_card(6000);
    const harness::program_run r =
        run({"--fault", "bad-crc", "--fault-block", "1000-5199"}, "image img\nexit\n");
    EXPECT_TRUE(has(r.out, "Image \"img\" complete.")) << r.out.substr(r.out.size() - 2000);
    EXPECT_TRUE(has(r.out, "Unreadable blocks (4200, written as zeros): 1000 to 5199.\n"))
        << r.out.substr(r.out.size() - 2000);
    // Told once, as one range, however many blocks it holds.
    EXPECT_TRUE(has(r.out, "\nBlocks 1000 to 5199 (4200) unreadable after 4 tries (" +
                               CRC_RANGE_REASON + ").\n"))
        << r.out.substr(r.out.size() - 2000);
    EXPECT_FALSE(has(r.out, "Block 1001 unreadable")) << r.out.substr(r.out.size() - 2000);
    // Piped, the last progress line says what the summary says.
    const std::size_t end = r.out.find("Image \"img\" complete.");
    ASSERT_NE(end, std::string::npos);
    const std::size_t last = r.out.rfind('\n', end - 2) + 1;
    EXPECT_EQ(r.out.substr(last, end - last).substr(0, 33), "100% 6000/6000 blocks, finished, ")
        << r.out.substr(last, end - last);
    EXPECT_TRUE(has(r.out.substr(last, end - last), ", 4200 unreadable\n"))
        << r.out.substr(last, end - last);
    EXPECT_EQ(parsed(map()).blocks_with(store::area_status::bad), 4200u);
    std::string expected = card_text();
    expected.replace(1000 * 512, 4200 * 512, std::string(4200 * 512, '\0'));
    EXPECT_TRUE(image() == expected);
    ddrescuelog_agrees(r.out);
}

// A finished image whose block reads on a later try is mended by running image again: its
// unreadable blocks get one more round of tries. The flipped block fails its first 5 reads: 4 in
// the first run, then one more before it reads.
TEST_F(image_copy, a_finished_image_is_mended_by_running_again) {
    make_card(1024);
    const harness::program_run r =
        run({"--flip-block", "100", "--flip-reads", "5"}, "image img\nimage img\nexit\n");
    const std::size_t second = r.out.find("\"img\" is a finished image of this card");
    ASSERT_NE(second, std::string::npos) << r.out;
    EXPECT_TRUE(has(r.out.substr(0, second), "Unreadable blocks (1, written as zeros): 100.\n"))
        << r.out;
    const std::string again = r.out.substr(second);
    EXPECT_TRUE(has(again, "Trying its 1 unreadable block once more.\n")) << again;
    EXPECT_TRUE(has(again, "Blocks recovered in this run (1 of the 1 unreadable): 100.\n"))
        << again;
    EXPECT_TRUE(has(again, "Unreadable blocks: none.\n")) << again;
    EXPECT_TRUE(image() == card_text());
    EXPECT_TRUE(bad_blocks(parsed(map())).empty());
    ddrescuelog_agrees(again);

    // Once more with nothing unreadable: said so, nothing read.
    const harness::program_run third = run({}, "image img\nexit\n");
    EXPECT_TRUE(has(third.out, "says so.\nUnreadable blocks: none.\n")) << third.out;
    EXPECT_FALSE(has(third.out, "Blocks read in this run")) << third.out;
}

// More unreadable areas than the summary names: the first ten and a count of the blocks left.
// The earlier format of the map lists its unreadable blocks: twelve apart, tried again and still
// unreadable.
TEST_F(image_copy, the_summary_names_ten_unreadable_areas_and_counts_the_rest) {
    make_card(1024);
    const harness::program_run info = run({}, "info\nexit\n");
    const std::size_t at = info.out.find("CID: ");
    ASSERT_NE(at, std::string::npos) << info.out;
    std::string partial = card_text();
    std::string listed;
    for (int block = 300; block < 324; block += 2) {
        partial.replace(static_cast<std::size_t>(block) * 512, 512, std::string(512, '\0'));
        listed += std::to_string(block) + "\n";
    }
    std::ofstream((dir / "img").string(), std::ios::binary) << partial;
    std::ofstream((dir / "img.map").string())
        << "mmcread-image-map 1\ncid " << info.out.substr(at + 5, 32)
        << "\ncapacity 1024\nphase copy\nnext 1024\nunreadable 12\n"
        << listed << "end\n";
    const harness::program_run r =
        run({"--fault", "no-token", "--fault-block", "300-323"}, "image img\nexit\n");
    EXPECT_TRUE(has(r.out,
                    "Unreadable blocks (12, written as zeros): 300, 302, 304, 306, 308, 310, "
                    "312, 314, 316, 318 and 2 more (all in the map).\n"))
        << r.out;
    EXPECT_TRUE(image() == partial);
}

// A map of the earlier format, with an unreadable block listed, resumes: the copy goes on at its
// next block, and the listed block is tried once more.
TEST_F(image_copy, a_map_of_the_earlier_format_resumes) {
    make_card(1024);
    const harness::program_run info = run({}, "info\nexit\n");
    const std::size_t at = info.out.find("CID: ");
    ASSERT_NE(at, std::string::npos) << info.out;
    std::string partial = card_text().substr(0, 200 * 512);
    partial.replace(50 * 512, 512, std::string(512, '\0'));
    std::ofstream((dir / "img").string(), std::ios::binary) << partial;
    std::ofstream((dir / "img.map").string())
        << "# Map of an image made by mmcread's image command; see mmcread(1).\n"
           "mmcread-image-map 1\ncid "
        << info.out.substr(at + 5, 32)
        << "\ncapacity 1024\nphase copy\nnext 200\nunreadable 1\n50\nend\n";
    const harness::program_run r = run({}, "image img\nexit\n");
    EXPECT_TRUE(has(r.out, "Going on from \"img.map\": block 200, 1 unreadable so far.\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "Blocks recovered in this run (1 of the 1 unreadable): 50.\n")) << r.out;
    EXPECT_TRUE(image() == card_text());
    ddrescuelog_agrees(r.out);
}

// Faults found from outside: each of these once went wrong.

// A file size limit that lands on an unreadable block: the zeros never reach the image, so the map
// must not list the block, and the copy goes on from it.
TEST_F(image_copy, a_failed_write_at_an_unreadable_block_resumes_at_that_block) {
    make_card(1024);
    constexpr rlim_t LIMIT = 300 * 512 + 100;
    const std::vector<std::string> faults = {"--fault", "error-token", "--fault-block", "300"};
    spawned p = spawn(sim_argv(faults), "image img\nexit\n", dir.path(), [] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{LIMIT, LIMIT};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(p.wait(), 0);
    const std::string out = read_whole_file(p.out_path);
    EXPECT_TRUE(has(out, "Cannot write image file \"img\": File too large")) << out;
    EXPECT_FALSE(has(out, "written as zeros): 300")) << out;
    const std::optional<store::rescue_map> stopped = read_map_file((dir / "img.map").string());
    ASSERT_TRUE(stopped) << map();
    EXPECT_TRUE(bad_blocks(*stopped).empty()) << map();
    EXPECT_EQ(stopped->block_status(299), store::area_status::copied) << map();

    // The copy went on past the unreadable block, skipping it for later, and stopped further on.
    const long long stopped_at = number_after(out, "Stopped at block ");
    EXPECT_GT(stopped_at, 300) << out;
    const harness::program_run resumed = run(faults, "image img\nexit\n");
    EXPECT_TRUE(has(resumed.out, "Going on from \"img.map\": block " + std::to_string(stopped_at)))
        << resumed.out;
    EXPECT_TRUE(has(resumed.out, "Image \"img\" complete.")) << resumed.out;
    std::string expected = card_text();
    expected.replace(300 * 512, 512, std::string(512, '\0'));
    EXPECT_TRUE(image() == expected) << resumed.out;
    const std::optional<store::rescue_map> finished = read_map_file((dir / "img.map").string());
    ASSERT_TRUE(finished) << map();
    EXPECT_EQ(bad_blocks(*finished), std::vector<std::uint64_t>{300});
}

// The first save of the map fails: what the run created goes again, and no advice sends the
// operator to a copy that cannot go on.
TEST_F(image_copy, a_first_save_that_fails_leaves_nothing_behind) {
    make_card(64);
    fs::create_directory(dir / "img.map.tmp");
    const harness::program_run r = run({}, "image img\nexit\n");
    EXPECT_TRUE(has(r.out, "Cannot create map file \"img.map.tmp\": Is a directory")) << r.out;
    EXPECT_FALSE(has(r.out, "To go on where it stopped")) << r.out;
    EXPECT_FALSE(fs::exists(dir / "img")) << r.out;
    EXPECT_FALSE(fs::exists(dir / "img.map")) << r.out;

    fs::remove(dir / "img.map.tmp");
    const harness::program_run again = run({}, "image img\nexit\n");
    EXPECT_TRUE(has(again.out, "Image \"img\" complete.")) << again.out;
    EXPECT_TRUE(image() == card_text());
}

// A resumed image with bytes appended by hand is not the image its map describes.
TEST_F(image_copy, a_resumed_image_longer_than_the_card_is_refused) {
    make_card(1024);
    run({"--pull-after", "100"}, "image img\nexit\n");
    std::ofstream((dir / "img").string(), std::ios::binary | std::ios::app)
        << std::string(1024 * 512, 'x');
    const std::string before = image();
    const std::string map_before = map();
    const harness::program_run r = run({}, "image img\nexit\n");
    EXPECT_TRUE(has(r.out, "Image file \"img\" holds " + std::to_string(before.size()) +
                               " bytes, more than the card's 524288. Nothing touched."))
        << r.out;
    EXPECT_TRUE(image() == before);
    EXPECT_EQ(map(), map_before);
}

// The simulated card's own image, given a map of its own, is never written: it is what the card
// serves. The map (of the earlier format, which every version reads) says nothing is copied yet.
TEST_F(image_copy, the_served_image_is_never_imaged_into) {
    make_card(1024);
    const std::vector<std::string> faults = {"--fault", "bad-crc", "--fault-block", "500"};
    const harness::program_run info = run(faults, "info\nexit\n");
    const std::size_t at = info.out.find("CID: ");
    ASSERT_NE(at, std::string::npos) << info.out;
    std::ofstream((dir / "card.bin.map").string())
        << "mmcread-image-map 1\ncid " << info.out.substr(at + 5, 32)
        << "\ncapacity 1024\nphase copy\nnext 0\nunreadable 0\nend\n";
    const std::string served_before = card_text();
    const harness::program_run r = run(faults, "image card.bin\nexit\n");
    EXPECT_TRUE(has(r.out, "Cannot write image file \"card.bin\": it is the image the simulated "
                           "card serves, never written.\n"))
        << r.out;
    EXPECT_TRUE(read_whole_file(card_path) == served_before) << "the served image changed";
}

struct size_limit_row {
    const char* name;
    const char* input;
};

const size_limit_row size_limit_rows[] = {
    {"image", "image img\nget\nexit\n"},
    {"file", "init\nfile img\n1024\nget\nexit\n"},
};

struct size_limited_copy : image_copy, ::testing::WithParamInterface<size_limit_row> {};

// Without the signal ignored, a file size limit would end the program (SIGXFSZ) and lose what it
// had still to say; ignored, the write fails with EFBIG and is reported as any failed write is,
// by image and by file.
TEST_P(size_limited_copy, a_file_size_limit_is_a_failed_write_not_the_end_of_the_program) {
    make_card(1024);
    constexpr rlim_t LIMIT = 300 * 512 + 100;
    spawned p = spawn(sim_argv({}), GetParam().input, dir.path(), [] {
        signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{LIMIT, LIMIT};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(p.wait(), 0);
    const std::string out = read_whole_file(p.out_path);
    EXPECT_TRUE(has(out, "Cannot write image file \"img\": File too large\n")) << out;
    EXPECT_TRUE(has(out, "Dobio: ")) << "the console did not go on:\n" << out;
}

INSTANTIATE_TEST_SUITE_P(image_copy, size_limited_copy, ::testing::ValuesIn(size_limit_rows),
                         harness::case_name());

// Ctrl-C: the block named as the one the copy stopped before is the one the map and the resumed
// copy go on from.
TEST_F(image_copy, an_interrupted_copy_names_the_block_it_goes_on_from) {
    make_card(64);
    const std::vector<std::string> options = {"--blocks", "32768"};
    harness::held_output output;
    ASSERT_TRUE(output.ok());
    spawned p = spawn(sim_argv(options), "image img\nexit\n", dir.path(),
                      [&output] { output.use_as_output(); });
    // The copy's progress, held untaken, keeps it from ending before Ctrl-C.
    EXPECT_TRUE(harness::wait_for_size(dir / "img", 1000 * 512)) << "the copy did not get going";
    kill(p.pid, SIGINT);
    EXPECT_TRUE(output.take_all(p.out_path, std::chrono::seconds(120)));
    EXPECT_EQ(p.wait(), 0);
    const std::string out = read_whole_file(p.out_path);
    const long long named = number_after(out, "Interrupted before block ");
    ASSERT_GT(named, 0) << out;
    const harness::program_run resumed = run(options, "image img\nexit\n");
    EXPECT_EQ(number_after(resumed.out, "Going on from \"img.map\": block "), named)
        << out << resumed.out;
    EXPECT_TRUE(image() == served(0, 32768)) << resumed.out;
}

// The image removed during the copy: the advice is what is true, and following it works.
TEST_F(image_copy, a_removed_image_is_said_to_be_gone_and_the_advice_works) {
    make_card(64);
    const std::vector<std::string> options = {"--blocks", "32768"};
    harness::held_output output;
    ASSERT_TRUE(output.ok());
    spawned p = spawn(sim_argv(options), "image img\nget\nexit\n", dir.path(),
                      [&output] { output.use_as_output(); });
    // The copy's progress, held untaken, keeps it from ending before the image is gone.
    EXPECT_TRUE(harness::wait_for_size(dir / "img", 1000 * 512)) << "the copy did not get going";
    fs::remove(dir / "img");
    EXPECT_TRUE(output.take_all(p.out_path, std::chrono::seconds(120)));
    EXPECT_EQ(p.wait(), 0);
    const std::string out = read_whole_file(p.out_path);
    EXPECT_TRUE(has(out, "Image file \"img\" was removed during the copy: the map is not saved.\n"))
        << out;
    EXPECT_FALSE(has(out, "To go on where it stopped")) << out;
    EXPECT_TRUE(has(out, "To start again: remove \"img.map\", then image img\n")) << out;
    EXPECT_TRUE(has(out, "Dobio: ")) << out;

    fs::remove(dir / "img.map");
    const harness::program_run again = run(options, "image img\nexit\n");
    EXPECT_TRUE(has(again.out, "Image \"img\" complete.")) << again.out;
    EXPECT_TRUE(image() == served(0, 32768));
}

// Every name in a folder with its bytes.
std::map<std::string, std::string> folder_contents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        contents[entry.path().filename().string()] = read_whole_file(entry.path().string());
    }
    return contents;
}

// Two consoles on one NAME. The first copies into it, stopped (SIGSTOP) once its map is saved so
// that nothing of its own changes meanwhile: the second is refused, naming the first, and changes
// nothing in the folder. Killed (SIGKILL), the first leaves its lock file behind, and the next
// image takes it over and goes on from the first's map.
TEST_F(image_copy, a_second_console_on_the_same_name_is_refused_naming_the_first) {
    make_card(256);
    const std::vector<std::string> card = {"--card", "sd2", "--blocks", "16384"};
    // From block 200 on no block gives its token, each try waiting 100 ms: the first copy takes
    // far longer than the test, and holds NAME all through it.
    std::vector<std::string> slow = card;
    slow.insert(slow.end(), {"--fault", "no-token", "--fault-block", "200-16383"});
    spawned first = spawn(sim_argv(slow), "image img\nexit\n", dir.path(), [] {});
    ASSERT_TRUE(harness::wait_for_size(dir / "img.map", 1)) << read_whole_file(first.out_path);
    ASSERT_EQ(kill(first.pid, SIGSTOP), 0);
    const std::string first_line = std::to_string(first.pid) + " mmcread-sim\n";
    EXPECT_EQ(read_whole_file((dir / "img.lock").string()), first_line);
    const std::map<std::string, std::string> before = folder_contents(dir.path());

    const harness::program_run second = run(card, "image img\nexit\n");
    EXPECT_EQ(second.status, 0);
    EXPECT_TRUE(has(second.out, "\"img\" is in use by mmcread-sim (process " +
                                    std::to_string(first.pid) +
                                    "), which holds \"img.lock\": nothing touched.\n"))
        << second.out;
    EXPECT_TRUE(folder_contents(dir.path()) == before) << "the second changed the folder";

    kill(first.pid, SIGCONT);
    kill(first.pid, SIGKILL);
    EXPECT_EQ(first.wait(), 128 + SIGKILL);
    EXPECT_EQ(read_whole_file((dir / "img.lock").string()), first_line);
    const harness::program_run third = run(card, "image img\nexit\n");
    EXPECT_TRUE(has(third.out, "Going on from \"img.map\": block ")) << third.out;
    EXPECT_TRUE(has(third.out, "Image \"img\" complete.")) << third.out;
    EXPECT_TRUE(image() == served(0, 16384));
    EXPECT_FALSE(fs::exists(dir / "img.lock")) << "the lock file outlived its store";
}

constexpr std::uint64_t FOUR_GIB_BLOCKS = std::uint64_t{1} << 23;

struct mmc_version_4_row {
    const char* name;
    int ext_csd_rev;
    std::uint64_t capacity;
    std::uint64_t from;  // 0: a new copy; else the map's next block
};

const mmc_version_4_row mmc_version_4_rows[] = {
    {"small_from_the_start", 3, 3001, 0},
    {"2_gb_byte_addressed", 2, FOUR_GIB_BLOCKS / 2, FOUR_GIB_BLOCKS / 2 - 64},
    {"2_gb_csd_only", 1, FOUR_GIB_BLOCKS / 2, FOUR_GIB_BLOCKS / 2 - 64},
    {"past_4_gib_by_block_number", 5, FOUR_GIB_BLOCKS + 1, FOUR_GIB_BLOCKS - 64},
};

struct mmc_version_4_copy : image_copy, ::testing::WithParamInterface<mmc_version_4_row> {};

// A version-4 MMC, sized by its EXT_CSD's SEC_COUNT, copied whole: a small one from block 0 (3001
// blocks, a size its CSD cannot state); one of 2 GB, byte addressed, and one past 4 GiB, which
// takes block numbers, each resumed from a map just below its end so that no big file is written
// and the blocks land at their own offsets.
TEST_P(mmc_version_4_copy, sized_by_its_ext_csd) {
    const mmc_version_4_row& c = GetParam();
    make_card(2048);
    const std::vector<std::string> options = {"--card",        "mmc",
                                              "--mmc-version", "4",
                                              "--ext-csd-rev", std::to_string(c.ext_csd_rev),
                                              "--blocks",      std::to_string(c.capacity)};
    if (c.from > 0) {
        std::ofstream((dir / "img").string()).close();
        fs::resize_file(dir / "img", c.from * 512);
        char cid[33];
        const mmcsim::card_register reg =
            mmcsim::make_cid(mmcsim::card_kind::mmc, 4, c.ext_csd_rev);
        for (int i = 0; i < 16; ++i) {
            std::snprintf(cid + 2 * i, 3, "%02X", reg[static_cast<std::size_t>(i)]);
        }
        std::ofstream((dir / "img.map").string())
            << "mmcread-image-map 1\ncid " << cid << "\ncapacity " << c.capacity
            << "\nphase copy\nnext " << c.from << "\nunreadable 0\nend\n";
    }
    const harness::program_run r = run(options, "image img\nexit\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has(r.out, "Card: MMC, " + std::to_string(c.capacity) + " blocks of 512 bytes"))
        << r.out;
    EXPECT_TRUE(has(r.out, "Image \"img\" complete.")) << r.out;
    EXPECT_TRUE(has(r.out, "Unreadable blocks: none."));
    EXPECT_EQ(fs::file_size(dir / "img"), c.capacity * 512);
    std::ifstream in((dir / "img").string(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(c.from * 512));
    std::string copied(static_cast<std::size_t>((c.capacity - c.from) * 512), '\0');
    in.read(copied.data(), static_cast<std::streamsize>(copied.size()));
    EXPECT_TRUE(copied == served(c.from, c.capacity));
    EXPECT_EQ(parsed(map()).phase, store::rescue_phase::finished);
    EXPECT_EQ(parsed(map()).blocks_with(store::area_status::copied), c.capacity);
}

INSTANTIATE_TEST_SUITE_P(image_copy, mmc_version_4_copy, ::testing::ValuesIn(mmc_version_4_rows),
                         harness::case_name());

}  // namespace
