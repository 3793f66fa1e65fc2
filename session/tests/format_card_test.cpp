// A layout put on the simulated card through the door and the write engine: the erase boundary
// each kind of card states, a format that reads back as the layout, and one stopped part way.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "card/reads.h"
#include "session/format_card.h"
#include "session/open_card.h"
#include "sim/card_registers.h"
#include "testing/case_table.h"
#include "testing/sim_fixture.h"

namespace {

constexpr std::uint64_t CARD_BLOCKS = 32768;  // 16 MiB

class format_card : public harness::sim_card_test {
  protected:
    session::opening opened(mmcsim::card_kind kind) {
        mmcsim::card_options options;
        options.kind = kind;
        options.blocks = CARD_BLOCKS;
        insert(options);
        // Every byte of a format traced would take more memory than the test is worth.
        port->set_trace({});
        return session::open_card_for(session::card_purpose::write);
    }

    mmcvol::format_layout layout_for(const session::write_target& target) {
        mmcvol::format_request r;
        r.capacity_blocks = target.card.capacity_blocks;
        r.erase_boundary_blocks = session::card_erase_boundary(target).blocks;
        r.label = "TEST";
        auto l = mmcvol::lay_out_format(r);
        EXPECT_TRUE(l.ok()) << l.error();
        return l.value();
    }
};

struct boundary_case {
    const char* name;
    mmcsim::card_kind kind;
    bool from_sd_status;
};

const boundary_case boundary_cases[] = {
    {"mmc_erase_group", mmcsim::card_kind::mmc, false},
    {"sd1_allocation_unit", mmcsim::card_kind::sd1, true},
    {"sd2_allocation_unit", mmcsim::card_kind::sd2, true},
    {"sdhc_allocation_unit", mmcsim::card_kind::sdhc, true},
};

class card_boundary : public format_card, public ::testing::WithParamInterface<boundary_case> {};

TEST_P(card_boundary, is_the_one_the_card_states) {
    const boundary_case& c = GetParam();
    session::opening o = opened(c.kind);
    ASSERT_TRUE(o) << static_cast<int>(o.refused.kind);
    const session::erase_boundary b = session::card_erase_boundary(o.card->target());
    EXPECT_EQ(b.from_sd_status, c.from_sd_status);
    const std::uint64_t expected = c.kind == mmcsim::card_kind::mmc
                                       ? mmcsim::mmc_erase_group_blocks(CARD_BLOCKS)
                                   : c.kind == mmcsim::card_kind::sdhc ? 8192
                                                                       : 1024;
    EXPECT_EQ(b.blocks, expected);
}

INSTANTIATE_TEST_SUITE_P(kinds, card_boundary, ::testing::ValuesIn(boundary_cases),
                         harness::case_name());

// Every block of the layout reads back from the card as the layout has it, zeros included, and
// the block after the layout's end keeps the card's own bytes.
TEST_F(format_card, the_card_reads_back_as_the_layout) {
    session::opening o = opened(mmcsim::card_kind::sd2);
    ASSERT_TRUE(o);
    const session::write_target& target = o.card->target();
    const mmcvol::format_layout l = layout_for(target);
    std::uint64_t last_settled = 0;
    const session::format_written w =
        session::write_layout(target, l, [&](std::uint64_t settled) { last_settled = settled; });
    EXPECT_TRUE(session::format_done(w));
    EXPECT_EQ(w.blocks, l.end_block());
    EXPECT_EQ(last_settled, l.end_block());
    EXPECT_EQ(w.pieces.written + w.pieces.erased, l.end_block());
    EXPECT_GT(w.pieces.erased, 0u) << "the zero stretches are erased";
    card_bus bus = fast_bus();
    std::vector<std::uint8_t> block(BLOCK_BYTES);
    std::size_t next = 0;
    for (std::uint64_t b = 0; b <= l.end_block(); ++b) {
        ASSERT_EQ(read_single_block(bus, target.card.block_addressing, b, block.data()).status,
                  card_status::ok);
        std::vector<std::uint8_t> wanted(BLOCK_BYTES, 0);
        if (next < l.blocks.size() && l.blocks[next].block == b) {
            std::memcpy(wanted.data(), l.blocks[next++].bytes.data(), BLOCK_BYTES);
        }
        if (b == l.end_block()) {
            EXPECT_NE(block, wanted) << "block " << b << " past the layout was written";
        } else {
            ASSERT_EQ(block, wanted) << "block " << b;
        }
    }
}

bool stop_now() {
    return true;
}

// A stop request is seen after the first run: the format says it stopped, not that it is done.
TEST_F(format_card, a_stop_request_leaves_it_not_done) {
    session::opening o = opened(mmcsim::card_kind::sd2);
    ASSERT_TRUE(o);
    session::write_target target = o.card->target();
    target.stop_asked = stop_now;
    const mmcvol::format_layout l = layout_for(target);
    const session::format_written w = session::write_layout(target, l);
    ASSERT_TRUE(w.pieces.stop.has_value());
    EXPECT_EQ(*w.pieces.stop, session::pieces_stop::interrupted);
    EXPECT_FALSE(session::format_done(w));
    EXPECT_LT(w.pieces.written + w.pieces.erased, l.end_block());
}

}  // namespace
