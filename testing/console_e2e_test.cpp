// The no-hardware program as a user runs it: console input piped in, output compared byte for
// byte, image files compared with the card's blocks.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "card/protocol.h"
#include "platform/lpt1.h"
#include "testing/case_table.h"
#include "testing/pattern.h"
#include "testing/run_program.h"
#include "testing/scratch_folder.h"
#include "testing/sim_fixture.h"

namespace {

const std::string HELLO = "Hello!\n";
const std::string INIT_OK =
    "Sending Command 1\nRESPONSE WAS GOOD\nMMC INITIALIZED AND SET TO SPI MODE PROPERLY.\n"
    "Uspjeh: 1\n";
const std::string PROMPT = "Koliko blokova? ";
const std::string FAILED = "Gre\x9Aka!\n";

// The progress lines of the first `lines` blocks of a copy of `of` blocks.
std::string progress(int lines, int of = 0) {
    std::string text;
    for (int i = 1; i <= lines; ++i) {
        text +=
            "Reading block " + std::to_string(i) + "/" + std::to_string(of ? of : lines) + "...\n";
    }
    return text;
}

// A card image whose block 0 begins EB 3C, as a FAT boot sector does.
std::vector<std::uint8_t> card_bytes() {
    std::vector<std::uint8_t> bytes = harness::pattern_bytes(16);
    bytes[0] = 0xEB;
    bytes[1] = 0x3C;
    return bytes;
}

std::string blocks_of(const std::vector<std::uint8_t>& bytes, int n) {
    return std::string(bytes.begin(), bytes.begin() + n * 512);
}

using harness::scratch_folder;

struct session_case {
    const char* name;
    std::vector<std::string> options;
    std::string input;
    std::string output;                        // after "Hello!\n"
    std::map<std::string, std::string> files;  // name in the folder -> content
};

class sessions : public ::testing::TestWithParam<session_case> {};

TEST_P(sessions, output_and_images) {
    const session_case& c = GetParam();
    scratch_folder folder;
    const std::vector<std::uint8_t> card = card_bytes();
    {
        std::ofstream((folder / "card.bin").string(), std::ios::binary)
            .write(reinterpret_cast<const char*>(card.data()), card.size());
    }
    // The expected output counts on a card that answers at once and is ready at the first try,
    // unless a case names other timing.
    std::vector<std::string> argv = {MMCREAD_SIM, "--ncr=0", "--access-bytes=0",
                                     "--idle-attempts=0"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back("card.bin");

    const harness::program_run run = harness::run_program(argv, c.input, folder.path().string());

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, HELLO + c.output);
    EXPECT_EQ(run.err.find("setup-time"), std::string::npos) << run.err;
    for (const auto& [name, content] : c.files) {
        const std::string path = (folder.path() / name).string();
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << name << " was not created";
        EXPECT_TRUE(harness::read_whole_file(path) == content)
            << name << " holds " << st.st_size << " bytes, expected " << content.size();
    }
}

std::string hex_line(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string line;
    for (int i = 0; i < 512; ++i) {
        line += digits[bytes[i] >> 4];
        line += digits[bytes[i] & 15];
    }
    return line + "\n";
}

const std::vector<std::uint8_t> CARD = card_bytes();

std::string refused_as_served(const std::string& name) {
    return "Cannot write image file \"" + name +
           "\": it is the image the simulated card serves, never written.\nDone!\n";
}

const session_case session_cases[] = {
    {"init_idle_twice_then_ready",
     {"--idle-attempts", "2"},
     "init\nexit\n",
     "Sending Command 1\nSending Command 1\n" + INIT_OK,
     {}},
    {"init_without_card", {"--no-card"}, "init\n", "Uspjeh: 0\n", {}},
    {"read_dumps_block_0", {}, "init\nread\n", INIT_OK + hex_line(CARD), {}},
    {"read_fails_without_init", {}, "read\nexit\n", FAILED, {}},
    {"resp_without_card", {"--no-card"}, "resp\n", "response: 0xFF\n", {}},
    {"file_two_blocks",
     {},
     "init\nfile img.bin\n2\nexit\n",
     INIT_OK + PROMPT + progress(2) + "Done!\n",
     {{"img.bin", blocks_of(CARD, 2)}}},
    {"file_block_2_fails",
     {"--fault", "r1-error", "--fault-block", "1"},
     "init\nfile img.bin\n2\n",
     INIT_OK + PROMPT + progress(2) + FAILED + "Done!\n",
     {{"img.bin", blocks_of(CARD, 1)}}},
    {"file_zero_and_negative",
     {},
     "init\nfile zero.img\n0\nfile neg.img\n-3\n",
     INIT_OK + PROMPT + "Done!\n" + PROMPT + "Done!\n",
     {{"zero.img", ""}, {"neg.img", ""}}},
    // The count is kept from the command before; "x" comes back as a line that matches nothing.
    {"reply_without_number_keeps_count",
     {},
     "init\nfile a.img\n2\nfile b.img\nx\nget\n",
     INIT_OK + PROMPT + progress(2) + "Done!\n" + PROMPT + progress(2) + "Done!\nDobio: 1\n",
     {{"a.img", blocks_of(CARD, 2)}, {"b.img", blocks_of(CARD, 2)}}},
    {"reply_exit_after_number_does_not_end",
     {},
     "init\nfile c.img\n3 exit\nget\nexit\ncs1\n",
     INIT_OK + PROMPT + progress(3) + "Done!\nDobio: 1\n",
     {{"c.img", blocks_of(CARD, 3)}}},
    {"reply_exit_alone_ends_after_the_copy",
     {},
     "init\nfile d.img\nexit\nget\n",
     INIT_OK + PROMPT + "Done!\n",
     {{"d.img", ""}}},
    {"empty_reply_waits_for_the_number",
     {},
     "init\nfile e.img\n\n\n2\n",
     INIT_OK + PROMPT + progress(2) + "Done!\n",
     {{"e.img", blocks_of(CARD, 2)}}},
    {"name_with_blank",
     {},
     "init\nfile my card.img\n1\n",
     INIT_OK + PROMPT + progress(1) + "Done!\n",
     {{"my card.img", blocks_of(CARD, 1)}}},
    {"crlf_input",
     {},
     "init\r\nfile f.img\r\n1\r\nexit\r\n",
     INIT_OK + PROMPT + progress(1) + "Done!\n",
     {{"f.img", blocks_of(CARD, 1)}}},
    // The reply is read before the file is opened, so it never runs as a command.
    {"folder_missing",
     {},
     "init\nfile nowhere/x.img\n2\nget\n",
     INIT_OK + PROMPT +
         "Cannot create image file \"nowhere/x.img\": No such file or directory\nDone!\n"
         "Dobio: 1\n",
     {}},
    {"empty_name",
     {},
     "file \n2\n",
     PROMPT + "Cannot create image file \"\": No such file or directory\nDone!\n",
     {}},
    {"disk_full",
     {},
     "init\nfile /dev/full\n2\nget\n",
     INIT_OK + PROMPT + "Reading block 1/2...\n" +
         "Cannot write image file \"/dev/full\": No space left on device\nDone!\nDobio: 1\n",
     {}},
    {"past_the_card",
     {},
     "init\nfile g.img\n17\n",
     INIT_OK + PROMPT + progress(17) + FAILED + "Done!\n",
     {{"g.img", blocks_of(CARD, 16)}}},
    // The served image is never opened for writing, whoever runs the program (root included); the
    // count is still read, so the next copy takes it over.
    {"file_onto_the_served_image",
     {},
     "init\nfile card.bin\n2\nfile ./card.bin\n3\nfile after.img\nx\n",
     INIT_OK + PROMPT + refused_as_served("card.bin") + PROMPT + refused_as_served("./card.bin") +
         PROMPT + progress(3) + "Done!\n",
     {{"card.bin", blocks_of(CARD, 16)}, {"after.img", blocks_of(CARD, 3)}}},
    // Byte addresses end at 4 GiB: the copy is cut there, and said so before it starts.
    {"count_past_4_gib",
     {"--fault", "r1-error", "--fault-block", "0"},
     "init\nfile h.img\n8388609\n",
     INIT_OK + PROMPT +
         "Byte addressing reaches only the first 8388608 blocks (4 GiB): block 8388609 and on "
         "will not be read.\nReading block 1/8388609...\n" +
         FAILED + "Done!\n",
     {{"h.img", ""}}},

    // Fault drills: a clear message, every block read so far kept, the program still answering.
    {"drill_no_card",
     {"--no-card"},
     "init\nfile a.img\n3\nget\n",
     "Uspjeh: 0\n" + PROMPT + progress(1, 3) + FAILED + "Done!\nDobio: 1\n",
     {{"a.img", ""}}},
    {"drill_token_never_comes",
     {"--fault", "no-token", "--fault-block", "3"},
     "init\nfile a.img\n5\nread\n",
     INIT_OK + PROMPT + progress(4, 5) + FAILED + "Done!\n" + hex_line(CARD),
     {{"a.img", blocks_of(CARD, 3)}}},
    {"drill_error_token",
     {"--fault", "error-token", "--fault-block", "3"},
     "init\nfile a.img\n5\nread\n",
     INIT_OK + PROMPT + progress(4, 5) + FAILED + "Done!\n" + hex_line(CARD),
     {{"a.img", blocks_of(CARD, 3)}}},
    {"drill_card_pulled_out_during_copy",
     {"--pull-after", "3"},
     "init\nfile a.img\n6\ninit\nget\n",
     INIT_OK + PROMPT + progress(4, 6) + FAILED + "Done!\nUspjeh: 0\nDobio: 1\n",
     {{"a.img", blocks_of(CARD, 3)}}},
};

INSTANTIATE_TEST_SUITE_P(mmcread_sim, sessions, ::testing::ValuesIn(session_cases),
                         harness::case_name());

// Through a symbolic or a hard link the image is still the same file.
TEST(mmcread_sim, served_image_is_refused_under_every_name) {
    scratch_folder folder;
    const std::vector<std::uint8_t> card = card_bytes();
    const std::string image = (folder / "card.bin").string();
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(card.data()), card.size());
    ASSERT_EQ(symlink("card.bin", (folder / "soft.bin").c_str()), 0);
    ASSERT_EQ(link(image.c_str(), (folder / "hard.bin").c_str()), 0);
    const std::string absolute = std::filesystem::absolute(image).string();

