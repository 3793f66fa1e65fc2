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

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/card_image.h"
#include "sim/card_registers.h"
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

// The map's value for key ("next", "phase"), or "" when the map has no such line.
std::string map_value(const std::string& map, const std::string& key) {
    const std::size_t at = map.find("\n" + key + " ");
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t from = at + key.size() + 2;
    return map.substr(from, map.find('\n', from) - from);
}

// The unreadable blocks the map lists.
std::vector<std::uint64_t> map_unreadable(const std::string& map) {
    std::vector<std::uint64_t> blocks;
    std::size_t at = map.find("\nunreadable ");
    if (at == std::string::npos) {
        return blocks;
    }
    at = map.find('\n', at + 1) + 1;
    while (at < map.size() && map.compare(at, 3, "end") != 0) {
        blocks.push_back(std::stoull(map.substr(at, map.find('\n', at) - at)));
        at = map.find('\n', at) + 1;
    }
    return blocks;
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
    EXPECT_EQ(map_value(map(), "phase"), "done");
    EXPECT_EQ(map_value(map(), "next"), "2048");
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
        EXPECT_EQ(map_unreadable(map()), (std::vector<std::uint64_t>{100}));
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
    EXPECT_EQ(map_unreadable(map()), (std::vector<std::uint64_t>{300, 301, 302}));
    EXPECT_EQ(map_value(map(), "phase"), "done");
    const std::string dumped = "Block 301 not read: ";
    const std::size_t at = r.out.find(dumped);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string reason =
        r.out.substr(at + dumped.size(), r.out.find(".\n", at) - at - dumped.size());
    EXPECT_EQ(reason.substr(0, std::strlen(c.reason)), c.reason);
    for (const char* block : {"300", "301", "302"}) {
        EXPECT_TRUE(has(r.out, std::string("Block ") + block + " unreadable after 4 tries (" +
                                   (std::string(block) == "301" ? reason : c.reason)))
            << r.out;
    }
    EXPECT_TRUE(has(r.out, "Unreadable blocks (3, written as zeros): 300, 301, 302.\n")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(every_kind, bad_blocks_on_kind,
                         ::testing::ValuesIn(on_every_kind(bad_block_rows)), harness::case_name());

// More unreadable blocks than the summary names: the first ten and a count, every one in the map.
// Two runs of seven, apart, so that no eight in a row stop the copy.
TEST_F(image_copy, the_summary_names_ten_unreadable_blocks_and_counts_the_rest) {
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
    EXPECT_TRUE(has(r.out, "Unreadable blocks (14, written as zeros): 300, 301, 302, 303, 304, "
                           "305, 306, 500, 501, 502 and 4 more (all in the map).\n"))
        << r.out;
    EXPECT_EQ(map_unreadable(map()), bad);
    EXPECT_EQ(map_value(map(), "phase"), "done");
    EXPECT_TRUE(image() == expected)
        << "the image differs from the card with its bad blocks zeroed";
}

// Pulled out: eight unreadable blocks in a row stop the copy; put back, the copy goes on and
// ends identical to one that never stopped, the blocks lost at the pull read again.
TEST_P(image_on_kind, a_pulled_card_stops_and_the_copy_resumes_identical) {
    make_card(1024);
    run(on_kind(), "image whole\nexit\n");
    const std::string whole = read_whole_file((dir / "whole").string());
    ASSERT_EQ(whole.size(), card.size());

    const harness::program_run pulled =
        run(on_kind({"--pull-after", "400"}), "image img\nget\nexit\n");
    EXPECT_EQ(map_value(map(), "phase"), "copy");
    const std::uint64_t next = std::stoull(map_value(map(), "next"));
    // The card counts its registers among the blocks it sent, so it goes just before block 400.
    const std::vector<std::uint64_t> lost = map_unreadable(map());
    ASSERT_EQ(lost.size(), 8u) << pulled.out;
    EXPECT_EQ(lost.front(), next - 8);
    EXPECT_EQ(lost.back(), next - 1);
    EXPECT_TRUE(has(pulled.out, "8 blocks in a row unreadable, the last block " +
                                    std::to_string(next - 1) + ": the card is taken as gone"))
        << pulled.out;
    EXPECT_TRUE(has(pulled.out, "To go on where it stopped: image img\n")) << pulled.out;
    EXPECT_TRUE(has(pulled.out, "Dobio: ")) << pulled.out;
    EXPECT_TRUE(image().substr(0, (next - 8) * 512) == card_text().substr(0, (next - 8) * 512));

    const harness::program_run resumed = run(on_kind(), "image img\nexit\n");
    EXPECT_TRUE(has(resumed.out, "Going on from \"img.map\": block " + std::to_string(next) +
                                     ", 8 unreadable so far."))
        << resumed.out;
    EXPECT_TRUE(has(resumed.out, "Unreadable blocks: none.")) << resumed.out;
    EXPECT_TRUE(image() == whole) << "the resumed copy differs from the uninterrupted one";
    EXPECT_EQ(map_value(map(), "phase"), "done");
    EXPECT_TRUE(map_unreadable(map()).empty());

    // Finished: the next run only reports.
    const harness::program_run again = run(on_kind(), "image img\nexit\n");
    EXPECT_TRUE(has(again.out, "\"img\" is a finished image of this card, 1024 blocks"))
        << again.out;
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
    ASSERT_EQ(map_value(before.map, "phase"), "copy");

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
    ASSERT_EQ(map_value(before.map, "phase"), "copy");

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

// A process started with its own standard streams and a last step of its own before exec.
struct spawned {
    pid_t pid = -1;
    std::string out_path;

    int wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

spawned spawn(const std::vector<std::string>& argv, const std::string& input, const fs::path& dir,
              const std::function<void()>& before_exec) {
    spawned s;
    const std::string in_path = (dir / "input").string();
    s.out_path = (dir / "output").string();
    std::ofstream(in_path, std::ios::binary) << input;
    s.pid = fork();
    if (s.pid == 0) {
        const int in = open(in_path.c_str(), O_RDONLY);
        const int out = open(s.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        before_exec();
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return s;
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
    EXPECT_EQ(map_value(map(), "phase"), "copy");
    EXPECT_EQ(map_value(map(), "next"), "300");
    EXPECT_TRUE(map_unreadable(map()).empty());
    EXPECT_TRUE(image().substr(0, 300 * 512) == card_text().substr(0, 300 * 512));

    const harness::program_run resumed = run(on_kind(), "image img\nexit\n");
    EXPECT_TRUE(has(resumed.out, "Going on from \"img.map\": block 300")) << resumed.out;
    EXPECT_TRUE(image() == card_text()) << resumed.out;
}

// Ctrl-C stops the copy after the current block; the console goes on with the next command.
TEST_P(image_on_kind, an_interrupted_copy_resumes_and_the_console_goes_on) {
    make_card(64);
    const std::vector<std::string> options = on_kind({"--blocks", "32768"});
    spawned p = spawn(sim_argv(options), "image img\nget\nexit\n", dir.path(), [] {});
    // Sent once the copy is under way: the image grows block by block, unbuffered.
    auto copied = [&] {
        std::error_code missing;
        const std::uintmax_t size = fs::file_size(dir / "img", missing);
        return missing ? 0 : size / 512;
    };
    for (int i = 0; i < 3000 && copied() < 2000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(p.pid, SIGINT);
    EXPECT_EQ(p.wait(), 0);
    const std::string out = read_whole_file(p.out_path);
    EXPECT_TRUE(has(out, "Interrupted before block ")) << out;
    EXPECT_TRUE(has(out, "To go on where it stopped: image img\n")) << out;
    EXPECT_TRUE(has(out, "Dobio: ")) << "the console did not go on:\n" << out;
    EXPECT_EQ(map_value(map(), "phase"), "copy");
    const std::uint64_t next = std::stoull(map_value(map(), "next"));
    EXPECT_GT(next, 0u);
    EXPECT_LT(next, 32768u);
    EXPECT_TRUE(image().substr(0, next * 512) == served(0, 32768).substr(0, next * 512));

    const harness::program_run resumed = run(options, "image img\nexit\n");
    EXPECT_TRUE(has(resumed.out, "Going on from \"img.map\": block " + std::to_string(next)))
        << resumed.out;
    EXPECT_TRUE(image() == served(0, 32768)) << resumed.out;
}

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
    EXPECT_EQ(map_value(map(), "phase"), "done");
}

// A version-4 MMC, sized by its EXT_CSD's SEC_COUNT, copied whole: a small one from block 0 (3001
// blocks, a size its CSD cannot state); one of 2 GB, byte addressed, and one past 4 GiB, which
// takes block numbers, each resumed from a map just below its end so that no big file is written
// and the blocks land at their own offsets.
TEST_F(image_copy, mmc_version_4_sized_by_its_ext_csd) {
    constexpr std::uint64_t FOUR_GIB_BLOCKS = std::uint64_t{1} << 23;
    const struct {
        const char* name;
        int ext_csd_rev;
        std::uint64_t capacity;
        std::uint64_t from;  // 0: a new copy; else the map's next block
    } cases[] = {
        {"small_from_the_start", 3, 3001, 0},
        {"2_gb_byte_addressed", 2, FOUR_GIB_BLOCKS / 2, FOUR_GIB_BLOCKS / 2 - 64},
        {"2_gb_csd_only", 1, FOUR_GIB_BLOCKS / 2, FOUR_GIB_BLOCKS / 2 - 64},
        {"past_4_gib_by_block_number", 5, FOUR_GIB_BLOCKS + 1, FOUR_GIB_BLOCKS - 64},
    };
    make_card(2048);
    for (const auto& c : cases) {
        fs::remove(dir / "img");
        fs::remove(dir / "img.map");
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
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_TRUE(has(r.out, "Card: MMC, " + std::to_string(c.capacity) + " blocks of 512 bytes"))
            << c.name << "\n"
            << r.out;
        EXPECT_TRUE(has(r.out, "Image \"img\" complete.")) << c.name << "\n" << r.out;
        EXPECT_TRUE(has(r.out, "Unreadable blocks: none.")) << c.name;
        EXPECT_EQ(fs::file_size(dir / "img"), c.capacity * 512) << c.name;
        std::ifstream in((dir / "img").string(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(c.from * 512));
        std::string copied(static_cast<std::size_t>((c.capacity - c.from) * 512), '\0');
        in.read(copied.data(), static_cast<std::streamsize>(copied.size()));
        EXPECT_TRUE(copied == served(c.from, c.capacity)) << c.name;
        EXPECT_EQ(map_value(map(), "phase"), "done") << c.name;
        EXPECT_EQ(map_value(map(), "next"), std::to_string(c.capacity)) << c.name;
    }
}

}  // namespace
