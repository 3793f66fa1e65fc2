// The card's busy time, one rule for every wait on it: after the R1b of STOP_TRANSMISSION or of
// ERASE, after a written block's data response and after a run's stop token the card holds DO low
// until it is done, and lets it go high then. The waits are bounded and, on a bus that carries a
// stop request, give up soon after one is made.
#pragma once

#include <chrono>
#include <cstdint>

#include "card/bus.h"
#include "card/protocol.h"
#include "card/result.h"

// A busy card drives DO low for whole bytes: a byte of 0x00 is busy. Any other byte means DO went
// high in it, so the card was done by its end; waiting for a whole byte of 0xFF instead would take
// the byte in which the busy time ended (0x01 to 0x7F) for one more busy byte. 0x00 is also what an
// R1 of "no error" looks like: while a card is busy, no byte it sends is an answer.
constexpr bool busy_byte(std::uint8_t byte) {
    return byte == 0x00;
}

// A stop request is asked at least this often in a busy wait: every STOP_CHECK_TIME on the steady
// clock, and every stop_check_polls(port_access) polls, which is that time on the slowest exchange
// of a port whose accesses take port_access (a legacy port whose clock the host cannot trust).
constexpr std::chrono::milliseconds STOP_CHECK_TIME{500};
constexpr std::uint32_t stop_check_polls(std::chrono::nanoseconds port_access) {
    const std::chrono::nanoseconds poll = port_access * SPI_EXCHANGE_ACCESSES;
    return poll.count() <= 0 || STOP_CHECK_TIME / poll < 1
               ? 1
               : static_cast<std::uint32_t>(STOP_CHECK_TIME / poll);
}

// After a busy time that ran out: when a selection of its own finds DO high within this, the card
// let go when it was deselected; when not, it is stuck and takes no command. 8 bytes, an R1's
// window; the time covers a card that lets go a little after the selection.
constexpr bounded_wait READY_AGAIN_WAIT{8, std::chrono::milliseconds(10)};

enum class busy_end : std::uint8_t {
    ready,      // a byte that was not busy came
    timed_out,  // still busy when limit was over
    stopped,    // still busy when the bus's stop request said so
};

struct busy_wait {
    busy_end end;
    std::uint32_t polls;  // bytes polled that found the card busy
};

// Clocks 0xFF while the card is busy, at most limit, asking bus.stop_asked (when set) as
// STOP_CHECK_TIME says. Chip select is the caller's.
busy_wait wait_while_busy(card_bus& bus, const bounded_wait& limit);

// The busy wait as a result's status and detail: ok, busy_timeout or stopped, detail the polls.
void wait_busy_into(card_bus& bus, card_result& result, const bounded_wait& limit);

// After a busy wait that did not end ready: the card deselected (a card lets DO go when chip
// select is high), selected again and polled for READY_AGAIN_WAIT, then deselected; nothing is
// sent but 0xFF. ok when DO went high; busy_timeout (detail the polls) when the card still holds
// it low: then it takes no command and nothing it sends is an answer.
card_result ready_again(card_bus& bus);
