// Figures of the link through the simulated card: port accesses per byte, per block read and per
// block written (the fast exchange writing only, the card's busy polls apart), the speed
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

#include "card/identify.h"
#include "card/init.h"
#include "card/protocol.h"
#include "card/reads.h"
#include "card/writes.h"
#include "console/console.h"
#include "link/lines.h"
#include "link/spi.h"
#include "link/spi_fast.h"
#include "link/wiring.h"
#include "platform/port.h"
#include "session/wiring_choice.h"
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
        write(0x378, v & ~DEFAULT_WIRING.sck);
        v = read(0x378);
        write(0x378,
              (v & ~DEFAULT_WIRING.mosi) | (((out >> bit) & 1) != 0 ? DEFAULT_WIRING.mosi : 0));
        v = read(0x378);
        write(0x378, v | DEFAULT_WIRING.sck);
        read(0x379);
    }
    const std::uint16_t v = read(0x378);
    write(0x378, v | DEFAULT_WIRING.mosi);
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

// The accesses of one block written in a WRITE_MULTIPLE_BLOCK run on the fast bus (gap byte,
// 0xFC, data, CRC16, data response, the poll that finds the card ready), and apart from them the
// polls that found the card busy. False when the card did not take the run.
bool write_figures(mmcsim::simulated_port& card, std::uint64_t* per_block, std::uint32_t* busy) {
    card_info info{};
    if (!card_ok(card_identify(&info).result)) {
        return false;
    }
    card_bus bus = fast_bus();
    if (!card_ok(set_crc_checking(bus, true)) || !card_ok(write_run_begin(bus, info, 8, 0))) {
        return false;
    }
    const std::vector<std::uint8_t> data(BLOCK_BYTES, 0x5A);
    const std::uint64_t before = total_accesses(card);
    const card_result next = write_run_next(bus, data.data());
    const std::uint64_t accesses = total_accesses(card) - before;
    const bool ended = card_ok(write_run_end(bus));
    if (!card_ok(next) || !ended) {
        return false;
    }
    *busy = next.detail;
    *per_block = accesses - std::uint64_t{next.detail} * FAST_EXCHANGE_ACCESSES;
    return true;
}

// The accesses of one byte exchanged on the lines, one block read and one block written in a run
// on the fast bus, on a card wired as row and driven so. False when the card did not answer.
bool row_figures(const wiring& row, std::uint64_t* byte, std::uint64_t* block,
                 std::uint64_t* written) {
    mmcsim::card_options options = mmcsim::with_timing({}, mmcsim::IMMEDIATE_TIMING);
    options.wired = row;
    mmcsim::simulated_port card(mmcsim::card_image::from_bytes(harness::pattern_bytes(64)),
                                options);
    port_sim_attach(&card);
    set_wiring(row);
    bool ok = false;
    {
        const cable_in_use cable;
        card_info info{};
        std::uint8_t data[BLOCK_BYTES];
        if (card_ok(card_identify(&info).result)) {
            std::uint64_t before = total_accesses(card);
            spi_exchange(0xFF);
            *byte = total_accesses(card) - before;
            card_bus bus = fast_bus();
            before = total_accesses(card);
            ok = card_ok(read_single_block(bus, info.block_addressing, 1, data));
            *block = total_accesses(card) - before;
            std::uint32_t busy = 0;
            ok = ok && write_figures(card, written, &busy);
        }
    }
    set_wiring(DEFAULT_WIRING);
    port_sim_attach(nullptr);
    return ok;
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

    // A block written, on a card busy for as many bytes as an MMC of the model takes.
    mmcsim::card_options busy_writes = immediate;
    busy_writes.write_busy_bytes = mmcsim::kind_timing(mmcsim::card_kind::mmc).write_busy_bytes;
    mmcsim::simulated_port write_card(
        mmcsim::card_image::from_bytes(harness::pattern_bytes(CARD_BLOCKS)), busy_writes);
    port_sim_attach(&write_card);
    std::uint64_t per_written_block = 0;
    std::uint32_t busy_polls = 0;
    if (!write_figures(write_card, &per_written_block, &busy_polls)) {
        std::fprintf(stderr, "the simulated card did not take a written block\n");
        return 1;
    }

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
    std::printf("port accesses per block written      %llu (in a run, busy polls apart; goal: at "
                "most 8,400)\n",
                static_cast<unsigned long long>(per_written_block));
    std::printf("busy polls after that block          %u (%u accesses each)\n", busy_polls,
                static_cast<unsigned>(FAST_EXCHANGE_ACCESSES));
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
    std::printf("\nport accesses by wiring       byte  block read  block written (in a run)\n");
    for (const wiring& row : WIRINGS) {
        std::uint64_t byte = 0, block = 0, written = 0;
        if (!row_figures(row, &byte, &block, &written)) {
            std::fprintf(stderr, "the simulated card wired as %s did not answer\n", row.name);
            return 1;
        }
        std::printf("  %-26s %4llu  %10llu  %13llu\n", row.name,
                    static_cast<unsigned long long>(byte), static_cast<unsigned long long>(block),
                    static_cast<unsigned long long>(written));
    }
    std::fclose(null_out);
    return 0;
}
