// What the file commands read: a simulated 32 GB SDHC card with one FAT32 partition of 32 KiB
// clusters holding a camera's folder of a few hundred photos (8.3 names, one entry each) and a 1 MiB file, each command from a fresh
// session (identification included): data blocks the card sent, port accesses, and the time
// that takes on a legacy port at 1 us an access, beside imaging the whole card. A benchmark, not
// a test: it prints figures and fails on nothing but a broken setup.
//
// The card is a sparse file made here with truncate, sfdisk, mkfs.fat and mcopy; only its FATs
// and files take room on the disk.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "console/console.h"
#include "sim/port_sim.h"
#include "sim/sim_card.h"

namespace {

// A "32 GB" card as sold: 31.9 GB.
constexpr std::uint64_t CARD_BLOCKS = 62333952;
constexpr std::uint64_t PARTITION_FIRST = 2048;
constexpr int FOLDER_FILES = 300;
// The blocks those 300 entries, "." and ".." and the end mark fill: 303 of 32 bytes.
constexpr int FOLDER_BLOCKS = (303 * 32 + 511) / 512;
constexpr int PATH_LEVELS = 10;
constexpr std::uint64_t BIG_FILE_BYTES = 1024 * 1024;
constexpr double LEGACY_SECONDS_PER_ACCESS = 1e-6;

bool run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "files_bench: failed: %s\n", command.c_str());
        return false;
    }
    return true;
}

bool make_card(const std::filesystem::path& dir) {
    const std::string img = (dir / "card.img").string();
    const std::string files = (dir / "files").string();
    std::filesystem::create_directories(dir / "files" / "DCIM" / "100PHOTO");
    // A path of PATH_LEVELS folders, a file at its end.
    std::filesystem::path deep = dir / "files" / "DCIM";
    for (int level = 1; level <= PATH_LEVELS; ++level) {
        deep /= "L" + std::to_string(level);
    }
    std::filesystem::create_directories(deep);
    if (std::FILE* end = std::fopen((deep / "END.TXT").c_str(), "wb")) {
        std::fputs("the end\n", end);
        std::fclose(end);
    }
    for (int i = 0; i < FOLDER_FILES; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "IMG_%04d.JPG", i + 1);
        std::FILE* f = std::fopen((dir / "files" / "DCIM" / "100PHOTO" / name).c_str(), "wb");
        if (f == nullptr) {
            return false;
        }
        std::fprintf(f, "photo %d\n", i);
        std::fclose(f);
    }
    std::vector<std::uint8_t> big(BIG_FILE_BYTES);
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    }
    std::FILE* f = std::fopen((dir / "files" / "DCIM" / "BIG.JPG").c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
    const std::uint64_t partition_blocks = CARD_BLOCKS - PARTITION_FIRST;
    return run("truncate -s " + std::to_string(CARD_BLOCKS * 512) + " " + img) &&
           run("echo 'start=" + std::to_string(PARTITION_FIRST) + ", type=c' | sfdisk -q " + img +
               " >/dev/null") &&
           run("mkfs.fat -F 32 -s 64 --offset " + std::to_string(PARTITION_FIRST) + " " + img +
               " " + std::to_string(partition_blocks / 2) + " >/dev/null") &&
           run("MTOOLS_SKIP_CHECK=1 mcopy -s -m -i " + img + "@@" +
               std::to_string(PARTITION_FIRST * 512) + " " + files + "/DCIM ::");
}

struct figures {
    std::int64_t blocks;
    std::uint64_t accesses;
};

