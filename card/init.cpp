#include "card/init.h"

#include "card/bus.h"
#include "card/frames.h"
#include "card/protocol.h"
#include "card/responses.h"
#include "card/wait.h"

init_result card_init(init_attempt_hook before_attempt, void* context) {
    init_result result{false, false, 0, 0, FILLER};
    card_bus bus = line_bus();
    wake_up(bus);
    bus_select(bus, 0);
    send_frame_with(bus, CMD_GO_IDLE_STATE, 0, CRC_GO_IDLE_STATE);
    result.r1 = wait_r1(bus, r1_rule::ready_or_idle);
    if (result.r1 != R1_IDLE) {
        return result;
    }
    result.took_reset = true;

    const bounded_wait power_up = power_up_wait(bus.port_access);
    wait_clock clock = start_wait();
    do {
        if (before_attempt != nullptr) {
            before_attempt(context);
        }
        deselect(bus);
        bus_select(bus, 0);
        send_frame_with(bus, CMD_SEND_OP_COND, OP_COND_ARGUMENT, CRC_NONE);
        result.r1 = wait_r1_noting(bus, r1_rule::ready_or_idle, &result.refused);
        ++result.attempts;
    } while (result.r1 == R1_IDLE && !wait_over(clock, power_up));

    // Deselect and give the card eight clocks to release DO, whatever the outcome.
    deselect(bus);
    result.ready = result.r1 == R1_READY;
    return result;
}
