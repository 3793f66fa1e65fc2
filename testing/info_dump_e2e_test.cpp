// `info` and `dump` in the no-hardware program: every kind of simulated card, the failures, and
// dump compared byte for byte with `hexdump -C` of the same card image.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/case_table.h"
#include "testing/pattern.h"
#include "testing/run_program.h"
#include "testing/scratch_folder.h"
#include "testing/sim_fixture.h"
#include "testing/text.h"

namespace {

using harness::scratch_folder;

const std::string HELLO = "Hello!\n";

void write_at(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& b) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A card image file of the given size, sparse where nothing was written.
std::string make_image(const scratch_folder& folder, const char* name, std::uint64_t bytes) {
    const std::string path = (folder / name).string();
    { std::ofstream(path, std::ios::binary); }
    EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(bytes)), 0);
    return path;
}

harness::program_run sim(const std::vector<std::string>& options, const std::string& input,
                         const scratch_folder& folder) {
    std::vector<std::string> argv = {MMCREAD_SIM};
    argv.insert(argv.end(), options.begin(), options.end());
    return harness::run_program(argv, input, folder.path().string());
}

// What `hexdump -C -s $((N*512)) -n 512 IMAGE` prints.
std::string hexdump_of(const std::string& image, std::uint64_t block) {
    const harness::program_run run = harness::run_program(
        {HEXDUMP, "-C", "-s", std::to_string(block * 512), "-n", "512", image}, "");
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
}

std::vector<std::uint8_t> text_bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A card of 64 blocks of the test pattern, block 0 starting EB 3C.
std::string pattern_image(const scratch_folder& folder) {
    const std::string path = make_image(folder, "card.bin", 64 * 512);
    std::vector<std::uint8_t> bytes = harness::pattern_bytes(64);
    bytes[0] = 0xEB;
    bytes[1] = 0x3C;
    write_at(path, 0, bytes);
    return path;
}

// An image of a card of blocks blocks, sparse but for block n past the 64-block pattern image: each
// 16-byte line of it reads "block " and n in ten digits, as the card serves it.
std::string served_image(const scratch_folder& folder, std::uint64_t blocks, std::uint64_t n) {
    const std::string path = make_image(folder, "expected.bin", blocks * 512);
    char line[17];
    std::snprintf(line, sizeof line, "block %010llu", static_cast<unsigned long long>(n));
    std::string block;
    for (int i = 0; i < 32; ++i) {
        block += line;
    }
    write_at(path, n * 512, text_bytes(block));
    return path;
}

struct info_case {
    const char* name;  // the kind, as --card takes it
    std::string printed;
};

const info_case INFO_CASES[] = {
    {"mmc", "Card: MMC\n"
            "Capacity: 64 blocks of 512 bytes (32768 bytes, 0.03 MiB)\n"},
    {"sd1", "Card: SD v1\n"
            "Capacity: 64 blocks of 512 bytes (32768 bytes, 0.03 MiB)\n"},
    {"sd2", "Card: SD v2\n"
            "Capacity: 64 blocks of 512 bytes (32768 bytes, 0.03 MiB)\n"},
    {"sdhc", "Card: SDHC/SDXC\n"
             "Capacity: 1024 blocks of 512 bytes (524288 bytes, 0.50 MiB)\n"},
};

class info_on_kind : public ::testing::TestWithParam<info_case> {};

// The first two lines are the kind's; the rest are the register fields, one a line, in the order
// and forms shown.
TEST_P(info_on_kind, prints_the_kind_then_the_register_fields) {
    const info_case& c = GetParam();
    scratch_folder folder;
    const std::string image = pattern_image(folder);
    const harness::program_run run = sim({"--card", c.name, image}, "info\nexit\n", folder);
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.out.substr(0, HELLO.size() + c.printed.size()), HELLO + c.printed) << run.out;
    const std::vector<std::string> labels = {
        "Manufacturer ID: 0x", "OEM: ", "Product: ", "Revision: ", "Serial number: 0x",
        "Manufactured: ",      "CSD: ", "CID: ",     "OCR: "};
    std::size_t at = HELLO.size() + c.printed.size();
    for (const std::string& label : labels) {
        EXPECT_EQ(run.out.compare(at, label.size(), label), 0) << label << " at\n"
                                                               << run.out.substr(at);
        at = run.out.find('\n', at) + 1;
    }
    EXPECT_EQ(at, run.out.size()) << "nothing after OCR";
}

