// A stop request to a program that hangs where it cannot see it (a port that never answers): the
// first request arms an alarm, and the program ends by the signal once STOP_GRACE is over, as
// timeout(1) and a closed terminal expect, instead of holding the port and its locks.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/os.h"
#include "testing/case_table.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct grace_case {
    const char* name;
    int signal;
};

class stop_grace : public ::testing::TestWithParam<grace_case> {};

TEST_P(stop_grace, ends_a_hung_program_by_its_first_stop_request) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        catch_stop_requests(false);
        raise(GetParam().signal);
        // Hung on the port: the stop request is never looked at.
        for (;;) {
            sleep(1);
        }
    }
    const clock_type::time_point sent = clock_type::now();
    const clock_type::time_point limit = sent + STOP_GRACE + std::chrono::seconds(10);
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && clock_type::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "still running " << (STOP_GRACE + std::chrono::seconds(10)).count()
               << " s after the stop request";
    }
    const auto took = clock_type::now() - sent;
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), GetParam().signal);
    // Not before the grace a copy has to stop with its map saved.
    EXPECT_GE(took, STOP_GRACE - std::chrono::seconds(1));
}

const grace_case grace_cases[] = {
    {"sigterm_as_timeout_sends_it", SIGTERM},
    {"sighup_as_a_closed_terminal_sends_it", SIGHUP},
};

INSTANTIATE_TEST_SUITE_P(stop_requests, stop_grace, ::testing::ValuesIn(grace_cases),
                         harness::case_name());

}  // namespace
