// Runs the built hardware programs as the operator would, on piped input, with the parallel-port
// device replaced by the stand-in library (LD_PRELOAD) and the simulated card behind it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "testing/case_table.h"
#include "testing/linux/standin_program.h"
#include "testing/pattern.h"
#include "testing/run_program.h"
#include "testing/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

using standin::CARD_OPTIONS;
using standin::program_run;
using standin::settings;

using harness::scratch_folder;

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> standin_environment(const settings& standin, const fs::path& log) {
    return standin::environment(standin, log.string());
}

// Runs program in folder with input on standard input, the stand-in preloaded and the given
// stand-in settings.
program_run run_program(const char* program, const scratch_folder& folder, const std::string& input,
                        const settings& standin) {
    return standin::run({program}, folder, input, standin);
}

// The order ppdev wants: exclusive access, then the claim, then nothing but register accesses
// until the release at exit.
void expect_claimed_session(const std::vector<std::string>& log) {
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(log[0], "open");
    EXPECT_EQ(log[1], "PPEXCL");
    EXPECT_EQ(log[2], "PPCLAIM");
    EXPECT_EQ(log[log.size() - 2], "PPRELEASE");
    EXPECT_EQ(log[log.size() - 1], "close");
    const std::regex register_access("(PPRDATA|PPWDATA|PPRSTATUS) [0-9A-F]{2}");
    for (std::size_t i = 3; i + 2 < log.size(); ++i) {
        ASSERT_TRUE(std::regex_match(log[i], register_access)) << "call " << i << ": " << log[i];
    }
}

std::string test_card(int blocks) {
    const std::vector<std::uint8_t> bytes = harness::pattern_bytes(blocks);
    return std::string(bytes.begin(), bytes.end());
}

// The card of the sessions below: four blocks of the test pattern in folder's card.img, served
// through the stand-in with the card's words.
struct served_card {
    std::string bytes = test_card(4);

    settings serve(const scratch_folder& folder, settings standin,
                   const std::string& card_words) const {
        write_file(folder / "card.img", bytes);
        standin.emplace_back(CARD_OPTIONS, card_words + " " + (folder / "card.img").string());
        return standin;
    }

    // copy.img holds the card's first blocks, as many as were copied.
    void expect_copy_of_first_blocks(const scratch_folder& folder, int blocks) const {
        const std::string copy = harness::read_whole_file(folder / "copy.img");
        EXPECT_EQ(copy.size(), static_cast<std::size_t>(blocks) * 512);
        EXPECT_TRUE(copy == bytes.substr(0, static_cast<std::size_t>(blocks) * 512))
            << "the image differs from the card's first blocks";
    }
};

std::string hex_line(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string line;
    for (unsigned char c : bytes) {
        line.push_back(digits[c >> 4]);
        line.push_back(digits[c & 0x0F]);
    }
    return line + "\n";
}

const std::string READ_FAILED = "Gre\x9A"
                                "ka!\n";

struct line_case {
    const char* name;
    settings standin;
    std::string input;
    std::string printed;           // after "Hello!\n"
    std::vector<std::string> log;  // every call on the device
    std::string err = "";          // on standard error: the hints for lines that are no command
};

// Only bit 7 of the status register carries the card's DO; the model fills the others with junk.
std::vector<std::string> status_bit7_only(std::vector<std::string> log) {
    const std::string status = "PPRSTATUS ";
    for (std::string& line : log) {
        if (line.rfind(status, 0) == 0) {
            const unsigned long value = std::stoul(line.substr(status.size()), nullptr, 16);
            line = status + "bit7=" + ((value & 0x80) != 0 ? "1" : "0");
        }
    }
    return log;
}

class line_commands : public ::testing::TestWithParam<line_case> {};

// The device is opened at the first command that needs the port, and every port access is one
// ioctl on the right register.
TEST_P(line_commands, open_the_device_only_when_needed_one_ioctl_per_access) {
    const line_case& c = GetParam();
    scratch_folder folder;
    const program_run run = run_program(MMCREAD_PROGRAM, folder, c.input, c.standin);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Hello!\n" + c.printed);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(status_bit7_only(run.log), c.log);
}

