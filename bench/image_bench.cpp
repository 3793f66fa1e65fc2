// The image command beside the file command on the simulated card: port accesses per block and per
// data byte (command, polls, token, data, CRC and trailing clocks included), blocks a second of a
// whole copy, and the time a block takes on a legacy port at 1 us per access. A benchmark, not a
// test: it prints figures and fails on nothing but a broken setup.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "card/identify.h"
#include "card/protocol.h"
#include "card/reads.h"
#include "console/console.h"
#include "nbd/served_card.h"
#include "sim/port_sim.h"
#include "sim/sim_card.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::uint32_t CARD_BLOCKS = 16 * 1024 * 1024 / 512;  // 16 MiB
constexpr int RUN_BLOCKS = 64;

std::uint64_t total_accesses(const mmcsim::simulated_port& port) {
    const auto& c = port.counts();
    return c.data_reads + c.data_writes + c.status_reads + c.bad_accesses;
}

std::vector<std::uint8_t> card_content() {
    std::vector<std::uint8_t> bytes(std::size_t{CARD_BLOCKS} * 512);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 512);
    }
    return bytes;
}

// The card's timing: answers at once (as the figures of the file command were first measured), or
// as the simulated MMC answers by default (NCR 1 byte, the token after 2 bytes).
mmcsim::card_options card_of(bool immediate) {
    mmcsim::card_options options;
    options.kind = mmcsim::card_kind::mmc;
    if (immediate) {
        options.ncr = 0;
        options.access_bytes = 0;
    }
    return options;
}

struct per_block {
    double file, image, image_run;
};

per_block accesses_per_block(bool immediate) {
    mmcsim::simulated_port card(mmcsim::card_image::from_bytes(card_content()), card_of(immediate));
    port_sim_attach(&card);
    card_info info{};
    if (!card_ok(card_identify(&info).result)) {
        std::fprintf(stderr, "the simulated card was not identified\n");
        return {0, 0, 0};
    }
    std::uint8_t block[BLOCK_BYTES];
    // The file command's read sends its frames without a CRC: measured before checking is on.
    std::uint64_t before = total_accesses(card);
    read_block(block, BLOCK_BYTES, BLOCK_BYTES);
    const std::uint64_t file = total_accesses(card) - before;
    card_bus bus = fast_bus();
    set_crc_checking(bus, true);

    before = total_accesses(card);
    bus = fast_bus();
    read_single_block(bus, info.block_addressing, 1, block);
    const std::uint64_t image = total_accesses(card) - before;

    before = total_accesses(card);
    bus = fast_bus();
    run_begin(bus, info.block_addressing, 0);
    for (int i = 0; i < RUN_BLOCKS; ++i) {
        run_next(bus, block);
    }
    run_end(bus);
    const std::uint64_t run = total_accesses(card) - before;
    port_sim_attach(nullptr);
    return {static_cast<double>(file), static_cast<double>(image),
            static_cast<double>(run) / RUN_BLOCKS};
}

struct copy_figures {
    double seconds;
    std::uint64_t accesses;
};

// A whole copy as the operator makes it, with the command's own console lines.
copy_figures copy_card(const std::string& lines, std::FILE* null_out) {
    std::vector<char> input(lines.begin(), lines.end());
    std::FILE* in = fmemopen(input.data(), input.size(), "rb");
    mmcsim::simulated_port card(mmcsim::card_image::from_bytes(card_content()), card_of(false));
    port_sim_attach(&card);
    const auto start = clock_type::now();
    run_console(in, null_out);
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    port_sim_attach(nullptr);
    std::fclose(in);
    return {seconds, total_accesses(card)};
}

// The whole card through the nbdkit plugin's reads, in requests of the size nbdcopy makes.
copy_figures serve_card_whole() {
    constexpr std::uint32_t REQUEST_BYTES = 256 * 1024;
    mmcsim::simulated_port card(mmcsim::card_image::from_bytes(card_content()), card_of(false));
    port_sim_attach(&card);
    served_card served;
    std::string error;
    copy_figures figures{0, 0};
    if (!serve_card(served, &error)) {
        std::fprintf(stderr, "the simulated card was not served: %s\n", error.c_str());
        port_sim_attach(nullptr);
        return figures;
    }
    std::vector<std::uint8_t> buffer(REQUEST_BYTES);
    const std::uint64_t before = total_accesses(card);
    const auto start = clock_type::now();
    for (std::uint64_t offset = 0; offset < std::uint64_t{CARD_BLOCKS} * BLOCK_BYTES;
         offset += REQUEST_BYTES) {
        read_served(served, buffer.data(), REQUEST_BYTES, offset, &error);
    }
    figures.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    figures.accesses = total_accesses(card) - before;
    stop_serving(served);
    port_sim_attach(nullptr);
    return figures;
}

}  // namespace

int main() {
    std::FILE* null_out = std::fopen("/dev/null", "w");
    if (null_out == nullptr) {
        std::perror("/dev/null");
        return 1;
    }
    const per_block immediate = accesses_per_block(true);
    const per_block typical = accesses_per_block(false);

    std::string folder = (std::filesystem::temp_directory_path() / "mmcread-bench-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) {
        std::perror("temporary folder");
        return 1;
    }
    const std::string file_path = folder + "/file.img";
    const std::string image_path = folder + "/image.img";
    const copy_figures file = copy_card(
        "init\nfile " + file_path + "\n" + std::to_string(CARD_BLOCKS) + "\nexit\n", null_out);
    const copy_figures image = copy_card("image " + image_path + "\nexit\n", null_out);
    std::remove(file_path.c_str());
    std::remove(image_path.c_str());
    std::remove((image_path + ".map").c_str());
    rmdir(folder.c_str());

    std::printf(
        "                                           file       image   image, CMD18 runs\n");
    std::printf("port accesses per block, card at once    %7.0f     %7.0f     %7.0f\n",
                immediate.file, immediate.image, immediate.image_run);
    std::printf("port accesses per block, NCR 1, token 2  %7.0f     %7.0f     %7.0f\n",
                typical.file, typical.image, typical.image_run);
    std::printf("port accesses per data byte              %7.1f     %7.1f     %7.1f\n",
                typical.file / 512, typical.image / 512, typical.image_run / 512);
    std::printf("legacy port at 1 us per access, a block  %5.1f ms    %5.1f ms    %5.1f ms\n",
                typical.file / 1000, typical.image / 1000, typical.image_run / 1000);
    std::printf("legacy port, kB/s                        %7.1f     %7.1f     %7.1f\n",
                512e3 / typical.file, 512e3 / typical.image, 512e3 / typical.image_run);
    std::printf("copy of a 16 MiB card on the simulated card: file %.0f blocks/s (%.2f s), "
                "image %.0f blocks/s (%.2f s)\n",
                CARD_BLOCKS / file.seconds, file.seconds, CARD_BLOCKS / image.seconds,
                image.seconds);
    std::printf("port accesses of the whole copy per block: file %.0f, image %.0f\n",
                static_cast<double>(file.accesses) / CARD_BLOCKS,
                static_cast<double>(image.accesses) / CARD_BLOCKS);
    const copy_figures served = serve_card_whole();
    std::printf(
        "the whole card through the nbdkit plugin's reads, 256 KiB requests: %.0f port "
        "accesses per block (%+.2f %% of image), %.0f blocks/s\n",
        static_cast<double>(served.accesses) / CARD_BLOCKS,
        100.0 * (static_cast<double>(served.accesses) / static_cast<double>(image.accesses) - 1),
        CARD_BLOCKS / served.seconds);
    std::fclose(null_out);
    return 0;
}
