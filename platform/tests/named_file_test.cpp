// Files opened by a name the user gives, on POSIX systems: only a regular file or a block device is
// opened, nothing else is waited on or touched; and the wait for a question's answer that Ctrl-C
// ends, with standard input going on afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/os.h"
#include "testing/case_table.h"
#include "testing/run_program.h"
#include "testing/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using harness::read_whole_file;

// An open that waits for a FIFO's other end never returns: the test program ends by SIGALRM
// instead of hanging.
constexpr unsigned WAIT_LIMIT_SECONDS = 20;

struct named_file_test : ::testing::Test {
    harness::scratch_folder dir;
    int socket_fd = -1;

    named_file_test() { alarm(WAIT_LIMIT_SECONDS); }
    ~named_file_test() override {
        alarm(0);
        if (socket_fd >= 0) {
            close(socket_fd);
        }
    }

    // Makes what the row names at dir/name.
    void make(const std::string& what, const std::string& name) {
        const std::string path = (dir / name.c_str()).string();
        if (what == "regular") {
            std::ofstream(path, std::ios::binary) << "old bytes";
        } else if (what == "folder") {
            fs::create_directory(path);
        } else if (what == "fifo") {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
        } else if (what == "socket") {
            socket_fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(path.size(), sizeof address.sun_path);
            std::strcpy(address.sun_path, path.c_str());
            ASSERT_EQ(bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
                << std::strerror(errno);
        } else if (what == "device") {
            fs::create_symlink("/dev/null", path);
        } else if (what.rfind("link_to_", 0) == 0) {
            make(what.substr(8), name + ".target");
            fs::create_symlink(name + ".target", path);
        }
    }
};

struct kind_case {
    const char* name;
    const char* mode;
    files_taken taken;
    const char* made;  // what is at the name: "" for nothing
    file_kind kind;
    bool opened;
    int error;
};

class open_by_kind : public named_file_test, public ::testing::WithParamInterface<kind_case> {};

// As an image, a name that is not a regular file is never opened, whatever the mode, and says what
// it is; taking any file, a device is opened and a folder is not. The FIFO rows return at once
// although nobody holds the other end. A link is followed to what it names.
TEST_P(open_by_kind, opens_only_the_files_taken_and_says_what_the_name_is) {
    const kind_case& c = GetParam();
    make(c.made, "name");
    const std::string path = (dir / "name").string();
    const opened_file f = open_named_file(path.c_str(), c.mode, c.taken);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.error, c.error) << std::strerror(f.error);
    ASSERT_EQ(f.stream != nullptr, c.opened);
    if (f.stream != nullptr) {
        std::fclose(f.stream);
    }
}

const kind_case kind_cases[] = {
    {"regular_read", "rb", files_taken::images, "regular", file_kind::regular, true, 0},
    {"regular_read_write", "r+b", files_taken::images, "regular", file_kind::regular, true, 0},
    {"link_to_regular", "rb", files_taken::images, "link_to_regular", file_kind::regular, true, 0},
    {"nothing_read", "rb", files_taken::images, "", file_kind::none, false, ENOENT},
    {"nothing_written_is_made", "wb", files_taken::images, "", file_kind::regular, true, 0},
    {"folder_read", "rb", files_taken::images, "folder", file_kind::folder, false, 0},
    {"folder_written", "wb", files_taken::images, "folder", file_kind::folder, false, 0},
    {"link_to_folder", "rb", files_taken::images, "link_to_folder", file_kind::folder, false, 0},
    {"fifo_read", "rb", files_taken::images, "fifo", file_kind::fifo, false, 0},
    {"fifo_read_write", "r+b", files_taken::images, "fifo", file_kind::fifo, false, 0},
    {"fifo_written", "wb", files_taken::images, "fifo", file_kind::fifo, false, 0},
    {"link_to_fifo", "rb", files_taken::images, "link_to_fifo", file_kind::fifo, false, 0},
    {"character_device_read", "rb", files_taken::images, "device", file_kind::character_device,
     false, 0},
    {"character_device_written", "wb", files_taken::images, "device", file_kind::character_device,
     false, 0},
    {"socket_read", "rb", files_taken::images, "socket", file_kind::socket, false, 0},
    {"unknown_mode", "a", files_taken::images, "regular", file_kind::none, false, EINVAL},
    {"any_character_device_written", "wb", files_taken::any, "device", file_kind::character_device,
     true, 0},
    {"any_folder_written", "wb", files_taken::any, "folder", file_kind::folder, false, 0},
    {"any_folder_read", "rb", files_taken::any, "folder", file_kind::folder, false, 0},
    {"any_fifo_without_reader", "wb", files_taken::any, "fifo", file_kind::fifo, false, ENXIO},
};

INSTANTIATE_TEST_SUITE_P(kinds, open_by_kind, ::testing::ValuesIn(kind_cases),
                         harness::case_name());