const line_case line_cases[] = {
    {"nothing_opened_without_a_port_command",
     {},
     "Init\nread 5\nfile\n\nexit\n",
     "",
     {},
     "Unknown command \"Init\": help lists the commands.\nUnknown command \"read 5\": help "
     "lists the commands.\nfile needs an argument: file NAME\n"},
    {"cs_keeps_the_other_data_bits",
     {{CARD_OPTIONS, "--data-register 0xF8"}},
     "cs1\nexit\n",
     "",
     {"open", "PPEXCL", "PPCLAIM", "PPRDATA F8", "PPWDATA F9", "PPRELEASE", "close"}},
    {"data_low_clears_bit_2_only",
     {{CARD_OPTIONS, "--data-register 0x07"}},
     "data0\nexit\n",
     "",
     {"open", "PPEXCL", "PPCLAIM", "PPRDATA 07", "PPWDATA 03", "PPRELEASE", "close"}},
    {"get_reads_the_status_register_once",
     {},
     "get\nEXIT\n",
     "Dobio: 1\n",
     {"open", "PPEXCL", "PPCLAIM", "PPRSTATUS bit7=0", "PPRELEASE", "close"}},
    {"opened_once_for_many_commands",
     {{CARD_OPTIONS, "--no-card"}},
     "get\nclock1\nget\nexit\n",
     "Dobio: 1\nDobio: 1\n",
     {"open", "PPEXCL", "PPCLAIM", "PPRSTATUS bit7=0", "PPRDATA 00", "PPWDATA 02",
      "PPRSTATUS bit7=0", "PPRELEASE", "close"}},
};

INSTANTIATE_TEST_SUITE_P(mmcread, line_commands, ::testing::ValuesIn(line_cases),
                         harness::case_name());

struct session_case {
    const char* name;
    settings standin;
    std::string card_options;  // the card's words, the image's name added
    std::string input;
    std::string printed;  // after "Hello!\n"
    int image_blocks;     // blocks of the test card the image file must hold
};

class card_sessions : public ::testing::TestWithParam<session_case> {};

// A whole operator session on a card: initialise, dump block 0, copy blocks into an image file.
TEST_P(card_sessions, print_and_copy_the_card_through_the_device) {
    const session_case& c = GetParam();
    scratch_folder folder;
    const served_card card;
    const program_run run = run_program(MMCREAD_PROGRAM, folder, c.input,
                                        card.serve(folder, c.standin, c.card_options));

    EXPECT_EQ(run.status, 0);
    std::string printed = c.printed;
    const std::string dump_marker = "<block 0>";
    if (const std::size_t at = printed.find(dump_marker); at != std::string::npos) {
        printed.replace(at, dump_marker.size(), hex_line(card.bytes.substr(0, 512)));
    }
    EXPECT_EQ(run.out, "Hello!\n" + printed);
    EXPECT_EQ(run.err, "");
    card.expect_copy_of_first_blocks(folder, c.image_blocks);
    expect_claimed_session(run.log);
}