INSTANTIATE_TEST_SUITE_P(info_command, info_on_kind, ::testing::ValuesIn(INFO_CASES),
                         harness::case_name());

// An SDHC session exactly as the operator sees it, registers and all.
TEST(info_command, sdhc_session) {
    scratch_folder folder;
    const std::string image = pattern_image(folder);
    const harness::program_run run =
        sim({"--card", "sdhc", "--blocks", "15523840", image}, "info\nexit\n", folder);
    EXPECT_EQ(run.out, HELLO +
                           "Card: SDHC/SDXC\n"
                           "Capacity: 15523840 blocks of 512 bytes (7948206080 bytes, 7.40 GiB)\n"
                           "Manufacturer ID: 0x5A\n"
                           "OEM: SM\n"
                           "Product: SIMHC\n"
                           "Revision: 1.3\n"
                           "Serial number: 0x5EC0DE03\n"
                           "Manufactured: 2015-06\n"
                           "CSD: 400E00325B5900003B377F800A400067\n"
                           "CID: 5A534D53494D4843135EC0DE0300F6BF\n"
                           "OCR: C0FF8000\n");
}

// An MMC before SPEC_VERS 3: a 24-bit manufacturer, no OEM, seven characters, a 24-bit serial.
TEST(info_command, mmc_with_the_old_cid_layout) {
    scratch_folder folder;
    const std::string image = pattern_image(folder);
    const harness::program_run run =
        sim({"--card", "mmc", "--mmc-version", "2", image}, "info\nexit\n", folder);
    EXPECT_EQ(run.out, HELLO +
                           "Card: MMC\n"
                           "Capacity: 64 blocks of 512 bytes (32768 bytes, 0.03 MiB)\n"
                           "Manufacturer ID: 0x5A\n"
                           "OEM: none in this CID layout\n"
                           "Product: SIMMMC1\n"
                           "Revision: 1.2\n"
                           "Serial number: 0x0000A51C\n"
                           "Manufactured: 2001-03\n"
                           "CSD: " +
                           run.out.substr(run.out.find("CSD: ") + 5, 32) +
                           "\n"
                           "CID: 00005A53494D4D4D43311200A51C3439\n"
                           "OCR: not read (only SD v2 cards are asked)\n");
}

// A version-4 MMC of more than 2 GB gives its size in EXT_CSD's SEC_COUNT and takes block
// numbers: info shows EXT_CSD, and dump reads the last block, past 4 GiB, as hexdump -C shows it.
TEST(info_command, mmc_version_4_over_2_gb_sized_by_ext_csd) {
    scratch_folder folder;
    const std::string image = pattern_image(folder);
    const std::uint64_t blocks = (std::uint64_t{1} << 23) + 1;
    const std::uint64_t last = blocks - 1;
    const std::string expected_image = served_image(folder, blocks, last);
    const harness::program_run run = sim({"--card", "mmc", "--mmc-version", "4", "--ext-csd-rev",
                                          "5", "--blocks", std::to_string(blocks), image},
                                         "info\ndump " + std::to_string(last) + "\ndump 3\ndump " +
                                             std::to_string(blocks) + "\nexit\n",
                                         folder);
    EXPECT_EQ(run.err, "");
    const std::string csd = run.out.substr(run.out.find("CSD: ") + 5, 32);
    EXPECT_EQ(run.out,
              HELLO +
                  "Card: MMC\n"
                  "Capacity: 8388609 blocks of 512 bytes (4294967808 bytes, 4.00 GiB)\n"
                  "Manufacturer ID: 0x5A\n"
                  "OEM: 0x4D\n"
                  "Product: SIMMC3\n"
                  "Revision: 3.1\n"
                  "Serial number: 0x1D2C3B4A\n"
                  "Manufactured: 2014-09\n"
                  "CSD: " +
                  csd +
                  "\n"
                  "CID: 5A004D53494D4D4333311D2C3B4A91BB\n"
                  "EXT_CSD_REV: 5 (MMC 4.41)\n"
                  "EXT_CSD bytes 192-215: 050002000300000000000000000000000000000001008000\n"
                  "SEC_COUNT: 8388609 sectors, sector addressed (over 2 GiB)\n"
                  "OCR: not read (only SD v2 cards are asked)\n" +
                  hexdump_of(expected_image, last) + hexdump_of(image, 3) +
                  "Block 8388609 is past the end of the card (8388609 blocks, 0 to "
                  "8388608): nothing read.\n");
    // C_SIZE (bits 73-62, in bytes 6 to 8) 0xFFF: the CSD alone does not say the size.
    EXPECT_EQ((std::stoul(csd.substr(12, 6), nullptr, 16) >> 6) & 0xFFF, 0xFFFu) << csd;
}

