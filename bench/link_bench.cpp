// Figures of the link through the simulated card: port accesses per byte and per block, the speed
// of a whole copy through the console's file command, the cost of one port access in the port
// model alone, and how much of a copy is spent outside the port operations. A benchmark, not a
// test: it prints figures and fails on nothing but a broken setup.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "card/init.h"
#include "card/protocol.h"
#include "card/reads.h"
#include "console/console.h"
#include "link/spi.h"
#include "platform/port.h"
#include "sim/port_sim.h"
#include "sim/sim_card.h"
#include "testing/pattern.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::uint32_t CARD_MIB = 16;
constexpr std::uint32_t CARD_BLOCKS = CARD_MIB * 1024 * 1024 / 512;
constexpr std::uint64_t MODEL_ACCESSES = 200'000'000;

std::uint64_t total_accesses(const mmcsim::simulated_port& port) {
    const auto& c = port.counts();
    return c.data_reads + c.data_writes + c.status_reads + c.bad_accesses;
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The access pattern of one exchanged byte, on the model directly or through the provider.
template <typename Read, typename Write>
void byte_pattern(Read&& read, Write&& write, std::uint8_t out) {
    for (int bit = 7; bit >= 0; --bit) {
        std::uint16_t v = read(0x378);
        write(0x378, v & ~0x02);
        v = read(0x378);
        write(0x378, (v & ~0x04) | (((out >> bit) & 1) << 2));
        v = read(0x378);
        write(0x378, v | 0x02);
        read(0x379);
    }
    const std::uint16_t v = read(0x378);
    write(0x378, v | 0x04);
}

double ns_per_access(mmcsim::simulated_port& port, bool through_provider) {
    const std::uint64_t before = total_accesses(port);
    const auto start = clock_type::now();
    const std::uint64_t bytes = MODEL_ACCESSES / 58;
    if (through_provider) {
        for (std::uint64_t i = 0; i < bytes; ++i) {
            byte_pattern(port_read, port_write, 0xFF);
        }
    } else {
        auto read = [&](std::uint16_t p) { return port.read(p); };
        auto write = [&](std::uint16_t p, std::uint16_t v) { port.write(p, v); };
        for (std::uint64_t i = 0; i < bytes; ++i) {
            byte_pattern(read, write, 0xFF);
        }
    }
    const double elapsed = seconds_since(start);
    return elapsed * 1e9 / static_cast<double>(total_accesses(port) - before);
}

}  // namespace

int main() {
    std::FILE* null_out = std::fopen("/dev/null", "w");
    if (null_out == nullptr) {
        std::perror("/dev/null");
        return 1;
    }

    // Accesses per byte and per block, from the port model's counters, on a card that answers at
    // once: the figures count the host's own work, not a card's waiting.
    const mmcsim::card_options immediate = mmcsim::with_timing({}, mmcsim::IMMEDIATE_TIMING);
    mmcsim::simulated_port card(mmcsim::card_image::from_bytes(harness::pattern_bytes(CARD_BLOCKS)),
                                immediate);
    port_sim_attach(&card);
    if (!card_init(nullptr, nullptr).ready) {
        std::fprintf(stderr, "the simulated card did not initialise\n");
        return 1;
    }
    std::uint64_t before = total_accesses(card);
    spi_exchange(0xFF);
    const std::uint64_t per_byte = total_accesses(card) - before;
    std::uint8_t block[512];
    before = total_accesses(card);
    if (!read_block(block, 512, 512)) {
        std::fprintf(stderr, "the simulated card did not read a block\n");
        return 1;
    }
    const std::uint64_t per_block = total_accesses(card) - before;

    // A whole copy, as the operator makes it.
    std::string image_path =
        (std::filesystem::temp_directory_path() / "mmcread-bench-XXXXXX").string();
    const int fd = mkstemp(image_path.data());
    if (fd < 0) {
        std::perror("temporary image");
        return 1;
    }
    close(fd);
    const std::string input =
        "init\nfile " + image_path + "\n" + std::to_string(CARD_BLOCKS) + "\nexit\n";
    std::vector<char> input_buffer(input.begin(), input.end());
    std::FILE* in = fmemopen(input_buffer.data(), input_buffer.size(), "rb");
    mmcsim::simulated_port copy_card(
        mmcsim::card_image::from_bytes(harness::pattern_bytes(CARD_BLOCKS)), immediate);
    port_sim_attach(&copy_card);
    const auto copy_start = clock_type::now();
    run_console(in, null_out);
    const double copy_seconds = seconds_since(copy_start);
    const std::uint64_t copy_accesses = total_accesses(copy_card);
    std::fclose(in);
    std::remove(image_path.c_str());

    // The port model alone, with the access pattern of the byte exchange.
    mmcsim::simulated_port model(mmcsim::card_image::from_bytes(std::vector<std::uint8_t>(512)),
                                 {});
    port_sim_attach(&model);
    const double ns_direct = ns_per_access(model, false);
    const double ns_provider = ns_per_access(model, true);
    port_sim_attach(nullptr);

    const double mb = CARD_BLOCKS * 512.0 / 1e6;
    const double port_share = copy_accesses * ns_provider * 1e-9 / copy_seconds;
    std::printf("port accesses per byte exchanged     %llu\n",
                static_cast<unsigned long long>(per_byte));
    std::printf("port accesses per 512-byte block     %llu\n",
                static_cast<unsigned long long>(per_block));
    std::printf("copy of a %u MiB card                %.2f s, %.0f blocks/s, %.2f MB/s\n", CARD_MIB,
                copy_seconds, CARD_BLOCKS / copy_seconds, mb / copy_seconds);
    std::printf("port accesses in the copy            %llu (%.2f ns each on average)\n",
                static_cast<unsigned long long>(copy_accesses),
                copy_seconds * 1e9 / static_cast<double>(copy_accesses));
    std::printf("port model alone, inline             %.2f ns per access\n", ns_direct);
    std::printf("port model through port_read/write   %.2f ns per access\n", ns_provider);
    std::printf("share of the copy outside port ops   %.0f %%\n", 100.0 * (1.0 - port_share));
    std::printf("same copy on a legacy port (1 us per access): about %.0f s, %.1f kB/s\n",
                copy_accesses * 1e-6, mb * 1e3 / (copy_accesses * 1e-6));
    std::fclose(null_out);
    return 0;
}