const session_case session_cases[] = {
    {"init_read_and_copy_two_blocks",
     {},
     "--idle-attempts 2",
     "init\nread\nfile copy.img\n2\nexit\n",
     "Sending Command 1\nSending Command 1\nSending Command 1\nRESPONSE WAS GOOD\n"
     "MMC INITIALIZED AND SET TO SPI MODE PROPERLY.\nUspjeh: 1\n"
     "<block 0>"
     "Koliko blokova? Reading block 1/2...\nReading block 2/2...\nDone!\n",
     2},
    {"copy_stops_at_a_failing_block",
     {},
     "--idle-attempts 0 --fault r1-error --fault-block 1",
     "init\nfile copy.img\n3\nexit\n",
     "Sending Command 1\nRESPONSE WAS GOOD\nMMC INITIALIZED AND SET TO SPI MODE PROPERLY.\n"
     "Uspjeh: 1\n"
     "Koliko blokova? Reading block 1/3...\nReading block 2/3...\n" +
         READ_FAILED + "Done!\n",
     1},
    // mmcread-sim's words: a thick SD card of version 1, slow to answer, takes the MMC sequence.
    {"sd1_card_with_slow_timing",
     {},
     "--card sd1 --idle-attempts 1 --ncr 8 --access-bytes 40",
     "init\nfile copy.img\n2\nexit\n",
     "Sending Command 1\nSending Command 1\nRESPONSE WAS GOOD\n"
     "MMC INITIALIZED AND SET TO SPI MODE PROPERLY.\nUspjeh: 1\n"
     "Koliko blokova? Reading block 1/2...\nReading block 2/2...\nDone!\n",
     2},
    // Every block was written and flushed, and the file system still reports an error at close.
    {"close_fails_after_the_copy",
     {{"FCLOSE_ERRNO", "EIO"}},
     "--idle-attempts 0",
     "init\nfile copy.img\n2\nexit\n",
     "Sending Command 1\nRESPONSE WAS GOOD\nMMC INITIALIZED AND SET TO SPI MODE PROPERLY.\n"
     "Uspjeh: 1\n"
     "Koliko blokova? Reading block 1/2...\nReading block 2/2...\n"
     "Cannot close image file \"copy.img\": " +
         std::string(std::strerror(EIO)) + "\nDone!\n",
     2},
};

// Words the card cannot take stop the program before it starts, with the parser's message.
TEST(standin_card_options, bad_words_stop_the_program_naming_them) {
    scratch_folder folder;
    const program_run run =
        run_program(MMCREAD_PROGRAM, folder, "init\nexit\n", {{CARD_OPTIONS, "--ncr 9"}});
    EXPECT_EQ(run.status, 125);
    EXPECT_NE(run.err.find("MMCSIM_OPTIONS: --ncr takes a number from 0 to 8"), std::string::npos)
        << run.err;
}

INSTANTIATE_TEST_SUITE_P(mmcread, card_sessions, ::testing::ValuesIn(session_cases),
                         harness::case_name());

struct failure_case {
    const char* name;
    const char* program;  // nullptr: not built on this machine
    settings standin;
    std::string input;
    std::string printed;               // after "Hello!\n"
    std::vector<std::string> message;  // parts of the one message on standard error
    std::vector<std::string> log;      // every call the stand-in saw
};

class unusable_port : public ::testing::TestWithParam<failure_case> {};

// One message naming the device and the reason, with the remedy; then the program carries on with
// a port that has nothing attached, and never tries again.
TEST_P(unusable_port, says_why_once_and_goes_on_with_nothing_attached) {
    const failure_case& c = GetParam();
    if (c.program == nullptr) {
        GTEST_SKIP() << "this access method is not built here";
    }
    scratch_folder folder;
    const program_run run = run_program(c.program, folder, c.input, c.standin);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Hello!\n" + c.printed);
    for (const std::string& part : c.message) {
        EXPECT_NE(run.err.find(part), std::string::npos) << "missing \"" << part << "\" in\n"
                                                         << run.err;
    }
    std::size_t messages = 0;
    for (std::size_t at = run.err.find("mmcread:"); at != std::string::npos;
         at = run.err.find("mmcread:", at + 1)) {
        ++messages;
    }
    EXPECT_EQ(messages, 1u) << run.err;
    EXPECT_EQ(run.log, c.log);
}

const std::string device_input = "get\ncs1\nget\ninit\nresp\nexit\nget\n";
const std::string nothing_attached = "Dobio: 1\nDobio: 1\nUspjeh: 0\nresponse: 0xFF\n";

#ifdef MMCREAD_RAWIO_PROGRAM
const char* const rawio_program = MMCREAD_RAWIO_PROGRAM;
#else
const char* const rawio_program = nullptr;
#endif