struct mmc_version_case {
    const char* name;
    std::vector<std::string> options;
    std::uint64_t blocks;
    const char* ext_csd;  // what info says after the CID; empty: no EXT_CSD
};

const mmc_version_case mmc_version_cases[] = {
    {"version_3_2_gb", {"--mmc-version", "3"}, 4194304, ""},
    {"version_4_rev_1_csd",
     {"--mmc-version", "4", "--ext-csd-rev", "1"},
     4194304,
     "EXT_CSD_REV: 1 (MMC 4.1)\n"
     "EXT_CSD bytes 192-215: 010002000300000000000000000000000000000000000000\n"
     "SEC_COUNT: none before EXT_CSD_REV 2: the CSD gives the capacity\n"},
    {"version_4_rev_2_sec_count",
     {"--mmc-version", "4", "--ext-csd-rev", "2"},
     4194304,
     "EXT_CSD_REV: 2 (MMC 4.2)\n"
     "EXT_CSD bytes 192-215: 020002000300000000000000000000000000000000004000\n"
     "SEC_COUNT: 4194304 sectors, byte addressed\n"},
    {"version_4_small",
     {"--mmc-version", "4"},
     64,
     "EXT_CSD_REV: 3 (MMC 4.3)\n"
     "EXT_CSD bytes 192-215: 030002000300000000000000000000000000000040000000\n"
     "SEC_COUNT: 64 sectors, byte addressed\n"},
    {"version_0", {"--mmc-version", "0"}, 64, ""},
    {"version_1", {"--mmc-version", "1"}, 64, ""},
    {"version_2", {"--mmc-version", "2"}, 64, ""},
};

class mmc_of_version : public ::testing::TestWithParam<mmc_version_case> {};

