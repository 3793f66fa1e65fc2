#include "sim/stop_signal.h"

#include <csignal>
#include <cstdio>

#include "platform/os.h"

namespace mmcsim {

namespace {

volatile std::sig_atomic_t caught = 0;
int empty_input = -1;  // opened beforehand: a handler may not open files

// Only async-signal-safe calls: the empty input put over descriptor 0 makes the console's next
// read, or the one it is blocked in once restarted, see the end of input.
extern "C" void on_stop_signal(int signal) {
    if (caught == 0) {
        caught = signal;
        if (empty_input >= 0) {
            replace_standard_input(empty_input);
        }
    }
    std::signal(signal, SIG_DFL);
}

}  // namespace

void catch_stop_signals() {
    empty_input = open_empty_input();
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
#ifdef SIGHUP
    // The terminal closed under an interactive session.
    std::signal(SIGHUP, on_stop_signal);
#endif
}

int stop_signal() {
    return caught;
}

void end_by_stop_signal() {
    if (caught != 0) {
        std::fflush(nullptr);
        std::signal(caught, SIG_DFL);
        std::raise(caught);
    }
}

}  // namespace mmcsim