const failure_case failure_cases[] = {
    {"no_permission",
     MMCREAD_PROGRAM,
     {{"OPEN_ERRNO", "EACCES"}},
     device_input,
     nothing_attached,
     {"cannot open /dev/parport0: " + std::string(std::strerror(EACCES)), "lp group"},
     {"open EACCES"}},
    {"printer_driver_holds_the_port",
     MMCREAD_PROGRAM,
     {{"OPEN_ERRNO", "EBUSY"}},
     device_input,
     nothing_attached,
     {"cannot open /dev/parport0: " + std::string(std::strerror(EBUSY)), "modprobe -r lp"},
     {"open EBUSY"}},
    {"device_missing",
     MMCREAD_PROGRAM,
     {{"OPEN_ERRNO", "ENOENT"}},
     device_input,
     nothing_attached,
     {"cannot open /dev/parport0: " + std::string(std::strerror(ENOENT)),
      "modprobe parport_pc ppdev"},
     {"open ENOENT"}},
    {"claim_refused_closes_the_device",
     MMCREAD_PROGRAM,
     {{"CLAIM_ERRNO", "ENXIO"}},
     device_input,
     nothing_attached,
     {"cannot claim /dev/parport0: " + std::string(std::strerror(ENXIO)), "modprobe -r lp"},
     {"open", "PPEXCL", "PPCLAIM ENXIO", "close"}},
    // Only reads: on a machine where ioperm would be granted, a write could reach a real port.
    {"raw_io_refused",
     rawio_program,
     {},
     "get\nget\nexit\n",
     "Dobio: 1\nDobio: 1\n",
     {"I/O ports 0x0378-0x037A: " + std::string(std::strerror(EPERM)), "CAP_SYS_RAWIO",
      // Root is refused only by a kernel in lockdown or without the capability.
      geteuid() == 0 ? "kernel is in lockdown (as with Secure Boot)" : "sudo setcap",
      geteuid() == 0 ? "/dev/parport0 needs no raw port access" : "Run mmcread as root"},
     {"ioperm 0x378 3 1"}},
};

INSTANTIATE_TEST_SUITE_P(mmcread, unusable_port, ::testing::ValuesIn(failure_cases),
                         harness::case_name());

struct unreached_case {
    const char* name;
    const char* program;  // nullptr: not built on this machine
    std::vector<std::string> args;
    settings standin;
    std::string before;   // commands before info
    std::string message;  // part of the one message on standard error
};

class port_out_of_reach : public ::testing::TestWithParam<unreached_case> {};

