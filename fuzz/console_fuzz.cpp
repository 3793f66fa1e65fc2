// libFuzzer target: arbitrary bytes as the operator's input, the simulated card on the port. The
// first byte picks the card, its kind and its faults, so the error paths are fuzzed too. Image
// files land in a scratch folder that is emptied after every input.
#include <dirent.h>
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
#include "testing/pattern.h"

namespace {

constexpr std::uint32_t FUZZ_CARD_BLOCKS = 16;  // small, so a copy of the whole card stays fast

std::string& scratch_folder() {
    static std::string folder = [] {
        std::string name =
            (std::filesystem::temp_directory_path() / "mmcread-fuzz-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr || chdir(name.c_str()) != 0) {
            std::perror("scratch folder");
            std::abort();
        }
        return name;
    }();
    return folder;
}

void empty_scratch_folder() {
    DIR* dir = opendir(scratch_folder().c_str());
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            std::remove((scratch_folder() + "/" + name).c_str());
        }
    }
    closedir(dir);
}

mmcsim::card_options card_for(std::uint8_t selector) {
    mmcsim::card_options options;
    options.ncr = selector & 0x07;
    // The kind shares the low bits with the timing: every kind is met with several NCRs.
    const mmcsim::card_kind kinds[] = {mmcsim::card_kind::mmc, mmcsim::card_kind::sd1,
                                       mmcsim::card_kind::sd2, mmcsim::card_kind::sdhc};
    options.kind = kinds[selector & 0x03];
    options.idle_attempts = (selector >> 3) & 0x03;
    switch (selector >> 5) {
    case 1:
        options.present = false;
        break;
    case 2:
        // A card that never leaves idle state holds "init" for a second of steady clock, too
        // long for a fuzz input; a card that stays idle for many attempts takes the same path.
        options.idle_attempts = 200;
        break;
    case 3:
        options.fault_block = 1;
        options.fault = mmcsim::block_fault::r1_error;
        break;
    case 4:
        options.fault_block = 2;
        options.fault = mmcsim::block_fault::error_token;
        break;
    case 5:
        options.fault_block = 0;
        options.fault = mmcsim::block_fault::bad_crc;
        break;
    case 6:
        options.pull_after_blocks = 3;
        break;
    default:
        break;
    }
    return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    scratch_folder();
    mmcsim::simulated_port port(
        mmcsim::card_image::from_bytes(harness::pattern_bytes(FUZZ_CARD_BLOCKS)),
        card_for(data[0]));
    port_sim_attach(&port);

    // No '/' anywhere: every name the file command opens stays inside the scratch folder.
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    for (char& c : input) {
        if (c == '/') {
            c = '_';
        }
    }
    input.push_back('\0');  // fmemopen wants a non-empty buffer; the console sees one NUL more
    std::FILE* in = fmemopen(input.data(), input.size(), "rb");
    std::FILE* out = std::fopen("/dev/null", "w");
    if (in != nullptr && out != nullptr) {
        run_console(in, out);
    }
    if (in != nullptr) {
        std::fclose(in);
    }
    if (out != nullptr) {
        std::fclose(out);
    }
    port_sim_attach(nullptr);
    empty_scratch_folder();
    return 0;
}