// MMCs of 2 GB, the largest a CSD states (C_SIZE 0xFFF, C_SIZE_MULT 7, READ_BL_LEN 10), are byte
// addressed: their size comes from the CSD, or from SEC_COUNT where EXT_CSD has one, and the last
// block reads. Each version of the MMC identifies, EXT_CSD shown from version 4 on.
TEST_P(mmc_of_version, mmc_of_2_gb_and_every_version) {
    const mmc_version_case& c = GetParam();
    scratch_folder folder;
    std::vector<std::string> options = {"--card", "mmc", "--blocks", std::to_string(c.blocks)};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const std::string image = pattern_image(folder);
    options.push_back(image);
    const std::uint64_t last = c.blocks - 1;
    const harness::program_run run =
        sim(options, "info\ndump " + std::to_string(last) + "\nexit\n", folder);
    char capacity[80];
    std::snprintf(capacity, sizeof capacity, "Capacity: %llu blocks of 512 bytes",
                  static_cast<unsigned long long>(c.blocks));
    EXPECT_EQ(run.out.find(capacity), HELLO.size() + 10) << run.out;
    const std::size_t after_cid = run.out.find('\n', run.out.find("CID: ")) + 1;
    const std::size_t ocr = run.out.find("OCR: ");
    EXPECT_EQ(run.out.substr(after_cid, ocr - after_cid), c.ext_csd);
    const std::string dumped = c.blocks > 64
                                   ? hexdump_of(served_image(folder, c.blocks, last), last)
                                   : hexdump_of(image, last);
    EXPECT_NE(run.out.find(dumped), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Block "), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(info_command, mmc_of_version, ::testing::ValuesIn(mmc_version_cases),
                         harness::case_name());

struct cmd8_case {
    const char* name;
    const char* kind;
    const char* version;
    int send_if_cond, send_ext_csd;  // CMD8 lines with each name
};

const cmd8_case cmd8_cases[] = {
    {"sd1", "sd1", "4", 1, 0},
    {"sd2", "sd2", "4", 1, 0},
    {"sdhc", "sdhc", "4", 1, 0},
    // The host's SEND_IF_COND, refused by the MMC as SEND_EXT_CSD.
    {"mmc_version_3", "mmc", "3", 0, 1},
    {"mmc_version_4", "mmc", "4", 0, 2},
};

class cmd8_to_kind : public ::testing::TestWithParam<cmd8_case> {};

// SEND_EXT_CSD goes only to a version-4 MMC, once it is known to be one; an SD card's only CMD8 is
// SEND_IF_COND. Read from the card's decoded trace.
TEST_P(cmd8_to_kind, send_ext_csd_only_to_a_version_4_mmc) {
    const cmd8_case& c = GetParam();
    scratch_folder folder;
    const harness::program_run run = sim({"--card", c.kind, "--mmc-version", c.version, "--trace",
                                          "trace.txt", "--trace-commands", pattern_image(folder)},
                                         "info\ndump 0\nexit\n", folder);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string trace = harness::read_whole_file((folder / "trace.txt").string());
    auto count = [&trace](const std::string& part) {
        int n = 0;
        for (std::size_t at = trace.find(part); at != std::string::npos;
             at = trace.find(part, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("CMD8 SEND_IF_COND arg 0x000001AA"), c.send_if_cond);
    EXPECT_EQ(count("CMD8 SEND_EXT_CSD"), c.send_ext_csd);
    EXPECT_EQ(count("CMD8 "), c.send_if_cond + c.send_ext_csd);
    if (c.send_ext_csd == 2) {
        EXPECT_EQ(count("CMD8 SEND_EXT_CSD arg 0x00000000 -> R1 0x00"), 1) << trace;
        EXPECT_LT(trace.find("CMD1 SEND_OP_COND"), trace.find("SEND_EXT_CSD arg 0x00000000"));
    }
}

INSTANTIATE_TEST_SUITE_P(info_command, cmd8_to_kind, ::testing::ValuesIn(cmd8_cases),
                         harness::case_name());

struct capacity_case {
    const char* name;
    std::vector<std::string> options;
    std::uint64_t image_blocks;
    int status;
    std::string err;
    std::string capacity;  // info's line; empty when refused
};

const capacity_case capacity_cases[] = {
    {"sdhc_rounded_down",
     {"--card", "sdhc", "--blocks", "200000"},
     64,
     0,
     "mmcread-sim: --blocks 200000: the CSD of this kind of card cannot state that size, and "
     "the card says 199680 blocks, the nearest size below; it still answers reads of the 320 "
     "blocks past those, but mmcread takes the size from the CSD and does not read them\n",
     "Capacity: 199680 blocks"},
    {"sdhc_image_grown",
     {"--card", "sdhc"},
     64,
     0,
     "mmcread-sim: the image's 64 blocks: the smallest card of this kind the CSD states has "
     "1024 blocks, and the card says so\n",
     "Capacity: 1024 blocks"},
    {"mmc_version_4_exact",
     {"--mmc-version", "4", "--blocks", "200001"},
     64,
     0,
     "",
     "Capacity: 200001 blocks"},
    {"mmc_version_3_over_2_gib",
     {"--blocks", "4194305"},
     64,
     2,
     "mmcread-sim: --blocks 4194305: an MMC below version 4 (the default card) holds at most "
     "4194304 blocks (2 GiB), the most its CSD states: give --card sdhc for a larger SD card, "
     "--mmc-version 4 for a larger MMC\n"
     "Try 'mmcread-sim --help'.\n",
     ""},
    {"mmc_image_over_2_gib",
     {},
     4194305,
     1,
     "mmcread-sim: cannot use card image card.bin: it holds 4194305 blocks, and an MMC below "
     "version 4 (the default card) holds at most 4194304 blocks (2 GiB), the most its CSD "
     "states: give --card sdhc for an SD card's image, --mmc-version 4 for an MMC's\n",
     ""},
    {"mmc_version_4_image_over_2_gib",
     {"--mmc-version", "4"},
     4194305,
     0,
     "",
     "Capacity: 4194305 blocks"},
    {"sdhc_image_over_2_gib",
     {"--card", "sdhc"},
     4194305,
     0,
     "mmcread-sim: the image's 4194305 blocks: the CSD of this kind of card cannot state that "
     "size, and the card says 4194304 blocks, the nearest size below; it still answers reads of "
     "the 1 block past those, but mmcread takes the size from the CSD and does not read it\n",
     "Capacity: 4194304 blocks"},
};

class simulated_capacity : public ::testing::TestWithParam<capacity_case> {};

// mmcread-sim says when the card states another capacity than the one asked, and refuses an MMC
// the model cannot describe, from --blocks or from the image's size, instead of serving a smaller
// card.
TEST_P(simulated_capacity, simulated_capacity_as_stated_or_refused) {
    const capacity_case& c = GetParam();
    scratch_folder folder;
    make_image(folder, "card.bin", c.image_blocks * 512);
    std::vector<std::string> options = c.options;
    options.push_back("card.bin");
    const harness::program_run run = sim(options, "info\nexit\n", folder);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    if (c.capacity.empty()) {
        EXPECT_EQ(run.out, "");
    } else {
        EXPECT_NE(run.out.find("\n" + c.capacity + " of 512 bytes"), std::string::npos) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(info_command, simulated_capacity, ::testing::ValuesIn(capacity_cases),
                         harness::case_name());

struct failure_case {
    const char* name;
    std::vector<std::string> options;
    std::string report;
};

const std::string NO_CARD =
    "Card identification failed at GO_IDLE_STATE (CMD0): no answer (last byte 0xFF), expected "
    "0x01 (idle).\n"
    "Data in stayed high all through: no card, or chip select (pin 2) or clock (pin 3) not "
    "reaching it, as wired (default)"
    ": --wiring detect tries every known wiring, --wiring list shows them.\n";

const failure_case failure_cases[] = {
    {"no_card", {"--no-card"}, NO_CARD},
    {"cmd8_echo_wrong",
     {"--card", "sd2", "--bad-if-cond-echo"},
     "Card identification failed at SEND_IF_COND (CMD8): echo 0x00000155, expected "
     "0x000001AA: the card cannot run at this voltage (2.7-3.6 V).\n"},
    {"sdhc_never_ready",
     {"--card", "sdhc", "--stuck-idle"},
     "Card identification failed at SD_SEND_OP_COND (ACMD41 with HCS): the card stayed idle "
     "(0x01) after N attempts in at least 1 s: it never finished its power-up.\n"},
};

class failed_identification : public ::testing::TestWithParam<failure_case> {};

// A failed identification prints its report and the console goes on: the next command runs, and
// dump, knowing no card, tries the identification again.
TEST_P(failed_identification, failures_and_the_console_goes_on) {
    const failure_case& c = GetParam();
    scratch_folder folder;
    std::vector<std::string> options = c.options;
    options.push_back(pattern_image(folder));
    const harness::program_run run = sim(options, "info\nresp\ndump 0\nexit\n", folder);
    std::string out = run.out;
    // The attempt count depends on the machine's speed.
    for (std::size_t at = out.find("after "); at != std::string::npos;
         at = out.find("after ", at + 1)) {
        const std::size_t end = out.find(" attempts", at);
        out.replace(at + 6, end - at - 6, "N");
    }
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(out, HELLO + c.report + "response: 0xFF\n" + c.report);
}

INSTANTIATE_TEST_SUITE_P(info_command, failed_identification, ::testing::ValuesIn(failure_cases),
                         harness::case_name());

// dump N against hexdump -C of the very image the card serves.
TEST(dump_command, matches_hexdump) {
    scratch_folder folder;
    // 8 GiB, mostly holes: zeros.
    const std::uint64_t blocks = std::uint64_t{16} << 20;
    const std::string image = make_image(folder, "card.bin", blocks * 512);
    const std::uint64_t past_4_gib = (std::uint64_t{1} << 23) + 12345;
    std::vector<std::uint8_t> mixed(512);
    for (std::size_t i = 0; i < mixed.size(); ++i) {
        mixed[i] = static_cast<std::uint8_t>(i < 48 ? 'A' : i * 37 + (i >> 4));
    }
    write_at(image, past_4_gib * 512, mixed);
    write_at(image, 1 * 512, mixed);
    // Lines repeated, then different, then repeated again to the end.
    std::vector<std::uint8_t> runs(512, 0x00);
    for (std::size_t i = 160; i < 176; ++i) {
        runs[i] = static_cast<std::uint8_t>(i);
    }
    write_at(image, 2 * 512, runs);
    write_at(image, (blocks - 1) * 512, text_bytes(std::string(512, '\x7F')));

    const std::uint64_t dumped[] = {0, 1, 2, past_4_gib, blocks - 1};
    std::string input, expected;
    for (const std::uint64_t n : dumped) {
        input += "dump " + std::to_string(n) + "\n";
        expected += hexdump_of(image, n);
    }
    const harness::program_run run = sim({"--card", "sdhc", image}, input + "exit\n", folder);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, HELLO + expected);
}

// A card that sends zero checksums while CRC checking is off: dump turns it on, so the checksum
// is real and the block is shown.
TEST(dump_command, checksum_real_with_crc_checking_on) {
    scratch_folder folder;
    const std::string image = pattern_image(folder);
    const harness::program_run run =
        sim({"--card", "sd2", "--zero-crc-when-off", image}, "dump 7\nexit\n", folder);
    EXPECT_EQ(run.out, HELLO + hexdump_of(image, 7));
}

// A declared 8 GiB card on a small image: past the image every 16-byte line of block N reads
// "block " and N in ten digits, so a whole block is one line and a "*".
TEST(dump_command, declared_card_past_4_gib) {
    scratch_folder folder;
    const std::string image = pattern_image(folder);
    const std::uint64_t blocks = std::uint64_t{16} << 20;
    const std::uint64_t n = blocks - 2;
    const std::string expected_image = make_image(folder, "expected.bin", blocks * 512);
    char line[17];
    std::snprintf(line, sizeof line, "block %010llu", static_cast<unsigned long long>(n));
    write_at(expected_image, n * 512, text_bytes(harness::repeated(line, 32)));
    const harness::program_run run =
        sim({"--card", "sdhc", "--blocks", std::to_string(blocks), image},
            "dump " + std::to_string(n) + "\nexit\n", folder);
    EXPECT_EQ(run.out, HELLO + hexdump_of(expected_image, n));
    EXPECT_EQ(hexdump_of(expected_image, n),
              "1fffffc00  62 6c 6f 63 6b 20 30 30  31 36 37 37 37 32 31 34  "
              "|block 0016777214|\n*\n1fffffe00\n");
}

// Malformed or missing numbers and blocks past the end: one line each, and nothing read.
TEST(dump_command, refused_numbers_read_nothing) {
    scratch_folder folder;
    const std::string image = pattern_image(folder);
    const std::string input =
        "dump\ndump \ndumpx\ndump x\ndump -1\ndump +1\ndump 1x\ndump 0x10\n"
        "dump 99999999999999999999\ninfo\ndump 64\ndump 18446744073709551615\n"
        "exit\n";
    const harness::program_run run =
        sim({"--card", "sd2", "--trace", "trace.txt", "--trace-commands", image}, input, folder);
    const std::string missing = "dump needs a block number: dump N, N decimal from 0.\n";
    auto bad = [](const std::string& rest) {
        return "Not a block number: \"" + rest + "\" (dump N, N decimal from 0).\n";
    };
    std::string info = run.out.substr(run.out.find("Card: "));
    info = info.substr(0, info.find("Block 64"));
    EXPECT_EQ(run.out, HELLO + missing + missing + bad("x") + bad(" x") + bad(" -1") + bad(" +1") +
                           bad(" 1x") + bad(" 0x10") + bad(" 99999999999999999999") + info +
                           "Block 64 is past the end of the card (64 blocks, 0 to 63): nothing "
                           "read.\n"
                           "Block 18446744073709551615 is past the end of the card (64 blocks, 0 "
                           "to 63): nothing read.\n");
    const std::string trace = harness::read_whole_file((folder / "trace.txt").string());
    EXPECT_EQ(trace.find("CMD17"), std::string::npos);
    EXPECT_EQ(trace.find("CMD59"), std::string::npos);
}

// The card found by info serves the dumps after it; init forgets it, so the next dump identifies
// the card again; a dump with no card known identifies it first.
TEST(dump_command, session_keeps_the_card_until_init) {
    scratch_folder folder;
    const std::string image = pattern_image(folder);
    const harness::program_run run =
        sim({"--card", "sd1", "--trace", "trace.txt", "--trace-commands", image},
            "dump 3\ninfo\ndump 1\ndump 2\ninit\ndump 4\nexit\n", folder);
    const std::string trace = harness::read_whole_file((folder / "trace.txt").string());
    int identifications = 0;
    for (std::size_t at = trace.find("CMD8 "); at != std::string::npos;
         at = trace.find("CMD8 ", at + 1)) {
        ++identifications;
    }
    EXPECT_EQ(identifications, 3) << trace;
    std::string expected = hexdump_of(image, 3);
    EXPECT_EQ(run.out.substr(HELLO.size(), expected.size()), expected);
    EXPECT_NE(run.out.find("Uspjeh: 1\n" + hexdump_of(image, 4)), std::string::npos) << run.out;
}

struct read_failure_case {
    const char* name;
    std::vector<std::string> options;
    std::string printed;
};

const read_failure_case read_failure_cases[] = {
    {"error_token",
     {"--fault", "error-token", "--fault-block", "5"},
     "Block 5 not read: error token 0x08 (out of range).\n"},
    {"no_token",
     {"--fault", "no-token", "--fault-block", "5"},
     "Block 5 not read: no data token within 2048 bytes and 100 ms.\n"},
    {"r1_error",
     {"--fault", "r1-error", "--fault-block", "5", "--fault-r1", "0x40"},
     "Block 5 not read: READ_SINGLE_BLOCK (CMD17) answered 0x40 (parameter error).\n"},
};

class failed_read : public ::testing::TestWithParam<read_failure_case> {};

// A failed read names the block and the reason, and the next dump goes on reading.
TEST_P(failed_read, says_which_block_and_why) {
    const read_failure_case& c = GetParam();
    scratch_folder folder;
    std::vector<std::string> options = {"--card", "sd2"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    options.push_back(pattern_image(folder));
    const harness::program_run run = sim(options, "dump 5\ndump 6\nexit\n", folder);
    EXPECT_EQ(run.out, HELLO + c.printed + hexdump_of((folder / "card.bin").string(), 6));
}

INSTANTIATE_TEST_SUITE_P(dump_command, failed_read, ::testing::ValuesIn(read_failure_cases),
                         harness::case_name());

// init, read, resp and file behave on SD version 1 exactly as on an MMC of the same timing, and
// read still shows block 0 after info on byte-addressed cards that refuse init or are only known
// to be byte addressed from their EXT_CSD.
TEST(original_commands, unchanged_on_every_kind) {
    std::string mmc_output, mmc_image;
    for (const char* kind : {"mmc", "sd1"}) {
        scratch_folder folder;
        const std::string image = pattern_image(folder);
        const harness::program_run run = sim({"--card", kind, "--idle-attempts", "2", image},
                                             "init\nread\nresp\nfile img.bin\n3\nexit\n", folder);
        const std::string copy = harness::read_whole_file((folder / "img.bin").string());
        if (mmc_output.empty()) {
            mmc_output = run.out;
            mmc_image = copy;
            EXPECT_EQ(copy, harness::read_whole_file(image).substr(0, 3 * 512));
        } else {
            EXPECT_EQ(run.out, mmc_output) << kind;
            EXPECT_EQ(copy, mmc_image) << kind;
        }
    }
    const std::string read_line = mmc_output.substr(mmc_output.find("Uspjeh: 1\n") + 10, 1025);
    for (const std::vector<std::string>& kind :
         {std::vector<std::string>{"--card", "sd2"}, {"--card", "mmc", "--mmc-version", "4"}}) {
        scratch_folder folder;
        std::vector<std::string> options = kind;
        options.push_back(pattern_image(folder));
        const harness::program_run run = sim(options, "info\nread\nexit\n", folder);
        EXPECT_EQ(run.out.substr(run.out.size() - read_line.size()), read_line) << kind.back();
    }
}

struct block_addressed_case {
    const char* name;
    std::vector<std::string> options;
    const char* type;
};

const block_addressed_case block_addressed_cases[] = {
    {"sdhc", {"--card", "sdhc"}, "SDHC/SDXC"},
    {"mmc_over_2_gb", {"--card", "mmc", "--mmc-version", "4", "--blocks", "8388608"}, "MMC"},
};

class known_block_addressed : public ::testing::TestWithParam<block_addressed_case> {};

// read and file send byte addresses: on a card the session knows to take block numbers (from
// info or dump) they refuse, naming the commands that read it, and file leaves no file. Once the
// card is forgotten (init), they run as always.
TEST_P(known_block_addressed, refused_on_a_card_known_to_be_block_addressed) {
    const block_addressed_case& c = GetParam();
    for (const char* first : {"info", "dump 0"}) {
        scratch_folder folder;
        std::vector<std::string> options = c.options;
        options.push_back(pattern_image(folder));
        const std::string then = "init\nread\nfile forgotten.bin\n2\nexit\n";
        const harness::program_run run =
            sim(options, std::string(first) + "\nread\nfile img.bin\n2\n" + then, folder);
        auto refusal = [&c](const char* command) {
            return std::string("The card is block addressed (") + c.type + "): " + command +
                   " sends byte addresses, which it takes as block numbers: nothing read. "
                   "Use dump N for block N, image NAME for the whole card.\n";
        };
        const std::string expected =
            refusal("read") + "Koliko blokova? " + refusal("file") + "Done!\n";
        const std::size_t at = run.out.find(refusal("read"));
        ASSERT_NE(at, std::string::npos) << first << "\n" << run.out;
        EXPECT_EQ(run.out.substr(at, expected.size()), expected) << first;
        EXPECT_FALSE(std::filesystem::exists(folder / "img.bin")) << first;
        // After init the card is not known: the same commands as on a card never identified.
        const harness::program_run unknown = sim(options, then, folder);
        EXPECT_EQ(run.out.substr(at + expected.size()), unknown.out.substr(HELLO.size())) << first;
        EXPECT_TRUE(std::filesystem::exists(folder / "forgotten.bin")) << first;
    }
}

INSTANTIATE_TEST_SUITE_P(original_commands, known_block_addressed,
                         ::testing::ValuesIn(block_addressed_cases), harness::case_name());

}  // namespace
