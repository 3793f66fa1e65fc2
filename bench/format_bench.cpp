// What format costs on the wire: a whole card formatted from a fresh session on simulated cards of
// a few kinds and sizes, the port accesses beyond those of the same session answered no, and the
// time that takes on a legacy port at 1 us an access. A benchmark, not a test: it prints figures
// and fails on nothing but a broken setup.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console/console.h"
#include "sim/port_sim.h"
#include "sim/sim_card.h"

namespace {

constexpr double LEGACY_SECONDS_PER_ACCESS = 1e-6;

struct bench_card {
    const char* what;
    mmcsim::card_kind kind;
    std::uint64_t blocks;
    const char* line;
};

// One fresh session of the console on a blank card; its port accesses. Writes stay in memory.
std::uint64_t session_on(const bench_card& c, const std::string& lines, std::FILE* out) {
    mmcsim::card_options options;
    options.kind = c.kind;
    mmcsim::simulated_port card(
        mmcsim::card_image::from_bytes(std::vector<std::uint8_t>(512, 0)).with_capacity(c.blocks),
        options);
    std::vector<char> input(lines.begin(), lines.end());
    std::FILE* in = fmemopen(input.data(), input.size(), "rb");
    port_sim_attach(&card);
    run_console(in, out);
    port_sim_attach(nullptr);
    std::fclose(in);
    return card.counts().accesses();
}

// The summary's line of blocks written and erased, from the session's output.
std::string summary_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::string found;
    while (std::getline(in, line)) {
        if (line.rfind("Blocks written and read back equal:", 0) == 0) {
            found = line;
        }
    }
    return found;
}

}  // namespace

int main() {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("format_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const bench_card cards[] = {
        {"SD v2 64 MiB, FAT12", mmcsim::card_kind::sd2, 131072, "format"},
        {"SDHC 3.7 GiB, FAT32", mmcsim::card_kind::sdhc, 7774208, "format fat32 \"G CODE\""},
        {"SDHC 32 GB, FAT32", mmcsim::card_kind::sdhc, 62333952, "format"},
        {"SDHC 64 GB, exFAT", mmcsim::card_kind::sdhc, 124735488, "format exfat"},
    };
    std::printf("%-22s %14s %10s  %s\n", "card", "accesses", "1 us each", "the summary");
    for (const bench_card& c : cards) {
        const std::filesystem::path session = dir / "session.txt";
        std::FILE* out = std::fopen(session.c_str(), "w");
        const std::uint64_t asked = session_on(c, std::string(c.line) + "\nno\n", out);
        std::fclose(out);
        out = std::fopen(session.c_str(), "w");
        const std::uint64_t done = session_on(c, std::string(c.line) + "\nyes\n", out) - asked;
        std::fclose(out);
        std::printf("%-22s %14llu %9.0f s  %s\n", c.what, static_cast<unsigned long long>(done),
                    static_cast<double>(done) * LEGACY_SECONDS_PER_ACCESS,
                    summary_of(session).c_str());
    }
    std::filesystem::remove_all(dir);
    return 0;
}