    const harness::program_run run = harness::run_program(
        {MMCREAD_SIM, "--idle-attempts=0", "card.bin"},
        "init\nfile soft.bin\n1\nfile hard.bin\n1\nfile " + absolute + "\n1\nexit\n",
        folder.path().string());

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, HELLO + INIT_OK + PROMPT + refused_as_served("soft.bin") + PROMPT +
                           refused_as_served("hard.bin") + PROMPT + refused_as_served(absolute));
    EXPECT_TRUE(harness::read_whole_file(image) == blocks_of(card, 16)) << "the image changed";
}

// How many attempts go by before the card is given up depends on the speed of the link: at least
// as many as a second holds on the slowest port, and at least a second's worth.
TEST(mmcread_sim, drill_stuck_in_idle_state) {
    const harness::program_run run =
        harness::run_program({MMCREAD_SIM, "--stuck-idle"}, "init\nget\n");
    EXPECT_EQ(run.status, 0);
    const std::string attempt = "Sending Command 1\n";
    std::size_t at = HELLO.size();
    ASSERT_EQ(run.out.substr(0, at), HELLO);
    int attempts = 0;
    while (run.out.compare(at, attempt.size(), attempt) == 0) {
        at += attempt.size();
        ++attempts;
    }
    EXPECT_GE(attempts, static_cast<int>(power_up_wait(LEGACY_PORT_ACCESS).polls));
    EXPECT_EQ(run.out.substr(at), "Card did not leave idle state after " +
                                      std::to_string(attempts) +
                                      " attempts.\nUspjeh: 0\nDobio: 1\n");
}

