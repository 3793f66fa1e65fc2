// The console's words for initialisation and identification on the simulated card, with what
// the card saw on the wire.
#include "console/card_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "card/bus.h"
#include "card/protocol.h"
#include "link/lines.h"
#include "testing/captured_output.h"
#include "testing/case_table.h"
#include "testing/sim_fixture.h"
#include "testing/text.h"

namespace {

using harness::sim_card_test;

const char RESET[] = "CS1 FFx10 CS0 40 00 00 00 00 95";
const char ATTEMPT[] = " CS1 FF CS0 41 00 FF C0 00 FF";
const char ATTEMPT_PRINTED[] = "Sending Command 1\n";
const char CMD0_IDLE[] = "CMD0 0x00000000 -> 0x01";
const char CMD1_IDLE[] = "CMD1 0x00FFC000 -> 0x01";

struct init_case {
    const char* name;
    mmcsim::card_options options;
    bool initialised;
    std::string printed;
    std::string wire;
    std::vector<std::string> commands;  // as the card decoded them
    int cs_after;                       // chip select when card_init returns
};

class initialisation_outcome : public sim_card_test,
                               public ::testing::WithParamInterface<init_case> {};

TEST_P(initialisation_outcome, printed_and_on_the_wire) {
    const init_case& c = GetParam();
    insert(c.options);
    harness::captured_output out;
    EXPECT_EQ(init_card(out.stream()), c.initialised);
    EXPECT_EQ(out.text(), c.printed);
    EXPECT_EQ(wire(), c.wire);
    EXPECT_EQ(commands(), c.commands);
    EXPECT_EQ(port->read(0x378) & DEFAULT_WIRING.cs, c.cs_after);
}

mmcsim::card_options idle_attempts(int n) {
    mmcsim::card_options options;
    options.idle_attempts = n;
    return options;
}
mmcsim::card_options no_card() {
    mmcsim::card_options options;
    options.present = false;
    return options;
}

const init_case init_cases[] = {
    {"idle_twice_then_ready",
     idle_attempts(2),
     true,
     harness::repeated(ATTEMPT_PRINTED, 3) + "RESPONSE WAS GOOD\n"
                                             "MMC INITIALIZED AND SET TO SPI MODE PROPERLY.\n",
     RESET + std::string(" FF>01") + harness::repeated(std::string(ATTEMPT) + " FF>01", 2) +
         ATTEMPT + " FF>00 CS1 FF",
     {CMD0_IDLE, CMD1_IDLE, CMD1_IDLE, "CMD1 0x00FFC000 -> 0x00"},
     DEFAULT_WIRING.cs},
    // No answer to the reset: nothing printed, the card left selected.
    {"no_card_fails_silently_with_card_selected",
     no_card(),
     false,
     "",
     RESET + std::string(" FFx9"),
     {},
     0},
};

INSTANTIATE_TEST_SUITE_P(cards, initialisation_outcome, ::testing::ValuesIn(init_cases),
                         harness::case_name());

using initialisation = sim_card_test;

// Given up only once both limits have passed: the attempt count and the second of steady clock.
TEST_F(initialisation, card_that_never_leaves_idle_is_given_up) {
    mmcsim::card_options options;
    options.stuck_idle = true;
    insert(options);
    harness::captured_output out;
    const bounded_wait power_up = power_up_wait(line_bus().port_access);
    // A second on the slowest port, 1 us an access: attempts of 8 bytes at 58 accesses each.
    EXPECT_EQ(power_up.polls, 2155u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(init_card(out.stream()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, power_up.min_time);
    const std::size_t attempts = commands().size() - 1;
    EXPECT_GE(attempts, static_cast<std::size_t>(power_up.polls));
    EXPECT_EQ(out.text(), harness::repeated(ATTEMPT_PRINTED, static_cast<int>(attempts)) +
                              "Card did not leave idle state after " + std::to_string(attempts) +
                              " attempts.\n");
    const std::string w = wire();
    EXPECT_EQ(w.substr(w.size() - 34), "CS0 41 00 FF C0 00 FF FF>01 CS1 FF");
    EXPECT_EQ(port->read(0x378) & DEFAULT_WIRING.cs, DEFAULT_WIRING.cs);
}

const char STAYED_HIGH[] =
    "Data in stayed high all through: no card, or chip select (pin 2) or clock (pin 3) not "
    "reaching it, as wired (default)"
    ": --wiring detect tries every known wiring, --wiring list shows them.\n";

struct failure_case {
    const char* name;
    mmcsim::card_kind kind;
    bool present;
    bool bad_echo;
    bool stuck_idle;
    std::string report;
    std::string last_command;  // as the trace names it; empty when the card decoded none
};

const failure_case FAILURES[] = {
    {"no_card", mmcsim::card_kind::mmc, false, false, false,
     std::string("Card identification failed at GO_IDLE_STATE (CMD0): no answer (last byte 0xFF), "
                 "expected 0x01 (idle).\n") +
         STAYED_HIGH,
     ""},
    {"cmd8_echo_wrong", mmcsim::card_kind::sd2, true, true, false,
     "Card identification failed at SEND_IF_COND (CMD8): echo 0x00000155, expected 0x000001AA: "
     "the card cannot run at this voltage (2.7-3.6 V).\n",
     "CMD8 SEND_IF_COND arg 0x000001AA -> R1 0x01 R7 0x00000155"},
    {"acmd41_never_ready", mmcsim::card_kind::sdhc, true, false, true,
     "Card identification failed at SD_SEND_OP_COND (ACMD41 with HCS): the card stayed idle "
     "(0x01) after N attempts in at least 1 s: it never finished its power-up.\n",
     "ACMD41 SD_SEND_OP_COND arg 0x40000000 -> R1 0x01"},
    {"sd1_never_ready_without_hcs", mmcsim::card_kind::sd1, true, false, true,
     "Card identification failed at SD_SEND_OP_COND (ACMD41 without HCS): the card stayed idle "
     "(0x01) after N attempts in at least 1 s: it never finished its power-up; an SDHC card "
     "stays idle when asked without HCS, as a card that refused SEND_IF_COND is asked.\n",
     "ACMD41 SD_SEND_OP_COND arg 0x00000000 -> R1 0x01"},
    {"mmc_never_ready", mmcsim::card_kind::mmc, true, false, true,
     "Card identification failed at SEND_OP_COND (CMD1): the card stayed idle (0x01) after N "
     "attempts in at least 1 s: it never finished its power-up.\n",
     "CMD1 SEND_OP_COND arg 0x00FFC000 -> R1 0x01"},
};

// The attempt count varies with the speed of the machine; the rest of the report does not.
std::string without_count(std::string text) {
    const std::size_t after = text.find("after ");
    const std::size_t end = text.find(" attempts");
    if (after != std::string::npos && end != std::string::npos && end > after) {
        text.replace(after + 6, end - after - 6, "N");
    }
    return text;
}

class failed_identification : public sim_card_test,
                              public ::testing::WithParamInterface<failure_case> {};

TEST_P(failed_identification, failures_report_the_step_and_deselect) {
    const failure_case& c = GetParam();
    mmcsim::card_options options;
    options.kind = c.kind;
    options.present = c.present;
    options.bad_if_cond_echo = c.bad_echo;
    options.stuck_idle = c.stuck_idle;
    insert(options);
    // A card that stays idle is asked some hundred thousand times: only the end of the trace is
    // kept.
    std::deque<mmcsim::trace_event> last;
    port->set_trace([&last](const mmcsim::trace_event& e) {
        last.push_back(e);
        if (last.size() > 200) {
            last.pop_front();
        }
    });
    harness::captured_output out;
    card_info info{};
    EXPECT_FALSE(identify_card(&info, out.stream()));
    trace.assign(last.begin(), last.end());
    EXPECT_EQ(without_count(out.text()), c.report);
    const std::vector<std::string> seen = named_commands();
    if (c.last_command.empty()) {
        EXPECT_TRUE(seen.empty());
    } else {
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), c.last_command);
    }
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(wire().substr(wire().size() - 6), "CS1 FF") << "deselected at the end";
}

INSTANTIATE_TEST_SUITE_P(identification, failed_identification, ::testing::ValuesIn(FAILURES),
                         harness::case_name());

}  // namespace
