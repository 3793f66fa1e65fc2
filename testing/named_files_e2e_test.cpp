// The files the console opens by the name the user gives, end to end on the no-hardware program:
// write and verify refuse a folder, a FIFO or a character device before anything is asked or
// written, without waiting on the FIFO, and file a folder or a FIFO nobody reads (it takes a
// device); a link to a regular file and a block device are taken. Ctrl-C at
// the question of write or probe says that nothing was written, and the console goes on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/case_table.h"
#include "testing/pattern.h"
#include "testing/piped_program.h"
#include "testing/run_program.h"
#include "testing/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using harness::read_whole_file;

constexpr std::size_t CARD_BLOCKS = 2048;
constexpr std::size_t IMAGE_BLOCKS = 16;
// A program that waits on a FIFO never ends by itself: it is ended after this, and fails.
constexpr std::chrono::seconds RUN_LIMIT{60};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct named_files : ::testing::Test {
    harness::scratch_folder dir;
    std::string card_path = (dir / "card.bin").string();
    std::string card;   // the card's file as it was made
    std::string image;  // what the regular image file holds

    void SetUp() override {
        const std::vector<std::uint8_t> bytes = harness::pattern_bytes(CARD_BLOCKS);
        card.assign(bytes.begin(), bytes.end());
        std::ofstream(card_path, std::ios::binary) << card;
        image.assign(IMAGE_BLOCKS * 512, '\0');
        for (std::size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<char>((i * 7 + i / 512) | 0x80);
        }
    }

    std::vector<std::string> sim_argv() const { return {MMCREAD_SIM, "--writable", card_path}; }

    // Runs the program on input; its output, or a failure when it had to be ended.
    std::string run(const std::string& input, const char* run_name) {
        const fs::path run_dir = dir / run_name;
        fs::create_directory(run_dir);
        const harness::started_program p = harness::start_program(sim_argv(), input, run_dir);
        const int status = p.wait(RUN_LIMIT);
        EXPECT_EQ(status, 0) << "the program did not end by itself";
        return read_whole_file(p.out_path);
    }

    // Makes what a row names at path: a regular file holding the image, a folder, a FIFO, a link
    // to the character device /dev/null, or a link to one of those.
    void make(const std::string& what, const std::string& path) {
        if (what == "regular") {
            std::ofstream(path, std::ios::binary) << image;
        } else if (what == "folder") {
            fs::create_directory(path);
        } else if (what == "fifo") {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
        } else if (what == "device") {
            fs::create_symlink("/dev/null", path);
        } else if (what.rfind("link_to_", 0) == 0) {
            make(what.substr(8), path + ".target");
            fs::create_symlink(fs::path(path + ".target").filename(), path);
        }
    }
};

struct refusal_case {
    const char* name;
    const char* made;  // what the name is, as make makes it
    const char* input;
    const char* says;
};

class refused_name : public named_files, public ::testing::WithParamInterface<refusal_case> {};

// The name is refused at once in words that say what it is: no question, no map or lock left
// beside it, the card as it was, and the console reads on (the FIFO's open would otherwise wait
// for a writer that never comes, Ctrl-C or not).
TEST_P(refused_name, before_anything_is_asked_or_written) {
    const refusal_case& c = GetParam();
    fs::create_directory(dir / "run");
    make(c.made, (dir / "run" / "NAME").string());
    const std::string out = run(std::string(c.input) + "get\nexit\n", "run");
    EXPECT_TRUE(has(out, c.says)) << out;
    EXPECT_FALSE(has(out, "Type yes")) << out;
    EXPECT_TRUE(has(out, "Dobio: ")) << "the console did not go on:\n" << out;
    EXPECT_FALSE(fs::exists(dir / "run" / "NAME.write.map"));
    EXPECT_FALSE(fs::exists(dir / "run" / "NAME.lock"));
    EXPECT_TRUE(read_whole_file(card_path) == card) << "the card was written";
}