// One fresh session of the console on the card, its output to out.
figures session_on(const std::string& image, const std::string& lines, std::FILE* out) {
    std::string error;
    std::optional<mmcsim::card_image> content = mmcsim::card_image::open_file(image, &error);
    if (!content) {
        std::fprintf(stderr, "files_bench: %s\n", error.c_str());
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

void print_row(const char* what, const figures& f) {
    const double seconds = static_cast<double>(f.accesses) * LEGACY_SECONDS_PER_ACCESS;
    std::printf("%-34s %10lld %14llu %12.1f s\n", what, static_cast<long long>(f.blocks),
                static_cast<unsigned long long>(f.accesses), seconds);
}

}  // namespace

int main() {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("files_bench." + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    if (!make_card(dir)) {
        return 1;
    }
    const std::string image = (dir / "card.img").string();
    std::filesystem::current_path(dir);
    std::FILE* out = std::fopen((dir / "session.txt").c_str(), "w");
    const figures identify = session_on(image, "info\n", out);
    const figures ls = session_on(image, "ls /DCIM/100PHOTO\n", out);
    const figures copy = session_on(image, "copy /DCIM/BIG.JPG big.jpg\n", out);
    std::string deep_path = "/DCIM";
    for (int level = 1; level <= PATH_LEVELS; ++level) {
        deep_path += "/L" + std::to_string(level);
    }
    const figures deep = session_on(image, "ls " + deep_path + "/END.TXT\n", out);
    std::fclose(out);
    bool same = std::filesystem::file_size(dir / "big.jpg") == BIG_FILE_BYTES &&
                run("cmp -s " + (dir / "big.jpg").string() + " " +
                    (dir / "files" / "DCIM" / "BIG.JPG").string());
    std::printf("Simulated SDHC card of %llu blocks (%.1f GB), FAT32 of 32 KiB clusters, "
                "%d files in /DCIM/100PHOTO, a 1 MiB /DCIM/BIG.JPG%s\n",
                static_cast<unsigned long long>(CARD_BLOCKS), CARD_BLOCKS * 512 / 1e9, FOLDER_FILES,
                same ? "" : " (THE COPY DIFFERS)");
    std::printf("%-34s %10s %14s %14s\n", "from a fresh session", "blocks", "port accesses",
                "at 1 us each");
    print_row("identification alone (info)", identify);
    print_row("ls /DCIM/100PHOTO", ls);
    print_row("copy /DCIM/BIG.JPG (2048 blocks)", copy);
    print_row("ls of a file 11 folders down", deep);
    // The whole card at the copy's accesses per block.
    const double per_block = static_cast<double>(copy.accesses - identify.accesses) /
                             static_cast<double>(copy.blocks - identify.blocks);
    const double whole = per_block * CARD_BLOCKS * LEGACY_SECONDS_PER_ACCESS;
    std::printf("%-34s %10llu %14.0f %10.1f days\n", "image of the whole card (estimate)",
                static_cast<unsigned long long>(CARD_BLOCKS), per_block * CARD_BLOCKS,
                whole / 86400);
    // Beyond identification every command reads the table (1), the boot sector (1), a FAT block
    // (1) and the root folder's first block (1).
    constexpr long long BASE = 4;
    std::printf("Blocks beyond identification and the %lld of table, boot sector, FAT and root:\n",
                BASE);
    std::printf("  ls /DCIM/100PHOTO %lld (the folder's %d blocks up to its end mark, and DCIM's "
                "1: goal at most its blocks + 2)\n",
                static_cast<long long>(ls.blocks - identify.blocks) - BASE, FOLDER_BLOCKS);
    std::printf("  a path %d folders below DCIM %lld (the folders' %d blocks up to each name, and "
                "the FAT blocks of their chains: goal at most one block a level beyond the "
                "folders' blocks, %d)\n",
                PATH_LEVELS, static_cast<long long>(deep.blocks - identify.blocks) - BASE,
                PATH_LEVELS + 1, 2 * (PATH_LEVELS + 1));
    std::printf("  copy /DCIM/BIG.JPG %lld (goal at most 2048 + the FAT blocks of its chain, 1 "
                "here, + DCIM's 1)\n",
                static_cast<long long>(copy.blocks - identify.blocks) - BASE);
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return same ? 0 : 1;
}
