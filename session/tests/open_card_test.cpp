// The front door on the simulated card: what each purpose sends before it hands the card over,
// what refuses it, and that CRC checking is handed back on every way out.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "session/open_card.h"
#include "session/reasons.h"
#include "testing/case_table.h"
#include "testing/sim_fixture.h"

namespace {

using session::card_purpose;
using session::fault_kind;

class door : public harness::sim_card_test {
  protected:
    // The indexes of the commands sent since from, as the card decoded them.
    std::vector<int> sent(std::size_t from = 0) const {
        std::vector<int> indexes;
        for (std::size_t i = from; i < trace.size(); ++i) {
            if (trace[i].what == mmcsim::trace_event::kind::command) {
                indexes.push_back(trace[i].index);
            }
        }
        return indexes;
    }

    // Whether the last command was CRC_ON_OFF turning checking off.
    bool ends_with_crc_off() const {
        for (std::size_t i = trace.size(); i-- > 0;) {
            if (trace[i].what == mmcsim::trace_event::kind::command) {
                return trace[i].index == 59 && trace[i].argument == 0;
            }
        }
        return false;
    }
};

bool has(const std::vector<int>& commands, int index) {
    for (const int c : commands) {
        if (c == index) {
            return true;
        }
    }
    return false;
}

struct door_case {
    const char* name;
    card_purpose purpose;
    mmcsim::card_kind kind;
    mmcsim::write_protect protect;
    bool present;
    fault_kind refused;  // none: opened
    bool crc_on;         // CRC_ON_OFF sent to turn checking on
    bool scr_read;       // SEND_SCR (ACMD51) sent: the write preparations
};

const door_case door_cases[] = {
    {"file_reads", card_purpose::file_reads, mmcsim::card_kind::sd2, mmcsim::write_protect::none,
     true, fault_kind::none, true, false},
    {"image_of_a_protected_card", card_purpose::image, mmcsim::card_kind::sdhc,
     mmcsim::write_protect::temporary, true, fault_kind::none, true, false},
    {"write", card_purpose::write, mmcsim::card_kind::sd2, mmcsim::write_protect::none, true,
     fault_kind::none, true, true},
    {"write_to_an_mmc_reads_no_scr", card_purpose::write, mmcsim::card_kind::mmc,
     mmcsim::write_protect::none, true, fault_kind::none, true, false},
    {"write_protected_tmp", card_purpose::write, mmcsim::card_kind::sd2,
     mmcsim::write_protect::temporary, true, fault_kind::write_protected, false, false},
    {"probe_protected_perm", card_purpose::probe, mmcsim::card_kind::sdhc,
     mmcsim::write_protect::permanent, true, fault_kind::write_protected, false, false},
    {"served_writable_protected_is_served", card_purpose::serve_writable, mmcsim::card_kind::sdhc,
     mmcsim::write_protect::temporary, true, fault_kind::none, true, false},
    {"no_card", card_purpose::verify, mmcsim::card_kind::sd2, mmcsim::write_protect::none, false,
     fault_kind::no_card, false, false},
    {"identify_only", card_purpose::identify, mmcsim::card_kind::sd2, mmcsim::write_protect::none,
     true, fault_kind::none, false, false},
};

class door_purpose : public door, public ::testing::WithParamInterface<door_case> {};

TEST_P(door_purpose, sends_what_the_purpose_needs) {
    const door_case& c = GetParam();
    mmcsim::card_options options;
    options.kind = c.kind;
    options.protect = c.protect;
    options.present = c.present;
    insert(options);
    {
        session::opening opened = session::open_card_for(c.purpose);
        EXPECT_EQ(opened.refused.kind, c.refused) << session::fault_text(opened.refused);
        EXPECT_EQ(static_cast<bool>(opened), c.refused == fault_kind::none);
        if (opened && c.purpose == card_purpose::serve_writable) {
            EXPECT_EQ(opened.card->protection(), session::write_refusal::temporary_protection);
        }
        if (c.refused == fault_kind::write_protected) {
            // The card that said no is named.
            EXPECT_TRUE(opened.refused.found_known);
        }
        const std::vector<int> commands = sent();
        EXPECT_EQ(has(commands, 59), c.crc_on);
        EXPECT_EQ(has(commands, 51), c.scr_read);
    }
    if (c.crc_on) {
        EXPECT_TRUE(ends_with_crc_off()) << "CRC checking left on";
    }
}

INSTANTIATE_TEST_SUITE_P(door, door_purpose, ::testing::ValuesIn(door_cases), harness::case_name());

// An exception out of the command that holds the card still hands CRC checking back, once.
TEST_F(door, crc_checking_is_handed_back_when_an_exception_leaves) {
    insert();
    try {
        session::opening opened = session::open_card_for(card_purpose::image);
        ASSERT_TRUE(opened);
        throw std::runtime_error("the command failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(ends_with_crc_off());
    std::size_t offs = 0;
    for (const mmcsim::trace_event& e : trace) {
        offs += e.what == mmcsim::trace_event::kind::command && e.index == 59 && e.argument == 0;
    }
    EXPECT_EQ(offs, 1u);
}

// Closed once by hand, the card is not closed again by the destructor; a card gone is sent
// nothing at all.
TEST_F(door, closing_is_done_once_and_never_to_a_card_gone) {
    insert();
    {
        session::opening opened = session::open_card_for(card_purpose::verify);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(session::fault_none(opened.card->close()));
    }
    const std::size_t after_close = trace.size();
    EXPECT_TRUE(ends_with_crc_off());
    {
        session::opening opened = session::open_card_for(card_purpose::verify);
        ASSERT_TRUE(opened);
        const std::size_t opened_at = trace.size();
        opened.card->card_gone();
        EXPECT_EQ(trace.size(), opened_at);
        ASSERT_GT(opened_at, after_close);
    }
    EXPECT_FALSE(ends_with_crc_off());
}

// A card known from before is not identified again for reading; a write identifies afresh.
TEST_F(door, a_known_card_is_taken_for_reads_but_not_for_writes) {
    insert();
    session::opening first = session::open_card_for(card_purpose::identify);
    ASSERT_TRUE(first);
    const card_info known = first.card->card();
    session::door_options options;
    options.known = &known;
    std::size_t from = trace.size();
    {
        session::opening opened = session::open_card_for(card_purpose::file_reads, options);
        ASSERT_TRUE(opened);
        EXPECT_EQ(sent(from).front(), 59);
    }
    from = trace.size();
    {
        session::opening opened = session::open_card_for(card_purpose::write, options);
        ASSERT_TRUE(opened);
        EXPECT_EQ(sent(from).front(), 0) << "a write starts with GO_IDLE_STATE";
    }
}

// Opened again as the same card, another card in the socket is refused and named.
TEST_F(door, another_card_is_refused_when_the_same_is_needed) {
    mmcsim::card_options sd;
    sd.kind = mmcsim::card_kind::sd2;
    insert(sd);
    session::opening first = session::open_card_for(card_purpose::serve);
    ASSERT_TRUE(first);
    const card_info served = first.card->card();
    first.card->close();

    mmcsim::card_options other;
    other.kind = mmcsim::card_kind::sdhc;
    insert(other);
    session::door_options options;
    options.same_as = &served;
    const session::opening again = session::open_card_for(card_purpose::serve, options);
    EXPECT_FALSE(again);
    EXPECT_EQ(again.refused.kind, fault_kind::other_card);
    session::fault_context context;
    context.card = &served;
    const std::string words = session::fault_text(again.refused, context);
    EXPECT_NE(words.find("another card is in the socket"), std::string::npos) << words;
}

}  // namespace