const refusal_case refusal_cases[] = {
    {"write_folder", "folder", "write NAME\nyes\n",
     "Cannot read image file \"NAME\": it is a folder. Nothing written.\n"},
    {"write_fifo", "fifo", "write NAME\nyes\n",
     "Cannot read image file \"NAME\": it is not a regular file (a FIFO). Nothing written.\n"},
    {"write_character_device", "device", "write NAME\nyes\n",
     "Cannot read image file \"NAME\": it is not a regular file (a character device). Nothing "
     "written.\n"},
    {"write_link_to_fifo", "link_to_fifo", "write NAME\nyes\n",
     "Cannot read image file \"NAME\": it is not a regular file (a FIFO). Nothing written.\n"},
    {"write_link_to_folder", "link_to_folder", "write NAME\nyes\n",
     "Cannot read image file \"NAME\": it is a folder. Nothing written.\n"},
    {"verify_folder", "folder", "verify NAME\n",
     "Cannot read image file \"NAME\": it is a folder\n"},
    {"verify_fifo", "fifo", "verify NAME\n",
     "Cannot read image file \"NAME\": it is not a regular file (a FIFO)\n"},
    {"verify_character_device", "device", "verify NAME\n",
     "Cannot read image file \"NAME\": it is not a regular file (a character device)\n"},
    {"file_folder", "folder", "file NAME\n2\n",
     "Koliko blokova? Cannot create image file \"NAME\": it is a folder\nDone!\n"},
    {"file_fifo", "fifo", "file NAME\n2\n",
     "Koliko blokova? Cannot create image file \"NAME\": it is a FIFO that no program reads\n"
     "Done!\n"},
};

INSTANTIATE_TEST_SUITE_P(named, refused_name, ::testing::ValuesIn(refusal_cases),
                         harness::case_name());

// A link to a regular file is the file: written onto the card, then found equal by verify.
TEST_F(named_files, a_link_to_a_regular_file_is_written_and_verified) {
    fs::create_directory(dir / "run");
    make("link_to_regular", (dir / "run" / "NAME").string());
    const std::string out = run("write NAME\nyes\nverify NAME\nexit\n", "run");
    EXPECT_TRUE(has(out, "\"NAME\" is on the card: 16 blocks.")) << out;
    EXPECT_TRUE(has(out, "The card holds \"NAME\": every block of it is equal.")) << out;
    EXPECT_TRUE(read_whole_file(card_path).substr(0, image.size()) == image);
}

// A block device (a loop device over the image) is an image as a file is: its size is the
// device's, and it is written and verified. Needs root and a free loop device.
TEST_F(named_files, a_block_device_is_written_and_verified) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "loop devices need root";
    }
    const std::string backing = (dir / "backing").string();
    make("regular", backing);
    const std::string attach = "losetup -f --show " + backing + " > " + (dir / "loop").string();
    if (std::system(attach.c_str()) != 0) {
        GTEST_SKIP() << "no loop device to attach";
    }
    std::string device = read_whole_file((dir / "loop").string());
    device.erase(device.find_last_not_of('\n') + 1);
    // Through a link in the run's folder, so that the map and the lock are made there.
    fs::create_directory(dir / "run");
    fs::create_symlink(device, dir / "run" / "NAME");
    const std::string out = run("write NAME\nyes\nverify NAME\nexit\n", "run");
    (void)std::system(("losetup -d " + device).c_str());
    EXPECT_TRUE(has(out, "\"NAME\" is on the card: 16 blocks.")) << out;
    EXPECT_TRUE(has(out, "The card holds \"NAME\": every block of it is equal.")) << out;
    EXPECT_TRUE(read_whole_file(card_path).substr(0, image.size()) == image);
}

struct question_case {
    const char* name;
    const char* command;
    const char* question;
    int signal;
    const char* says;  // what follows the question
    bool console_goes_on;
};

