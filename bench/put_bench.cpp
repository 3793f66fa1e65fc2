// What a 1 MiB put costs: a simulated SDHC card with one FAT32 partition (and then one exFAT
// partition as mkfs.exfat makes it), a fresh session
// (identification included) putting one 1 MiB file into its root. Blocks written (as the put's
// summary counts them), blocks the card sent (the folder path, the FAT blocks searched, FSInfo and
// every written block read back), port accesses, and the time at 1 us an access. A benchmark, not
// a test: it prints figures and fails on nothing but a broken setup. bench/put_beside_mcopy.sh
// puts the same file with mcopy through the writable plugin and nbdfuse, for the figures beside.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "console/console.h"
#include "sim/port_sim.h"
#include "sim/sim_card.h"

namespace {

constexpr std::uint64_t CARD_BLOCKS = 131072;  // 64 MiB
constexpr std::uint64_t PARTITION_FIRST = 2048;
constexpr std::uint64_t FILE_BYTES = 1024 * 1024;
constexpr double LEGACY_SECONDS_PER_ACCESS = 1e-6;

bool run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "put_bench: failed: %s\n", command.c_str());
        return false;
    }
    return true;
}

struct figures {
    std::int64_t sent;
    std::uint64_t accesses;
};

figures session_on(const std::string& image, const std::string& lines, std::FILE* out) {
    std::string error;
    std::optional<mmcsim::card_image> content = mmcsim::card_image::open_file(image, &error);
    if (!content) {
        std::fprintf(stderr, "put_bench: %s\n", error.c_str());
        std::exit(1);
    }
    mmcsim::card_options options;
    options.kind = mmcsim::card_kind::sdhc;
    mmcsim::simulated_port card(*content, options);
    std::vector<char> input(lines.begin(), lines.end());
    std::FILE* in = fmemopen(input.data(), input.size(), "rb");
    port_sim_attach(&card);
    run_console(in, out);
    port_sim_attach(nullptr);
    std::fclose(in);
    return {card.blocks_sent(), card.counts().accesses()};
}

}  // namespace

int main() {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("put_bench." + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string img = (dir / "card.img").string();
    {
        std::ofstream big(dir / "big.bin", std::ios::binary);
        for (std::uint64_t i = 0; i < FILE_BYTES; ++i) {
            big.put(static_cast<char>(i * 7 + i / 4096));
        }
    }
    if (!run("truncate -s " + std::to_string(CARD_BLOCKS * 512) + " " + img) ||
        !run("echo 'start=" + std::to_string(PARTITION_FIRST) + ", type=c' | sfdisk -q " + img +
             " >/dev/null") ||
        !run("mkfs.fat -F 32 --offset " + std::to_string(PARTITION_FIRST) + " " + img + " " +
             std::to_string((CARD_BLOCKS - PARTITION_FIRST) / 2) + " >/dev/null")) {
        return 1;
    }
    std::filesystem::current_path(dir);
    bool all_done = true;
    for (const char* kind : {"FAT32", "exFAT"}) {
        if (std::string(kind) == "exFAT") {
            const std::string part = (dir / "part.img").string();
            if (!run("truncate -s 0 " + img + " && truncate -s " +
                     std::to_string(CARD_BLOCKS * 512) + " " + img) ||
                !run("echo 'start=" + std::to_string(PARTITION_FIRST) + ", type=7' | sfdisk -q " +
                     img + " >/dev/null") ||
                !run("truncate -s " + std::to_string((CARD_BLOCKS - PARTITION_FIRST) * 512) + " " +
                     part + " && PATH=$PATH:/usr/sbin:/sbin mkfs.exfat " + part + " >/dev/null") ||
                !run("dd if=" + part + " of=" + img + " bs=512 seek=" +
                     std::to_string(PARTITION_FIRST) + " conv=notrunc,sparse status=none")) {
                return 1;
            }
        }
        const std::string said = (dir / "session.txt").string();
        std::FILE* out = std::fopen(said.c_str(), "w");
        const figures identify = session_on(img, "info\n", out);
        const figures put = session_on(img, "put big.bin /\n", out);
        std::fclose(out);
        std::ifstream in(said);
        std::stringstream text;
        text << in.rdbuf();
        std::smatch m;
        const std::string session = text.str();
        const bool done = std::regex_search(
            session, m, std::regex("Put 1 file \\(1048576 bytes\\) .*: ([0-9]+) blocks written"));
        all_done = all_done && done;
        const long long written = done ? std::stoll(m[1]) : -1;
        std::printf("Simulated SDHC card of %llu blocks, MBR and %s (mkfs's defaults), a 1 MiB "
                    "file put into its root from a fresh session%s\n",
                    static_cast<unsigned long long>(CARD_BLOCKS), kind,
                    done ? "" : " (THE PUT FAILED)");
        std::printf("%-40s %10s %10s %14s %12s\n", "", "written", "card sent", "port accesses",
                    "at 1 us each");
        std::printf("%-40s %10s %10lld %14llu %10.1f s\n", "identification alone (info)", "0",
                    static_cast<long long>(identify.sent),
                    static_cast<unsigned long long>(identify.accesses),
                    static_cast<double>(identify.accesses) * LEGACY_SECONDS_PER_ACCESS);
        std::printf("%-40s %10lld %10lld %14llu %10.1f s\n", "put big.bin / (2048 data blocks)",
                    written, static_cast<long long>(put.sent),
                    static_cast<unsigned long long>(put.accesses),
                    static_cast<double>(put.accesses) * LEGACY_SECONDS_PER_ACCESS);
        std::printf("Beyond identification the put read %lld blocks that were no read-back: the "
                    "table, the boot sector, the volume's own structures and folder, the FAT or "
                    "bitmap blocks searched (the card sent %lld, %lld of them read-backs of what "
                    "was written).\n\n",
                    static_cast<long long>(put.sent - identify.sent) - written,
                    static_cast<long long>(put.sent - identify.sent), written);
    }
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return all_done ? 0 : 1;
}
