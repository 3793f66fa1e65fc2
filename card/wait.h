// The one loop shape of every wait on the card: poll, and give up only once both limits of a
// bounded_wait have passed.
#pragma once

#include <chrono>
#include <cstdint>

#include "card/protocol.h"

struct wait_clock {
    std::chrono::steady_clock::time_point start;
    std::uint32_t polls;
};

inline wait_clock start_wait() {
    return wait_clock{std::chrono::steady_clock::now(), 0};
}

// Counts the poll just made; true when the wait is over: at least limit.polls made and at least
// limit.min_time gone since start_wait.
inline bool wait_over(wait_clock& clock, const bounded_wait& limit) {
    ++clock.polls;
    return clock.polls >= limit.polls &&
           std::chrono::steady_clock::now() - clock.start >= limit.min_time;
}