// Nothing read from a port the program could not reach is a card's: the identification says that
// no port answers, never that the card or its wiring is missing.
TEST_P(port_out_of_reach, is_no_port_for_the_identification_not_a_missing_card) {
    const unreached_case& c = GetParam();
    if (c.program == nullptr) {
        GTEST_SKIP() << "this access method is not built here";
    }
    scratch_folder folder;
    std::vector<std::string> argv{c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    if (c.program == rawio_program) {
        // info writes the data register: first make sure that the stand-in, not the kernel, is
        // asked for it, so that no real port is ever written.
        const program_run reads = standin::run(argv, folder, "get\nexit\n", c.standin);
        ASSERT_EQ(reads.log.size(), 1u) << reads.err;
        ASSERT_EQ(reads.log[0].rfind("ioperm ", 0), 0u) << reads.log[0];
    }
    const program_run run = standin::run(argv, folder, c.before + "info\nexit\n", c.standin);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.find("\nNo port answers there (") != std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Data in stayed"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
}

const unreached_case unreached_cases[] = {
    {"device_refused",
     MMCREAD_PROGRAM,
     {},
     {{"OPEN_ERRNO", "EACCES"}},
     "",
     "cannot open /dev/parport0: " + std::string(std::strerror(EACCES))},
    {"claim_refused",
     MMCREAD_PROGRAM,
     {},
     {{"CLAIM_ERRNO", "EBUSY"}},
     "",
     "cannot claim /dev/parport0: " + std::string(std::strerror(EBUSY))},
    // The adapter goes away while block 1 is read: the card is identified no more.
    {"device_failing",
     MMCREAD_PROGRAM,
     {},
     {{"FAIL", "EIO@1"}, {CARD_OPTIONS, ""}},
     "dump 1\n",
     "of /dev/parport0: " + std::string(std::strerror(EIO))},
    {"raw_io_refused",
     rawio_program,
     {},
     {},
     "",
     "I/O ports 0x0378-0x037A: " + std::string(std::strerror(EPERM))},
    {"raw_io_refused_at_a_second_address",
     rawio_program,
     {"--port", "0xE800"},
     {},
     "",
     "I/O ports 0xE800-0xE802: " + std::string(std::strerror(EPERM))},
};

INSTANTIATE_TEST_SUITE_P(mmcread, port_out_of_reach, ::testing::ValuesIn(unreached_cases),
                         harness::case_name());

struct failing_port_case {
    const char* name;
    settings standin;
    std::string input;
    std::string printed;               // after "Hello!\n"
    std::vector<std::string> message;  // parts of the one message on standard error
    int image_blocks;                  // blocks of the test card copy.img must hold; -1: no copy
};

class port_failing_after_the_claim : public ::testing::TestWithParam<failing_port_case> {};

// The device was claimed, but the port behind it fails or does not answer: said once, and no byte
// read from such a port is passed off as the card's.
TEST_P(port_failing_after_the_claim, says_so_once_and_keeps_no_block_read_from_it) {
    const failing_port_case& c = GetParam();
    scratch_folder folder;
    const served_card card;
    // INIT_READY counts on a card ready at the first try.
    const program_run run = run_program(MMCREAD_PROGRAM, folder, c.input,
                                        card.serve(folder, c.standin, "--idle-attempts 0"));

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Hello!\n" + c.printed);
    for (const std::string& part : c.message) {
        EXPECT_NE(run.err.find(part), std::string::npos) << "missing \"" << part << "\" in\n"
                                                         << run.err;
    }
    std::size_t messages = 0;
    for (std::size_t at = run.err.find("mmcread:"); at != std::string::npos;
         at = run.err.find("mmcread:", at + 1)) {
        ++messages;
    }
    EXPECT_EQ(messages, 1u) << run.err;
    if (c.image_blocks >= 0) {
        card.expect_copy_of_first_blocks(folder, c.image_blocks);
    }
}

const std::string INIT_READY =
    "Sending Command 1\nRESPONSE WAS GOOD\nMMC INITIALIZED AND SET TO SPI MODE PROPERLY.\n"
    "Uspjeh: 1\n";

const failing_port_case failing_port_cases[] = {
    // The adapter goes away half way through block 2 of 3: that block is a failed read, not an
    // image block of the bytes an empty port reads, and so is everything read after it.
    {"fails_during_a_copy",
     {{"FAIL", "EIO@1"}},
     "init\nfile copy.img\n3\nread\nexit\n",
     INIT_READY + "Koliko blokova? Reading block 1/3...\nReading block 2/3...\n" + READ_FAILED +
         "Done!\n" + READ_FAILED,
     {"register (PP", "of /dev/parport0: " + std::string(std::strerror(EIO)),
      "no block read while the port fails is written to an image"},
     1},
    // Every read gives 0xFF whatever was written: an empty bus, not a port.
    {"does_not_read_back_the_data_register",
     {{"PORT", "dead"}},
     "get\ncs1\ncs0\ninit\nresp\nexit\n",
     "Dobio: 0\nUspjeh: 0\nresponse: 0x00\n",
     {"the data register of /dev/parport0 reads 0xFF after 0xFE was written",
      "does not respond as a parallel port's data register does", "firmware (BIOS) setup"},
     -1},
};

INSTANTIATE_TEST_SUITE_P(mmcread, port_failing_after_the_claim,
                         ::testing::ValuesIn(failing_port_cases), harness::case_name());

// The stand-in's log ends with the device released and closed.
bool released_at_the_end(const fs::path& log) {
    const std::string calls = harness::read_whole_file(log);
    const std::string end = "PPRELEASE\nclose\n";
    return calls.size() >= end.size() &&
           calls.compare(calls.size() - end.size(), end.size(), end) == 0;
}

// SIGTERM during image stops the copy as Ctrl-C stops it, and ends the console after it with the
// next commands already read from the pipe: the map is saved, every line said is in the output,
// the device is released, and the program ends by the signal.
TEST(stopped_by_a_signal, sigterm_during_image_saves_the_map_and_ends_the_console) {
    scratch_folder folder;
    const served_card card;
    const settings standin = card.serve(folder, {}, "--idle-attempts 0 --blocks 8192");
    const std::vector<std::string> environment = standin_environment(standin, folder / "calls.log");
    harness::held_output output;
    ASSERT_TRUE(output.ok());
    const harness::started_program p =
        harness::start_program({MMCREAD_PROGRAM}, "image a\nimage b\nexit\n", folder.path(),
                               &environment, [&output] { output.use_as_output(); });
    // The copy's progress, held untaken, keeps it from ending before the signal.
    EXPECT_TRUE(harness::wait_for_size(folder / "a", 50 * 512)) << "the copy did not get going";
    kill(p.pid, SIGTERM);
    EXPECT_TRUE(output.take_all(p.out_path, std::chrono::seconds(120)));
    EXPECT_EQ(p.wait(std::chrono::seconds(60)), 128 + SIGTERM);

    const std::string out = harness::read_whole_file(p.out_path);
    EXPECT_EQ(harness::read_whole_file(p.err_path), "");
    EXPECT_EQ(out.rfind("Hello!\nCard: MMC, 8192 blocks of 512 bytes", 0), 0u) << out;
    const std::string interrupted = "Interrupted before block ";
    const std::size_t at = out.find(interrupted);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string next = std::to_string(std::stoull(out.substr(at + interrupted.size())));
    EXPECT_NE(out.find("To go on where it stopped: image a\n"), std::string::npos) << out;
    const std::string last = "Unreadable blocks: none.\n";
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), last.size())), last) << out;
    EXPECT_EQ(out.find("Card: ", 1), out.rfind("Card: ")) << "image b ran:\n" << out;
    EXPECT_FALSE(fs::exists(folder / "b"));
    EXPECT_TRUE(released_at_the_end(folder / "calls.log"));

    // Without the log: the rest of the copy would log gigabytes.
    const std::vector<std::string> quiet = standin_environment(standin, {});
    const harness::started_program resumed =
        harness::start_program({MMCREAD_PROGRAM}, "image a\nexit\n", folder.path(), &quiet);
    EXPECT_EQ(resumed.wait(), 0);
    const std::string again = harness::read_whole_file(resumed.out_path);
    EXPECT_NE(again.find("Going on from \"a.map\": block " + next + ","), std::string::npos)
        << again;
    EXPECT_NE(again.find("Image \"a\" complete."), std::string::npos) << again;
}

