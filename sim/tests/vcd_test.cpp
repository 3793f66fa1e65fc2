#include "sim/vcd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/sim_card.h"
#include "sim/tests/host.h"
#include "testing/case_table.h"

namespace {

using mmcsim::WIRE_CS;
using mmcsim::WIRE_MISO;
using mmcsim::WIRE_MOSI;
using mmcsim::WIRE_SCK;

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

std::string contents(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        text.append(buffer, n);
    }
    return text;
}

const std::string HEADER = "$version mmcread-sim $end\n"
                           "$comment the card's socket, one time step per port access $end\n"
                           "$timescale 1 us $end\n"
                           "$scope module card $end\n"
                           "$var wire 1 c cs $end\n"
                           "$var wire 1 k sck $end\n"
                           "$var wire 1 o mosi $end\n"
                           "$var wire 1 i miso $end\n"
                           "$upscope $end\n"
                           "$enddefinitions $end\n"
                           "#0\n"
                           "$dumpvars\n";

// What follows the header and the initial levels.
std::string body(const std::string& vcd) {
    const std::size_t end = vcd.find("$end\n", HEADER.size());
    return end == std::string::npos ? "(no end of dumpvars)" : vcd.substr(end + 5);
}

struct header_case {
    const char* name;
    std::uint8_t levels;
    const char* dumpvars;
};

const header_case header_cases[] = {
    {"all_low", 0, "0c\n0k\n0o\n0i\n"},
    {"cs_and_miso_high", WIRE_CS | WIRE_MISO, "1c\n0k\n0o\n1i\n"},
    {"sck_and_mosi_high", WIRE_SCK | WIRE_MOSI, "0c\n1k\n1o\n0i\n"},
};

class vcd_header : public ::testing::TestWithParam<header_case> {};

TEST_P(vcd_header, names_the_four_lines_and_their_levels_at_time_0) {
    const header_case& c = GetParam();
    file_handle f(std::tmpfile());
    ASSERT_TRUE(f);
    mmcsim::vcd_writer writer(f.get(), c.levels);
    EXPECT_EQ(contents(f.get()), HEADER + c.dumpvars + "$end\n") << int{c.levels};
}

INSTANTIATE_TEST_SUITE_P(vcd_writer, vcd_header, ::testing::ValuesIn(header_cases),
                         harness::case_name());

using step = std::pair<std::uint64_t, std::uint8_t>;

struct change_case {
    const char* name;
    std::vector<step> steps;
    std::uint64_t end;
    const char* body;
};

const change_case change_cases[] = {
    {"nothing_changes", {{1, WIRE_MISO}, {2, WIRE_MISO}}, 2, "#2\n"},
    {"one_line", {{3, WIRE_MISO | WIRE_SCK}}, 3, "#3\n1k\n"},
    {"several_lines_at_once_in_a_fixed_order",
     {{1, WIRE_CS | WIRE_SCK | WIRE_MOSI}},
     1,
     "#1\n1c\n1k\n1o\n0i\n"},
    {"back_and_forth",
     {{2, WIRE_MISO | WIRE_SCK}, {3, WIRE_MISO | WIRE_SCK}, {5, WIRE_MISO}, {6, 0}},
     9,
     "#2\n1k\n#5\n0k\n#6\n0i\n#9\n"},
    {"end_at_the_last_change", {{4, 0}}, 4, "#4\n0i\n"},
    {"large_times",
     {{12345678901234ULL, 0}},
     12345678901235ULL,
     "#12345678901234\n0i\n#12345678901235\n"},
};

class vcd_changes : public ::testing::TestWithParam<change_case> {};

TEST_P(vcd_changes, write_a_time_and_a_line_only_for_each_level_that_changes) {
    const change_case& c = GetParam();
    file_handle f(std::tmpfile());
    ASSERT_TRUE(f);
    mmcsim::vcd_writer writer(f.get(), WIRE_MISO);
    for (const step& s : c.steps) {
        writer.levels_at(s.first, s.second);
    }
    EXPECT_TRUE(writer.finish(c.end));
    EXPECT_EQ(body(contents(f.get())), c.body);
}

INSTANTIATE_TEST_SUITE_P(vcd_writer, vcd_changes, ::testing::ValuesIn(change_cases),
                         harness::case_name());

TEST(vcd_writer, finish_reports_a_file_that_cannot_be_written) {
    const std::string name = ::testing::TempDir() + "vcd_writer_read_only.vcd";
    file_handle(std::fopen(name.c_str(), "w"));
    file_handle f(std::fopen(name.c_str(), "r"));
    ASSERT_TRUE(f);
    mmcsim::vcd_writer writer(f.get(), 0);
    writer.levels_at(1, WIRE_CS);
    EXPECT_FALSE(writer.finish(2));
    EXPECT_EQ(writer.error(), EBADF) << "the reason of the first failed write";
    f.reset();
    std::remove(name.c_str());
}

// The changes as the writer put them: each time with the lines written at it ("1k0i").
std::vector<std::pair<std::uint64_t, std::string>> steps_of(const std::string& body) {
    std::vector<std::pair<std::uint64_t, std::string>> steps;
    std::size_t pos = 0;
    while (pos < body.size()) {
        const std::size_t end = body.find('\n', pos);
        const std::string line = body.substr(pos, end - pos);
        pos = end + 1;
        if (line[0] == '#') {
            steps.emplace_back(std::stoull(line.substr(1)), "");
        } else if (!steps.empty()) {
            steps.back().second += line;
        }
    }
    return steps;
}

// The port times each change by its access count, reads included, and DO's move on the falling
// edge shows in the same step as the edge.
TEST(vcd_port, times_are_access_counts_and_do_moves_with_the_falling_edge) {
    mmcsim::simulated_port port(mmcsim::card_image::from_bytes(std::vector<std::uint8_t>(2048)),
                                {});
    file_handle f(std::tmpfile());
    ASSERT_TRUE(f);
    mmcsim::vcd_writer writer(f.get(), port.wire_levels());
    port.set_vcd(&writer);

    simtest::host h(port);  // a read and a write: the clock goes high at access 2
    h.deselect();
    h.clocks(80);
    h.select();
    const std::uint64_t selected_at = port.counts().accesses();
    port.read(simtest::STATUS);
    port.read(simtest::DATA);
    ASSERT_EQ(h.command(0, 0, 0x95), 0x01);  // R1 0x01: DO low for seven bits
    const std::uint64_t accesses = port.counts().accesses();
    port.set_vcd(nullptr);
    port.write(simtest::DATA, 0);  // not recorded any more
    ASSERT_TRUE(writer.finish(accesses));

    const auto steps = steps_of(body(contents(f.get())));
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps.front(), std::make_pair(std::uint64_t{2}, std::string("1k")));
    EXPECT_EQ(steps.back(), std::make_pair(accesses, std::string()));
    int miso_changes = 0;
    bool selected_seen = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(steps[i].first, steps[i - 1].first);
        }
        if (steps[i].second.find("0c") != std::string::npos) {
            EXPECT_EQ(steps[i].first, selected_at);
            selected_seen = true;
        }
        if (steps[i].second.find('i') != std::string::npos) {
            ++miso_changes;
            EXPECT_NE(steps[i].second.find("0k"), std::string::npos)
                << "DO moved at " << steps[i].first << " without a falling edge";
        }
    }
    EXPECT_TRUE(selected_seen);
    EXPECT_EQ(miso_changes, 2);
}

}  // namespace