// "wb" empties a regular file, and what is written is what it then holds; "rb" and "r+b" keep it.
TEST_F(named_file_test, writing_empties_a_regular_file_and_reading_keeps_it) {
    make("regular", "img");
    const std::string path = (dir / "img").string();
    const opened_file read = open_named_file(path.c_str(), "r+b");
    ASSERT_NE(read.stream, nullptr);
    std::fclose(read.stream);
    EXPECT_EQ(read_whole_file(path), "old bytes");
    const opened_file written = open_named_file(path.c_str(), "wb");
    ASSERT_NE(written.stream, nullptr);
    std::fputs("new", written.stream);
    std::fclose(written.stream);
    EXPECT_EQ(read_whole_file(path), "new");
}

// The file is opened without blocking and then made blocking again, so that its reads and writes
// wait as they would for a file opened the usual way.
TEST_F(named_file_test, the_file_opened_blocks_again) {
    make("regular", "img");
    const std::string path = (dir / "img").string();
    const opened_file f = open_named_file(path.c_str(), "rb");
    ASSERT_NE(f.stream, nullptr);
    EXPECT_EQ(fcntl(fileno(f.stream), F_GETFL) & O_NONBLOCK, 0);
    std::fclose(f.stream);
}

// A block device is opened, and its size is the device's, not the 0 of its status. Needs root
// and a free loop device.
TEST_F(named_file_test, a_block_device_is_opened_with_its_size) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "loop devices need root";
    }
    const std::string backing = (dir / "backing").string();
    std::ofstream(backing, std::ios::binary) << std::string(1 << 20, 'b');
    const std::string attach = "losetup -f --show " + backing + " > " + (dir / "loop").string();
    if (std::system(attach.c_str()) != 0) {
        GTEST_SKIP() << "no loop device to attach";
    }
    std::string device = read_whole_file((dir / "loop").string());
    device.erase(device.find_last_not_of('\n') + 1);
    const opened_file f = open_named_file(device.c_str(), "rb");
    std::uint64_t size = 0;
    const int size_error = f.stream != nullptr ? stream_size(f.stream, &size) : -1;
    char first = 0;
    const bool read = f.stream != nullptr && std::fread(&first, 1, 1, f.stream) == 1;
    if (f.stream != nullptr) {
        std::fclose(f.stream);
    }
    (void)std::system(("losetup -d " + device).c_str());
    EXPECT_EQ(f.kind, file_kind::block_device);
    ASSERT_EQ(size_error, 0);
    EXPECT_EQ(size, 1u << 20);
    EXPECT_TRUE(read);
    EXPECT_EQ(first, 'b');
}

// A pipe standing for the console's input, read through a stream as the question reads it.
struct answer_wait_test : ::testing::Test {
    int ends[2] = {-1, -1};
    std::FILE* in = nullptr;

    answer_wait_test() {
        alarm(WAIT_LIMIT_SECONDS);
        // A pipe whose reading end is lost fails the write, not the test program.
        signal(SIGPIPE, SIG_IGN);
        if (pipe(ends) == 0) {
            in = fdopen(ends[0], "r");
        }
    }
    ~answer_wait_test() override {
        alarm(0);
        if (in != nullptr) {
            std::fclose(in);
        }
        close(ends[1]);
    }
    void send(const char* text) { ASSERT_GT(write(ends[1], text, std::strlen(text)), 0); }
};

// Ctrl-C while the question waits ends the read with no line and is reported; the stream then
// reads on from the same input, and Ctrl-C has its usual effect again.
TEST_F(answer_wait_test, ctrl_c_ends_the_wait_and_the_input_reads_on) {
    ASSERT_NE(in, nullptr);
    struct sigaction before {};
    sigaction(SIGINT, nullptr, &before);
    const pthread_t reader = pthread_self();
    std::thread ctrl_c([reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pthread_kill(reader, SIGINT);
    });
    char line[100];
    answer_wait_begin(in);
    const bool got_line = std::fgets(line, sizeof line, in) != nullptr;
    const bool interrupted = answer_wait_end(in);
    ctrl_c.join();
    EXPECT_FALSE(got_line);
    EXPECT_TRUE(interrupted);
    send("next command\n");
    ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
    EXPECT_STREQ(line, "next command\n");
    struct sigaction after {};
    sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// Without Ctrl-C the answer is the line typed, and nothing is reported.
TEST_F(answer_wait_test, a_line_is_the_answer) {
    ASSERT_NE(in, nullptr);
    send("yes\nnext\n");
    char line[100];
    answer_wait_begin(in);
    ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
    EXPECT_FALSE(answer_wait_end(in));
    EXPECT_STREQ(line, "yes\n");
    ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
    EXPECT_STREQ(line, "next\n");
}

}  // namespace
