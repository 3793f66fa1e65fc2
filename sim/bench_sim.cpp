// Speed of the simulated card as the system sees it: blocks read through the system's own card
// and link code, the port operations served by the model. Prints figures, checks nothing.
// Usage: sim_bench [BLOCKS]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "card/block.h"
#include "card/init.h"
#include "platform/port_sim.h"
#include "sim/sim_card.h"

// Initialises the card through the attached model, then times a loop of single-block reads and
// divides the growth in port accesses by the elapsed time. Bad usage returns 2, a failed set-up or
// read 1.
int main(int argc, char** argv) {
    const long blocks = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 8192;
    // strtol gives 0 for text that is no number, so this refuses that too.
    if (blocks <= 0) {
        std::fprintf(stderr, "sim_bench: BLOCKS must be a positive number\n");
        return 2;
    }
    mmcsim::card_image image = mmcsim::card_image::sample();
    const std::uint64_t card_blocks = image.blocks();
    mmcsim::simulated_port port(image, {});
    port_sim_attach(&port);
    std::FILE* quiet = std::tmpfile();
    if (quiet == nullptr || !card_init(quiet)) {
        std::fprintf(stderr, "sim_bench: the simulated card did not initialise\n");
        return 1;
    }
    static std::uint8_t buffer[512];
    const auto accesses = [&] {
        const auto& n = port.counts();
        return n.data_reads + n.data_writes + n.status_reads;
    };
    // The counts are running totals; subtracting this one keeps card_init's accesses out of the
    // figures.
    const std::uint64_t before = accesses();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < blocks; ++i) {
        // Past the last block the reads start over: on a card of 1000 blocks, i = 1001 reads
        // address 512.
        const auto address = static_cast<std::uint32_t>((i % card_blocks) * 512);
        if (!read_block(buffer, address, 512)) {
            std::fprintf(stderr, "sim_bench: block %ld failed\n", i);
            return 1;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double n = static_cast<double>(accesses() - before);
    // MB is 10^6 bytes: 8192 blocks in 0.5 s print as 8.39 MB/s.
    std::printf(
        "read_block: %ld blocks in %.3f s: %.2f MB/s, %.1f M port accesses/s, %.2f ns each\n",
        blocks, seconds, blocks * 512.0 / seconds / 1e6, n / seconds / 1e6, seconds * 1e9 / n);
    // Detached while port still exists, since the pointer attached is to a local.
    port_sim_attach(nullptr);
    std::fclose(quiet);
    return 0;
}
