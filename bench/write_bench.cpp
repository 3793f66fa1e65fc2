// What write costs on the wire: a simulated SD card written from a fresh session, once with an
// image of blocks that differ (each written and read back) and once with an image of zeros (erased
// and some of it read back); the port accesses a block, beyond those of the session's
// identification and question, and the time that takes on a legacy port at 1 us an access. A
// benchmark, not a test: it prints figures and fails on nothing but a broken setup.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console/console.h"
#include "sim/port_sim.h"
#include "sim/sim_card.h"

namespace {

constexpr std::uint64_t CARD_BLOCKS = 65536;
constexpr std::uint64_t IMAGE_BLOCKS = 4096;
constexpr double LEGACY_SECONDS_PER_ACCESS = 1e-6;

// One fresh session of the console on a card of CARD_BLOCKS blocks of 0x5A; its port accesses.
std::uint64_t session_on(const std::string& lines, std::FILE* out) {
    mmcsim::card_options options;
    options.kind = mmcsim::card_kind::sd2;
    mmcsim::simulated_port card(
        mmcsim::card_image::from_bytes(std::vector<std::uint8_t>(CARD_BLOCKS * 512, 0x5A)),
        options);
    std::vector<char> input(lines.begin(), lines.end());
    std::FILE* in = fmemopen(input.data(), input.size(), "rb");
    port_sim_attach(&card);
    run_console(in, out);
    port_sim_attach(nullptr);
    std::fclose(in);
    return card.counts().accesses();
}

void write_image(const std::string& path, bool zeros) {
    std::vector<char> bytes(IMAGE_BLOCKS * 512);
    for (std::size_t i = 0; i < bytes.size() && !zeros; ++i) {
        bytes[i] = static_cast<char>(i * 7 + i / 512);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void print_row(const char* what, std::uint64_t accesses) {
    const double per_block = static_cast<double>(accesses) / IMAGE_BLOCKS;
    std::printf("%-28s %14llu %12.0f %10.4f s\n", what, static_cast<unsigned long long>(accesses),
                per_block, per_block * LEGACY_SECONDS_PER_ACCESS);
}

}  // namespace

int main() {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("write_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    std::FILE* out = std::fopen((dir / "session.txt").c_str(), "w");
    write_image("data.img", false);
    write_image("zeros.img", true);
    // The same session answered no: identification, the table read for the question.
    const std::uint64_t asked = session_on("write data.img\nno\n", out);
    const std::uint64_t data = session_on("write data.img\nyes\n", out) - asked;
    const std::uint64_t zeros = session_on("write zeros.img\nyes\n", out) - asked;
    std::fclose(out);
    std::printf("SD v2 card, image of %llu blocks, accesses beyond the question's %llu:\n",
                static_cast<unsigned long long>(IMAGE_BLOCKS),
                static_cast<unsigned long long>(asked));
    std::printf("%-28s %14s %12s %12s\n", "", "accesses", "a block", "1 us each");
    print_row("blocks written, read back", data);
    print_row("zero blocks erased", zeros);
    std::filesystem::remove_all(dir);
    return 0;
}
