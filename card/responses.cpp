#include "card/responses.h"

#include "card/busy.h"
#include "card/protocol.h"

std::uint8_t wait_r1_noting(card_bus& bus, r1_rule rule, std::uint8_t* passed_over) {
    *passed_over = FILLER;
    std::uint8_t r = FILLER;
    for (int tries = 0; tries < RESPONSE_POLLS; ++tries) {
        r = bus_exchange(bus, FILLER);
        const bool any = (r & R1_NO_ANSWER) == 0;
        const bool answer = rule == r1_rule::any_answer ? any : r == R1_READY || r == R1_IDLE;
        if (answer) {
            break;
        }
        // An answer has bit 7 clear and so can never equal FILLER, which is why FILLER can stand
        // for none yet.
        if (any && *passed_over == FILLER) {
            *passed_over = r;
        }
    }
    return r;
}

std::uint8_t wait_r1(card_bus& bus, r1_rule rule) {
    std::uint8_t passed_over = FILLER;
    return wait_r1_noting(bus, rule, &passed_over);
}

std::uint8_t wait_response() {
    card_bus bus = line_bus();
    return wait_r1(bus, r1_rule::ready_or_idle);
}

bool wait_not_busy(card_bus& bus) {
    return wait_while_busy(bus, BUSY_WAIT).end == busy_end::ready;
}

card_result r1_answer(card_bus& bus, std::uint8_t command) {
    card_result result{};
    result.command = command;
    result.r1 = wait_r1(bus, r1_rule::any_answer);
    if (result.r1 & R1_NO_ANSWER) {
        result.status = card_status::no_response;
    } else if (result.r1 != R1_READY) {
        result.status = card_status::r1_error;
    } else {
        result.status = card_status::ok;
    }
    return result;
}