class signal_at_question : public named_files,
                           public ::testing::WithParamInterface<question_case> {};

// Ctrl-C while the question waits is no answer: the question's line is ended, nothing is written,
// and the console reads its next command. A stop request (SIGTERM) says the same and ends it.
TEST_P(signal_at_question, says_nothing_written) {
    const question_case& c = GetParam();
    make("regular", (dir / "src.img").string());
    harness::piped_program p(sim_argv(), dir.path().string(), (dir / "err").string());
    ASSERT_TRUE(p.started());
    p.send(std::string(c.command) + "\n");
    ASSERT_TRUE(p.read_until(c.question, RUN_LIMIT)) << p.received();
    ASSERT_EQ(p.send_signal(c.signal), 0);
    const std::string after = std::string(c.question) + c.says;
    EXPECT_TRUE(p.read_until(after, RUN_LIMIT)) << p.received();
    p.send("get\nexit\n");
    p.close_input();
    p.read_until(std::string(1, '\0'), RUN_LIMIT);  // no such text: to the end of its output
    const int status = p.wait();
    if (c.console_goes_on) {
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(has(p.received(), after + "Dobio: ")) << p.received();
    } else {
        EXPECT_EQ(status, 128 + c.signal);
        EXPECT_FALSE(has(p.received(), "Dobio: ")) << p.received();
    }
    EXPECT_FALSE(fs::exists(dir / "src.img.write.map"));
    EXPECT_TRUE(read_whole_file(card_path) == card) << "the card was written";
}

const question_case question_cases[] = {
    {"write_ctrl_c", "write src.img", "Type yes to write over it: ", SIGINT, "\nNothing written.\n",
     true},
    {"probe_ctrl_c", "probe", "Type yes to probe it: ", SIGINT, "\nNothing written.\n", true},
    {"write_stop_request", "write src.img", "Type yes to write over it: ", SIGTERM,
     "Nothing written.\n", false},
};

INSTANTIATE_TEST_SUITE_P(question, signal_at_question, ::testing::ValuesIn(question_cases),
                         harness::case_name());

// What arrives from a terminal's master side until it holds text or a while has passed.
bool read_terminal_until(int master, std::string& got, const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + RUN_LIMIT;
    while (got.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{master, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Ctrl-C typed on the terminal the program runs on, as its user would: the terminal sends SIGINT
// to the program's process group, the question's read ends, the console goes on.
TEST_F(named_files, ctrl_c_typed_on_a_terminal_at_the_question) {
    make("regular", (dir / "src.img").string());
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    const harness::started_program p =
        harness::start_program(sim_argv(), "", dir.path(), nullptr, [&terminal] {
            // A session of its own, whose controlling terminal the first terminal opened becomes.
            const int slave = setsid() < 0 ? -1 : open(terminal.c_str(), O_RDWR);
            if (slave < 0 || dup2(slave, 0) < 0 || dup2(slave, 1) < 0) {
                _exit(127);
            }
        });
    std::string got;
    const auto type = [master](const char* text) {
        return write(master, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    };
    ASSERT_TRUE(type("write src.img\n"));
    EXPECT_TRUE(read_terminal_until(master, got, "Type yes to write over it: ")) << got;
    ASSERT_TRUE(type("\x03"));  // the terminal's interrupt character, Ctrl-C
    EXPECT_TRUE(read_terminal_until(master, got, "Nothing written.")) << got;
    ASSERT_TRUE(type("get\n"));
    EXPECT_TRUE(read_terminal_until(master, got, "Dobio: ")) << "the console did not go on:\n"
                                                             << got;
    ASSERT_TRUE(type("exit\n"));
    EXPECT_EQ(p.wait(RUN_LIMIT), 0);
    close(master);
    EXPECT_FALSE(fs::exists(dir / "src.img.write.map"));
    EXPECT_TRUE(read_whole_file(card_path) == card) << "the card was written";
}

}  // namespace