TEST(mmcread_sim, greeting_and_exit_status) {
    const harness::program_run run = harness::run_program({MMCREAD_SIM}, "cs1\nget\nEXIT\nget\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Hello!\nDobio: 1\n");
    EXPECT_EQ(run.err, "");
}

struct stop_case {
    const char* name;
    int signal;
};

const stop_case stop_cases[] = {
    {"sigterm", SIGTERM},
    {"sighup", SIGHUP},
};

class stopped_while_waiting : public ::testing::TestWithParam<stop_case> {};

// SIGTERM or SIGHUP while the console waits for its next command ends it at once, every line it
// said in its output, and the program ends by the signal.
TEST_P(stopped_while_waiting, loses_no_output) {
    const stop_case& c = GetParam();
    const scratch_folder folder;
    const std::string card = folder.write("card.img", card_bytes());
    const harness::input_pipe input;
    ASSERT_TRUE(input.ok());
    const harness::started_program p =
        harness::start_program({MMCREAD_SIM, "--idle-attempts", "0", card}, "", folder.path(),
                               nullptr, [&input] { input.use_as_input(); });
    EXPECT_TRUE(input.write("init\nfile one.img\n1\n"));
    EXPECT_TRUE(harness::wait_for_size(folder / "one.img", 512));
    kill(p.pid, c.signal);
    EXPECT_EQ(p.wait(std::chrono::seconds(30)), 128 + c.signal);
    EXPECT_EQ(harness::read_whole_file(p.out_path),
              HELLO + INIT_OK + PROMPT + progress(1) + "Done!\n");
    EXPECT_EQ(harness::read_whole_file(p.err_path), "");
}

