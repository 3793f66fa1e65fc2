// Output to a pipe reaches the reader line by line while the program runs, as `... | tee log`
// needs on a copy that takes hours: the programs are run with both standard streams on pipes,
// and what they print is read while they wait for the next line or go on copying.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/case_table.h"
#include "testing/pattern.h"
#include "testing/piped_program.h"
#include "testing/scratch_folder.h"

namespace {

using namespace std::chrono_literals;
using harness::piped_program;
using harness::scratch_folder;

struct program_case {
    const char* name;
    const char* program;  // nullptr: not built on this machine
};

#ifdef MMCREAD_PROGRAM
const char* const hardware_program = MMCREAD_PROGRAM;
#else
const char* const hardware_program = nullptr;
#endif

const program_case program_cases[] = {
    {"mmcread_sim", MMCREAD_SIM},
    {"mmcread", hardware_program},
};

class greeting_and_messages : public ::testing::TestWithParam<program_case> {};

// Each line is read while the program waits for the next command line, so none of it can be
// waiting in a buffer for more output or for the end. Neither command touches the port.
TEST_P(greeting_and_messages, reach_the_pipe_while_the_program_waits_for_input) {
    const program_case& c = GetParam();
    if (c.program == nullptr) {
        GTEST_SKIP() << "not built here";
    }
    scratch_folder dir;
    piped_program p({c.program}, dir.path().string(), (dir / "err").string());
    ASSERT_TRUE(p.started());
    EXPECT_TRUE(p.read_until("Hello!\n", 30s)) << "received: " << p.received();
    p.send(std::string(120, 'x') + "\n");
    EXPECT_TRUE(p.read_until("Line too long (at most 99 characters), ignored.\n", 30s))
        << "received: " << p.received();
    p.send("exit\n");
    EXPECT_EQ(p.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(programs, greeting_and_messages, ::testing::ValuesIn(program_cases),
                         harness::case_name());

// A copy of 32768 blocks prints a progress line per whole percent, 7 kB in all, into a pipe that
// holds 4 kB: the copy cannot end before the reader has taken lines of it, however slow the reader.
// Each read ends at a line's end, as the program writes a line at a time, and the last line is
// there while the program waits for the next command.
TEST(output_to_a_pipe, the_progress_of_a_copy_arrives_line_by_line_as_it_is_printed) {
    scratch_folder dir;
    const std::string card = dir.write("card.bin", harness::pattern_bytes(64));
    piped_program p({MMCREAD_SIM, "--card", "sd2", "--blocks", "32768", card}, dir.path().string(),
                    (dir / "err").string());
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.limit_output(4096));
    ASSERT_TRUE(p.read_until("Hello!\n", 30s)) << "received: " << p.received();
    p.send("image img\n");
    ASSERT_TRUE(p.read_until("Image \"img\" complete.", 300s)) << "received: " << p.received();
    ASSERT_TRUE(p.read_until("Unreadable blocks: none.\n", 30s)) << "received: " << p.received();

    for (const std::string& chunk : p.reads()) {
        EXPECT_EQ(chunk.back(), '\n') << "a read ending inside a line:\n" << chunk;
    }
    EXPECT_NE(p.received().find(" 50% 16384/32768 blocks"), std::string::npos) << p.received();
    p.send("exit\n");
    EXPECT_EQ(p.wait(), 0);
}

}  // namespace
