#include "card/busy.h"

#include "card/frames.h"
#include "card/wait.h"

busy_wait wait_while_busy(card_bus& bus, const bounded_wait& limit) {
    wait_clock clock = start_wait();
    const std::uint32_t check_every = stop_check_polls(bus.port_access);
    std::uint32_t since_check = 0;
    auto checked_at = clock.start;
    while (busy_byte(bus_exchange(bus, FILLER))) {
        if (wait_over(clock, limit)) {
            return busy_wait{busy_end::timed_out, clock.polls};
        }
        if (bus.stop_asked == nullptr) {
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (++since_check >= check_every || now - checked_at >= STOP_CHECK_TIME) {
            since_check = 0;
            checked_at = now;
            if (bus.stop_asked()) {
                return busy_wait{busy_end::stopped, clock.polls};
            }
        }
    }
    return busy_wait{busy_end::ready, clock.polls};
}

void wait_busy_into(card_bus& bus, card_result& result, const bounded_wait& limit) {
    const busy_wait waited = wait_while_busy(bus, limit);
    if (waited.end == busy_end::timed_out) {
        result.status = card_status::busy_timeout;
    } else if (waited.end == busy_end::stopped) {
        result.status = card_status::stopped;
    }
    result.detail = waited.polls;
}

card_result ready_again(card_bus& bus) {
    card_result result{};
    result.status = card_status::ok;
    deselect(bus);
    bus_select(bus, 0);
    const busy_wait waited = wait_while_busy(bus, READY_AGAIN_WAIT);
    deselect(bus);
    if (waited.end != busy_end::ready) {
        result.status = card_status::busy_timeout;
    }
    result.detail = waited.polls;
    result.line = bus.line;
    return result;
}
