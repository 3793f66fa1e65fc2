// What probe costs on the wire: a simulated 32 GB SDHC card probed from a fresh session, genuine,
// wrapping and dropping the writes past its end; the blocks it writes, the port accesses beyond
// those of the same session answered no, the accesses a block written, and the time that takes on
// a legacy port at 1 us an access. A benchmark, not a test: it prints figures and fails on nothing
// but a broken setup.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "console/console.h"
#include "sim/port_sim.h"
#include "sim/sim_card.h"

namespace {

constexpr std::uint64_t CARD_BLOCKS = 62521344;  // a 32 GB card
constexpr std::uint64_t STORED_BLOCKS = 15523840;
constexpr double LEGACY_SECONDS_PER_ACCESS = 1e-6;

struct probed {
    std::uint64_t accesses;
    std::string out;
};

// One fresh session of the console on the card, answered with lines.
probed session_on(const std::string& lines, std::uint64_t stored, bool drops) {
    mmcsim::card_options options;
    options.kind = mmcsim::card_kind::sdhc;
    options.blocks = CARD_BLOCKS;
    options.fake_capacity = stored;
    options.fake_drops = drops;
    mmcsim::simulated_port card(
        mmcsim::card_image::from_bytes(std::vector<std::uint8_t>(1024 * 512, 0x5A)), options);
    std::vector<char> input(lines.begin(), lines.end());
    std::FILE* in = fmemopen(input.data(), input.size(), "rb");
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    port_sim_attach(&card);
    run_console(in, out);
    port_sim_attach(nullptr);
    std::fclose(in);
    std::fclose(out);
    probed p{card.counts().accesses(), std::string(text, size)};
    std::free(text);
    return p;
}

std::uint64_t blocks_written(const std::string& out) {
    const char* said = std::strstr(out.c_str(), "Blocks written: ");
    return said != nullptr ? std::strtoull(said + std::strlen("Blocks written: "), nullptr, 10) : 0;
}

void print_row(const char* what, std::uint64_t stored, bool drops) {
    const std::uint64_t asked = session_on("probe\nno\n", stored, drops).accesses;
    const probed p = session_on("probe\nyes\n", stored, drops);
    const std::uint64_t accesses = p.accesses - asked;
    const std::uint64_t blocks = blocks_written(p.out);
    const double per_block = blocks != 0 ? static_cast<double>(accesses) / blocks : 0.0;
    const double seconds = static_cast<double>(accesses) * LEGACY_SECONDS_PER_ACCESS;
    std::printf("%-34s %8llu %14llu %10.0f %7.1f min\n", what,
                static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(accesses),
                per_block, seconds / 60);
    if (blocks == 0) {
        std::fputs(p.out.c_str(), stdout);
    }
}

}  // namespace

int main() {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("probe_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("XDG_STATE_HOME", dir.c_str(), 1);
    std::printf("SDHC card of %llu blocks (32 GB), accesses beyond the session answered no:\n",
                static_cast<unsigned long long>(CARD_BLOCKS));
    std::printf("%-34s %8s %14s %10s %11s\n", "", "blocks", "accesses", "a block", "1 us each");
    print_row("genuine", 0, false);
    print_row("wraps at 15,523,840 blocks", STORED_BLOCKS, false);
    print_row("drops the writes past 15,523,840", STORED_BLOCKS, true);
    std::filesystem::remove_all(dir);
    return 0;
}
