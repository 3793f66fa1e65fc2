// The hardware programs' command line, run for real on the stand-in for the parallel-port device:
// a port at another device or another address, the list of ports, the usage, and options refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/case_table.h"
#include "testing/linux/standin_program.h"
#include "testing/pattern.h"
#include "testing/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using harness::scratch_folder;
using standin::CARD_OPTIONS;

#ifdef MMCREAD_RAWIO_PROGRAM
const char* const rawio_program = MMCREAD_RAWIO_PROGRAM;
#else
const char* const rawio_program = nullptr;
#endif

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

const std::string INIT_READY =
    "Sending Command 1\nRESPONSE WAS GOOD\nMMC INITIALIZED AND SET TO SPI MODE PROPERLY.\n"
    "Uspjeh: 1\n";

struct option_case {
    const char* name;
    const char* program;  // nullptr: not built on this machine
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;  // parts of standard output
    std::vector<std::string> err;  // parts of standard error
};

class command_line : public ::testing::TestWithParam<option_case> {};

// Options that end the program before the console, and arguments that do not: none of them
// touches the port.
TEST_P(command_line, is_read_before_anything_touches_the_port) {
    const option_case& c = GetParam();
    if (c.program == nullptr) {
        GTEST_SKIP() << "this access method is not built here";
    }
    scratch_folder folder;
    std::vector<std::string> argv{c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const standin::program_run run = standin::run(argv, folder, "exit\n", {});
    EXPECT_EQ(run.status, c.status);
    for (const std::string& part : c.out) {
        EXPECT_TRUE(has(run.out, part)) << "missing \"" << part << "\" in\n" << run.out;
    }
    for (const std::string& part : c.err) {
        EXPECT_TRUE(has(run.err, part)) << "missing \"" << part << "\" in\n" << run.err;
    }
    if (c.err.empty()) {
        EXPECT_EQ(run.err, "");
    }
    if (c.status == 2) {
        EXPECT_EQ(run.out, "") << "a refused command line runs nothing";
    }
    EXPECT_EQ(run.log, std::vector<std::string>{});
}

const std::string USAGE = "Usage: mmcread [--port PORT]";
const std::string TRY_HELP = "Try 'mmcread --help'.";
// A refused command line is told where the usage is, as mmcread-sim tells it.
const std::string TRY = "Try 'mmcread --help'.\n";

const option_case option_cases[] = {
    {"help",
     MMCREAD_PROGRAM,
     {"--help"},
     0,
     {USAGE, "  --port PORT", "/dev/parport1", "  --list-ports", "lspci -v", "I/O ports at"},
     {}},
    {"help_of_raw_io", rawio_program, {"--help"}, 0, {USAGE, "0xE800 (default 0x378"}, {}},
    {"help_wins_over_other_options", MMCREAD_PROGRAM, {"--list-ports", "--help"}, 0, {USAGE}, {}},
    {"h_is_help", MMCREAD_PROGRAM, {"-h"}, 0, {USAGE, "  --port PORT"}, {}},
    {"version_of_the_build",
     MMCREAD_PROGRAM,
     {"--version"},
     0,
     {"mmcread " MMCREAD_VERSION "\n"},
     {}},
    {"other_arguments_are_ignored", MMCREAD_PROGRAM, {"card.img", "-"}, 0, {"Hello!\n"}, {}},
    {"a_short_option_of_none",
     MMCREAD_PROGRAM,
     {"-x"},
     2,
     {},
     {"mmcread: unknown option '-x'\n" + TRY}},
    {"unknown_option",
     MMCREAD_PROGRAM,
     {"--prot", "/dev/parport1"},
     2,
     {},
     {"mmcread: unknown option '--prot'\n" + TRY}},
    {"unknown_option_after_a_good_one",
     MMCREAD_PROGRAM,
     {"--port", "/dev/parport1", "--verbose"},
     2,
     {},
     {"unknown option '--verbose'\n" + TRY}},
    {"a_lone_double_dash", MMCREAD_PROGRAM, {"--"}, 2, {}, {"unknown option '--'\n" + TRY}},
    {"port_without_a_value", MMCREAD_PROGRAM, {"--port"}, 2, {}, {"--port needs a PORT\n" + TRY}},
    {"port_empty", MMCREAD_PROGRAM, {"--port="}, 2, {}, {"--port needs a PORT"}},
    {"port_twice",
     MMCREAD_PROGRAM,
     {"--port", "/dev/parport1", "--port=/dev/parport2"},
     2,
     {},
     {"--port is given twice"}},
    {"flag_with_a_value", MMCREAD_PROGRAM, {"--help=yes"}, 2, {}, {"--help takes no value"}},
    {"list_with_a_port",
     MMCREAD_PROGRAM,
     {"--list-ports", "--port", "/dev/parport1"},
     2,
     {},
     {"--list-ports lists every port: it takes no --port"}},
    {"address_for_the_device",
     MMCREAD_PROGRAM,
     {"--port", "0xE800"},
     2,
     {},
     {"--port takes a parallel-port device such as /dev/parport1 in this build, not an I/O "
      "address ('0xE800')"}},
    {"device_for_raw_io",
     rawio_program,
     {"--port", "/dev/parport1"},
     2,
     {},
     {"--port takes the I/O address of the port's data register, 0x100 to 0xFFFE",
      "not '/dev/parport1'"}},
    {"address_too_low", rawio_program, {"--port", "0xFF"}, 2, {}, {"not '0xFF'"}},
    {"address_without_a_status_register",
     rawio_program,
     {"--port", "65535"},
     2,
     {},
     {"not '65535'"}},
    {"address_that_wraps", rawio_program, {"--port", "0x100000378"}, 2, {}, {"not '0x100000378'"}},
    {"address_not_a_number", rawio_program, {"--port", "0xE8OO"}, 2, {}, {"not '0xE8OO'"}},
    {"wiring_list",
     MMCREAD_PROGRAM,
     {"--wiring", "list"},
     0,
     {"  default         2    3    4     11 BUSY     -\n",
      "  dlc5            4    3    2     13 SELECT   pin 6 high\n",
      "  stk200          9    6    7     10 ACK      pins 4 and 5 low\n", "--wiring detect"},
     {}},
    {"wiring_in_help", MMCREAD_PROGRAM, {"--help"}, 0, {"  --wiring WIRING", "detect"}, {}},
    {"wiring_unknown",
     MMCREAD_PROGRAM,
     {"--wiring", "parallel"},
     2,
     {},
     {"mmcread: --wiring parallel: no wiring is named 'parallel': the names are default dlc5 "
      "byteblastermv stk200 wiggler spi_tt rayer\n",
      TRY_HELP}},
    {"wiring_pin_twice",
     MMCREAD_PROGRAM,
     {"--wiring=cs=2,sck=2,mosi=4,miso=11"},
     2,
     {},
     {"cs and sck both name pin 2", TRY_HELP}},
    {"wiring_data_pin_as_miso",
     MMCREAD_PROGRAM,
     {"--wiring", "cs=2,sck=3,mosi=4,miso=5"},
     2,
     {},
     {"miso is the card's output, and pin 5 is a data line", TRY_HELP}},
    {"wiring_status_pin_as_output",
     MMCREAD_PROGRAM,
     {"--wiring", "cs=13,sck=3,mosi=4,miso=11"},
     2,
     {},
     {"cs is driven by the port, and pin 13 is a status line", TRY_HELP}},
    {"wiring_twice",
     MMCREAD_PROGRAM,
     {"--wiring", "dlc5", "--wiring", "rayer"},
     2,
     {},
     {"--wiring is given twice", TRY_HELP}},
    {"wiring_without_a_value", MMCREAD_PROGRAM, {"--wiring"}, 2, {}, {"--wiring needs a WIRING"}},
};

INSTANTIATE_TEST_SUITE_P(mmcread, command_line, ::testing::ValuesIn(option_cases),
                         harness::case_name());

struct session_case {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    standin::settings standin;
    std::string input;
    std::string printed;             // after "Hello!\n"
    std::vector<std::string> err;    // parts of standard error; none: it is empty
    std::vector<std::string> log;    // the first calls the stand-in saw
    std::vector<std::string> avoid;  // must not be on standard output
};

class another_port : public ::testing::TestWithParam<session_case> {};

// The card sits on a port that is not the default: --port reaches it, by device or by address,
// and every message names the port that was asked for.
TEST_P(another_port, is_used_when_named_and_named_in_every_message) {
    const session_case& c = GetParam();
    if (c.program == nullptr) {
        GTEST_SKIP() << "this access method is not built here";
    }
    scratch_folder folder;
    const std::vector<std::uint8_t> card = harness::pattern_bytes(4);
    standin::settings settings = c.standin;
    for (auto& [name, value] : settings) {
        if (name == CARD_OPTIONS) {
            value += " " + folder.write("card.img", card);
        }
    }
    std::vector<std::string> argv{c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const standin::program_run run = standin::run(argv, folder, c.input, settings);
    EXPECT_EQ(run.status, 0);
    if (!c.printed.empty()) {
        EXPECT_EQ(run.out, "Hello!\n" + c.printed);
    }
    for (const std::string& part : c.avoid) {
        EXPECT_FALSE(has(run.out, part)) << "\"" << part << "\" in\n" << run.out;
    }
    for (const std::string& part : c.err) {
        EXPECT_TRUE(has(run.err, part)) << "missing \"" << part << "\" in\n" << run.err;
    }
    if (c.err.empty()) {
        EXPECT_EQ(run.err, "");
    }
    ASSERT_GE(run.log.size(), c.log.size()) << ::testing::PrintToString(run.log);
    EXPECT_EQ(std::vector<std::string>(run.log.begin(), run.log.begin() + c.log.size()), c.log);
    if (fs::exists(folder / "copy.img")) {
        const std::string copy = harness::read_whole_file((folder / "copy.img").string());
        EXPECT_TRUE(copy == std::string(card.begin(), card.begin() + 1024)) << "the copy differs";
    }
}

const std::string COPY_TWO = "Koliko blokova? Reading block 1/2...\nReading block 2/2...\nDone!\n";
const std::string SECOND = "/dev/parport1";

const session_case session_cases[] = {
    {"second_device",
     MMCREAD_PROGRAM,
     {"--port", SECOND},
     {{"DEVICE", SECOND}, {CARD_OPTIONS, "--idle-attempts 0"}},
     "init\nfile copy.img\n2\nexit\n",
     INIT_READY + COPY_TWO,
     {},
     {"open", "PPEXCL", "PPCLAIM"},
     {}},
    {"second_device_written_with_equals",
     MMCREAD_PROGRAM,
     {"--port=" + SECOND},
     {{"DEVICE", SECOND}, {CARD_OPTIONS, "--idle-attempts 0"}},
     "init\nexit\n",
     INIT_READY,
     {},
     {"open", "PPEXCL", "PPCLAIM"},
     {}},
    // Without --port the first port is used as always, and the card on the second is not found.
    {"no_option_keeps_the_first_device",
     MMCREAD_PROGRAM,
     {},
     {{"DEVICE", SECOND}, {CARD_OPTIONS, "--idle-attempts 0"}},
     "get\nexit\n",
     "Dobio: 1\n",
     {"cannot open /dev/parport0: " + std::string(std::strerror(ENOENT))},
     {"open /dev/parport0 ENOENT"},
     {}},
    {"refused_device_named",
     MMCREAD_PROGRAM,
     {"--port", SECOND},
     {{"DEVICE", SECOND}, {"OPEN_ERRNO", "EACCES"}},
     "get\nexit\n",
     "Dobio: 1\n",
     {"cannot open /dev/parport1: " + std::string(std::strerror(EACCES)), "lp group"},
     {"open EACCES"},
     {}},
    // No port behind the device: said as such on both streams, and never taken for a missing card.
    {"no_port_behind_the_device_is_not_a_missing_card",
     MMCREAD_PROGRAM,
     {"--port", SECOND},
     {{"DEVICE", SECOND}, {"PORT", "dead"}, {CARD_OPTIONS, ""}},
     "info\nexit\n",
     "",
     {"the data register of /dev/parport1 reads 0xFF", "No port is there, card or no card",
      "--list-ports"},
     {"open", "PPEXCL", "PPCLAIM"},
     {"no card", "Data in stayed"}},
    {"raw_io_at_a_second_address",
     rawio_program,
     {"--port", "0xE800"},
     {},
     "get\nget\nexit\n",
     "Dobio: 1\nDobio: 1\n",
     {"I/O ports 0xE800-0xE802: " + std::string(std::strerror(EPERM))},
     {"ioperm 0xE800 3 1"},
     {}},
    {"raw_io_address_in_decimal",
     rawio_program,
     {"--port", "53264"},
     {},
     "get\nexit\n",
     "Dobio: 1\n",
     {"I/O ports 0xD010-0xD012: "},
     {"ioperm 0xD010 3 1"},
     {}},
};

INSTANTIATE_TEST_SUITE_P(mmcread, another_port, ::testing::ValuesIn(session_cases),
                         harness::case_name());

// A card that is not there, on a port that is: the words for a missing card, not for a missing
// port.
TEST(another_port, a_missing_card_on_a_port_that_answers_is_a_missing_card) {
    scratch_folder folder;
    const standin::program_run run =
        standin::run({MMCREAD_PROGRAM, "--port", SECOND}, folder, "info\nexit\n",
                     {{"DEVICE", SECOND}, {CARD_OPTIONS, "--no-card"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(has(run.out, "Data in stayed high all through: no card")) << run.out;
    EXPECT_FALSE(has(run.out, "No port answers")) << run.out;
    EXPECT_EQ(run.err, "");
}

// What the kernel says of its ports, as a folder standing for the root: /proc/sys/dev/parport
// with a motherboard port at 0x378 and a PCI card's at 0xE800, and sysfs's links from each ppdev
// device to its hardware and from that to its driver.
void make_system(const fs::path& root) {
    const fs::path proc = root / "proc/sys/dev/parport";
    const struct {
        const char* name;
        const char* base;
        const char* modes;
        const char* hardware;  // under sys/devices
        const char* driver;
    } ports[] = {
        {"parport0", "888\t1912\n", "PCSPP,TRISTATE,COMPAT,EPP,ECP,DMA\n", "pnp0/00:05",
         "../../../bus/pnp/drivers/parport_pc"},
        {"parport1", "59392\t58368\n", "PCSPP,TRISTATE\n", "pci0000:00/0000:00:1c.0/0000:03:00.0",
         "../../../../bus/pci/drivers/parport_serial"},
    };
    for (const auto& p : ports) {
        fs::create_directories(proc / p.name);
        std::ofstream(proc / p.name / "base-addr") << p.base;
        std::ofstream(proc / p.name / "modes") << p.modes;
        const fs::path hardware = root / "sys/devices" / p.hardware;
        fs::create_directories(hardware);
        fs::create_symlink(p.driver, hardware / "driver");
        fs::create_directories(root / "sys/class/ppdev" / p.name);
        fs::create_symlink(fs::path("../../../devices") / p.hardware,
                           root / "sys/class/ppdev" / p.name / "device");
    }
    // The kernel's defaults, which are no port.
    fs::create_directories(proc / "default");
    std::ofstream(proc / "default" / "timeslice") << "200\n";
}

const std::string PORT0 = "/dev/parport0: I/O address 0x0378, driver parport_pc (00:05), modes "
                          "PCSPP,TRISTATE,COMPAT,EPP,ECP,DMA\n"
                          "  not checked: cannot open /dev/parport0: " +
                          std::string(std::strerror(ENOENT)) +
                          "\n"
                          "  Load the parallel-port device driver: sudo modprobe ppdev.\n";
const std::string PORT1 =
    "/dev/parport1: I/O address 0xE800, driver parport_serial (0000:03:00.0), modes "
    "PCSPP,TRISTATE\n";
const std::string HOLDS = "  a port is there: its data register holds what is written to it\n";

struct list_case {
    const char* name;
    const char* program;
    standin::settings standin;
    bool system;  // the kernel's description served; without it, none
    int status;
    std::string printed;
    std::vector<std::string> log;
};

class port_list : public ::testing::TestWithParam<list_case> {};

// Every port the kernel has, with its address and driver, and whether a port answers at it: the
// data register written twice with CS high and read back, then given back its value, the device
// released. A list that cannot be read ends the program with status 1, having touched no port.
TEST_P(port_list, names_every_port_and_whether_one_answers_there) {
    const list_case& c = GetParam();
    if (c.program == nullptr) {
        GTEST_SKIP() << "this access method is not built here";
    }
    scratch_folder folder;
    standin::settings settings = c.standin;
    fs::create_directories(folder / "root");
    if (c.system) {
        make_system(folder / "root");
    }
    settings.emplace_back("SYSTEM", (folder / "root").string());
    const standin::program_run run =
        standin::run({c.program, "--list-ports"}, folder, "", settings);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.printed);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.log, c.log);
}

const std::string RAW_REFUSED =
    "  not checked: cannot get access to I/O port 0x%04X: " + std::string(std::strerror(EPERM)) +
    "\n" +
    (geteuid() == 0 ? "  Root is refused raw port access when the kernel is in lockdown (as with "
                      "Secure Boot) or the process lacks CAP_SYS_RAWIO (as in a container). The "
                      "parallel-port device /dev/parport0 needs no raw port access: use mmcread "
                      "built without MMCREAD_RAW_IO.\n"
                    : "  Run mmcread as root, or grant it CAP_SYS_RAWIO (sudo setcap "
                      "cap_sys_rawio+ep mmcread).\n");

std::string raw_refused(unsigned address) {
    char text[512];
    std::snprintf(text, sizeof text, RAW_REFUSED.c_str(), address);
    return text;
}

std::string unreadable(int error) {
    return "Cannot read the kernel's list of parallel ports, /proc/sys/dev/parport: " +
           std::string(std::strerror(error)) + ".\n";
}

const list_case list_cases[] = {
    {"a_port_at_the_second_device",
     MMCREAD_PROGRAM,
     {{"DEVICE", SECOND}, {CARD_OPTIONS, "--data-register 0x3C"}},
     true,
     0,
     PORT0 + PORT1 + HOLDS,
     {"open /dev/parport0 ENOENT", "open", "PPEXCL", "PPCLAIM", "PPRDATA 3C", "PPWDATA AB",
      "PPRDATA AB", "PPWDATA 55", "PPRDATA 55", "PPWDATA 3C", "PPRELEASE", "close"}},
    {"no_port_behind_the_second_device",
     MMCREAD_PROGRAM,
     {{"DEVICE", SECOND}, {"PORT", "dead"}},
     true,
     0,
     PORT0 + PORT1 + "  no port there: its data register reads 0xFF after 0xAB was written\n",
     {"open /dev/parport0 ENOENT", "open", "PPEXCL", "PPCLAIM", "PPRDATA FF", "PPWDATA AB",
      "PPRDATA FF", "PPWDATA FF", "PPRELEASE", "close"}},
    {"the_printer_driver_holds_it",
     MMCREAD_PROGRAM,
     {{"DEVICE", SECOND}, {"CLAIM_ERRNO", "EBUSY"}},
     true,
     0,
     PORT0 + PORT1 + "  not checked: cannot claim /dev/parport1: " + std::strerror(EBUSY) +
         "\n  The lp printer driver holds the port: unload it with sudo modprobe -r lp.\n",
     {"open /dev/parport0 ENOENT", "open", "PPEXCL", "PPCLAIM EBUSY", "close"}},
    // Without the port drivers the kernel keeps no list: nothing was listed, as the words say.
    {"no_parport_driver",
     MMCREAD_PROGRAM,
     {},
     false,
     1,
     "The kernel knows no parallel port: cannot read /proc/sys/dev/parport: " +
         std::string(std::strerror(ENOENT)) +
         ".\n  Load the parallel-port drivers: sudo modprobe parport_pc ppdev.\n",
     {}},
    {"raw_io_no_parport_driver",
     rawio_program,
     {},
     false,
     1,
     "The kernel knows no parallel port (/proc/sys/dev/parport: " +
         std::string(std::strerror(ENOENT)) +
         "); with raw port I/O, a port it has not found can still be used at its address.\n"
         "  Load the port driver to have the ports found: sudo modprobe parport_pc.\n",
     {}},
    {"raw_io_by_address",
     rawio_program,
     {},
     true,
     0,
     "0x0378: parport0, driver parport_pc (00:05), modes PCSPP,TRISTATE,COMPAT,EPP,ECP,DMA\n" +
         raw_refused(0x378) +
         "0xE800: parport1, driver parport_serial (0000:03:00.0), modes PCSPP,TRISTATE\n" +
         raw_refused(0xE800),
     {"ioperm 0x378 1 1", "ioperm 0xE800 1 1"}},
    // The list is there, and cannot be read: no port is said to be missing, and the status says
    // that nothing was listed.
    {"list_unreadable",
     MMCREAD_PROGRAM,
     {{"SYSTEM_ERRNO", "EACCES"}},
     true,
     1,
     unreadable(EACCES),
     {}},
    {"raw_io_list_unreadable",
     rawio_program,
     {{"SYSTEM_ERRNO", "EIO"}},
     true,
     1,
     unreadable(EIO),
     {}},
};

INSTANTIATE_TEST_SUITE_P(mmcread, port_list, ::testing::ValuesIn(list_cases), harness::case_name());

struct wired_case {
    const char* name;
    std::vector<std::string> args;  // mmcread's
    const char* card;               // the card's socket, as --card-wiring takes it
    bool control;                   // the control register read and written
    std::vector<std::string> err;   // parts of standard error
};

class wired_program : public ::testing::TestWithParam<wired_case> {};

// The card answers on its own cable's pins; the control register is read and written only for
// the cable that takes its enable from it, and left as found; detection names the cable.
TEST_P(wired_program, identifies_the_card_on_its_cable) {
    const wired_case& c = GetParam();
    scratch_folder folder;
    std::vector<std::string> argv{MMCREAD_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const standin::program_run run = standin::run(
        argv, folder, "info\nexit\n", {{CARD_OPTIONS, std::string("--card-wiring ") + c.card}});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(has(run.out, "Card: MMC\n")) << run.out << run.err;
    for (const std::string& part : c.err) {
        EXPECT_TRUE(has(run.err, part)) << "missing \"" << part << "\" in\n" << run.err;
    }
    std::vector<std::string> control;
    for (const std::string& line : run.log) {
        if (line.find("CONTROL") != std::string::npos) {
            control.push_back(line);
        }
    }
    if (!c.control) {
        EXPECT_EQ(control, std::vector<std::string>{});
        return;
    }
    // Read as found (00), AUTOFD set for the cable, put back at the end.
    ASSERT_GE(control.size(), 3u);
    EXPECT_EQ(control.front(), "PPRCONTROL 00");
    EXPECT_EQ(control[1], "PPWCONTROL 02");
    EXPECT_EQ(control.back(), "PPWCONTROL 00");
}

const wired_case wired_cases[] = {
    {"default", {}, "default", false, {}},
    {"dlc5", {"--wiring", "dlc5"}, "dlc5", false, {}},
    {"byteblastermv", {"--wiring", "byteblastermv"}, "byteblastermv", true, {}},
    {"by_pins", {"--wiring", "cs=7,sck=8,mosi=9,miso=10"}, "rayer", false, {}},
    {"detected",
     {"--wiring", "detect"},
     "stk200",
     true,
     {"which a printer on this port would see", "found a card wired as stk200"}},
};

INSTANTIATE_TEST_SUITE_P(mmcread, wired_program, ::testing::ValuesIn(wired_cases),
                         harness::case_name());

}  // namespace