// SIGHUP while the console waits for its next command ends it at once: every line said is in the
// output, the device is released, and the program ends by the signal.
TEST(stopped_by_a_signal, sighup_while_waiting_for_input_loses_no_output) {
    scratch_folder folder;
    const served_card card;
    const settings standin = card.serve(folder, {}, "--idle-attempts 0");
    const std::vector<std::string> environment = standin_environment(standin, folder / "calls.log");
    const harness::input_pipe input;
    ASSERT_TRUE(input.ok());
    const harness::started_program p = harness::start_program(
        {MMCREAD_PROGRAM}, "", folder.path(), &environment, [&input] { input.use_as_input(); });
    EXPECT_TRUE(input.write("init\nfile copy.img\n2\n"));
    EXPECT_TRUE(harness::wait_for_size(folder / "copy.img", 2 * 512));
    kill(p.pid, SIGHUP);
    EXPECT_EQ(p.wait(std::chrono::seconds(30)), 128 + SIGHUP);
    EXPECT_EQ(harness::read_whole_file(p.out_path),
              "Hello!\n" + INIT_READY +
                  "Koliko blokova? Reading block 1/2...\nReading block 2/2...\nDone!\n");
    EXPECT_EQ(harness::read_whole_file(p.err_path), "");
    EXPECT_TRUE(released_at_the_end(folder / "calls.log"));
}

}  // namespace