INSTANTIATE_TEST_SUITE_P(mmcread_sim, stopped_while_waiting, ::testing::ValuesIn(stop_cases),
                         harness::case_name());

// A sample card needs no image: block 0 of its FAT volume starts with the boot sector's jump.
TEST(mmcread_sim, sample_card_boot_sector) {
    const harness::program_run run = harness::run_program({MMCREAD_SIM}, "init\nread\n");
    ASSERT_EQ(run.status, 0);
    const std::size_t dump = run.out.find("Uspjeh: 1\n") + 10;
    EXPECT_EQ(run.out.substr(dump, 6), "EB3C90");
    EXPECT_EQ(run.out.size() - dump, 1025u);
}

}  // namespace

namespace {

struct hint_case {
    const char* name;
    std::vector<std::string> options;
    std::string input;
    std::string out_has;  // a line the output holds; empty: only the greeting
    std::string err;      // standard error, whole
};

const std::string UNKNOWN_FOO = "Unknown command \"foo\": help lists the commands.\n";
const std::string SD_INIT_HINT =
    "The card refused SEND_OP_COND as an illegal command (0x05), as SD cards of version 2 and "
    "SDHC cards do: info, dump and image read it.\n";

const hint_case hint_cases[] = {
    {"a_word_of_no_command", {}, "foo\n", "", UNKNOWN_FOO},
    {"a_word_that_begins_with_ls",
     {},
     "lsx\n",
     "",
     "Unknown command \"lsx\": help lists the commands.\n"},
    {"image_without_its_name", {}, "image\n", "image needs a file name: image NAME\n", ""},
    {"write_without_its_name", {}, "write\n", "write needs a file name: write NAME\n", ""},
    {"verify_with_a_blank_and_no_name",
     {},
     "verify \n",
     "verify needs a file name: verify NAME\n",
     ""},
    {"file_without_its_name_asks_nothing", {}, "file\n", "", "file needs an argument: file NAME\n"},
    {"info_with_blanks_after_it",
     {},
     "info  \n",
     "",
     "info takes nothing after it: type \"info\" alone.\n"},
    {"exit_with_a_blank_is_no_exit",
     {},
     "exit \nfoo\n",
     "",
     "exit takes nothing after it: type \"exit\" alone.\n" + UNKNOWN_FOO},
    {"a_blank_line_is_nothing_typed", {}, "\n   \n", "", ""},
    {"exit_in_capitals_is_exit", {}, "EXIT\nfoo\n", "", ""},
    {"a_line_command_is_one", {}, "cs1\nclock0\n", "", ""},
    {"init_on_sd_version_2", {"--card", "sd2"}, "init\n", "Uspjeh: 0\n" + SD_INIT_HINT, ""},
    {"init_on_sdhc", {"--card", "sdhc"}, "init\n", "Uspjeh: 0\n" + SD_INIT_HINT, ""},
    {"init_on_an_mmc_needs_no_hint", {}, "init\n", "Uspjeh: 1\n", ""},
};

class hints : public ::testing::TestWithParam<hint_case> {};

// A line that matches no command keeps the console's output silent and gets a hint on standard
// error; init on an SD card that refuses SEND_OP_COND ends with the commands that read it.
TEST_P(hints, go_where_they_belong) {
    const hint_case& c = GetParam();
    std::vector<std::string> argv = {MMCREAD_SIM};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const harness::program_run run = harness::run_program(argv, c.input);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, c.err);
    if (c.out_has.empty()) {
        EXPECT_EQ(run.out, HELLO);
    } else {
        EXPECT_NE(run.out.find(c.out_has), std::string::npos) << run.out;
        EXPECT_EQ(run.out.substr(run.out.size() - c.out_has.size()), c.out_has) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(mmcread_sim, hints, ::testing::ValuesIn(hint_cases), harness::case_name());

// Every command help lists, typed alone or with a blank after it, is known: it runs, or its usage
// or a hint that names it is printed, never "Unknown command".
TEST(command_words, alone_or_with_a_blank_are_known) {
    const std::string help = harness::run_program({MMCREAD_SIM}, "help\n").out;
    std::string input;
    std::vector<std::string> words;
    // The commands end at the blank line before the wiring's.
    for (std::size_t at = help.find('\n') + 1; at < help.size() && help[at] != '\n';
         at = help.find('\n', at) + 1) {
        const std::string word = help.substr(at, help.find_first_of(" \n", at) - at);
        // The line commands take their number joined on (csN); probe and exit would end the run.
        if (word.back() != 'N' && word != "probe" && word != "exit") {
            words.push_back(word);
            input += word + "\n" + word + " \n";
        }
    }
    ASSERT_GT(words.size(), 10U) << help;
    const scratch_folder folder;
    const harness::program_run run =
        harness::run_program({MMCREAD_SIM}, input + "exit\n", folder.path().string());
    EXPECT_EQ(run.err.find("Unknown command"), std::string::npos) << run.err;
}

}  // namespace

namespace {

struct surface_case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string out_starts;  // empty: nothing printed
    std::string err;
};

const std::string SIM_USAGE = "Usage: mmcread-sim [options] [IMAGE]\n";
const std::string SIM_TRY = "Try 'mmcread-sim --help'.\n";

const surface_case surface_cases[] = {
    {"h_is_help", {"-h"}, 0, SIM_USAGE, ""},
    {"help", {"--help"}, 0, SIM_USAGE, ""},
    {"version_of_the_build", {"--version"}, 0, "mmcread-sim " MMCREAD_VERSION "\n", ""},
    {"an_unknown_long_option",
     {"--bogus"},
     2,
     "",
     "mmcread-sim: unknown option '--bogus'\n" + SIM_TRY},
    {"an_unknown_short_option", {"-x"}, 2, "", "mmcread-sim: unknown option '-x'\n" + SIM_TRY},
};

class option_surface : public ::testing::TestWithParam<surface_case> {};

// mmcread-sim's command line answers as mmcread's does: -h and --help, --version from the build,
// an unknown option refused with the place of the usage.
TEST_P(option_surface, answers_as_mmcread_does) {
    const surface_case& c = GetParam();
    std::vector<std::string> argv = {MMCREAD_SIM};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const harness::program_run run = harness::run_program(argv, "");
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out.substr(0, c.out_starts.size()), c.out_starts);
    if (c.status != 0 || c.arguments[0] == "--version") {
        EXPECT_EQ(run.out, c.out_starts);
    }
}

INSTANTIATE_TEST_SUITE_P(mmcread_sim, option_surface, ::testing::ValuesIn(surface_cases),
                         harness::case_name());

}  // namespace
