#include "console/commands.h"

#include <string>

#include "console/card_commands.h"
#include "console/dump_command.h"
#include "console/file_writes.h"
#include "console/files_commands.h"
#include "console/format_command.h"
#include "console/help_command.h"
#include "console/image_command.h"
#include "console/info_command.h"
#include "console/numbers.h"
#include "console/probe_command.h"
#include "console/write_commands.h"
#include "link/lines.h"
#include "link/wiring.h"

namespace {

// A row's action for a command that takes nothing from its line.
template <void (*command)(console_state&)> void without_argument(console_state& s, const char*) {
    // The function is a template parameter, not a captured value, so each instance is an ordinary
    // function whose address fits the row's action pointer.
    command(s);
}

// Prints the sampled level as the number get_input returns.
void command_get(console_state& s) {
    std::fprintf(s.out, "Dobio: %d\n", get_input());
}

// The line commands' help names the line; help lists the pins of the wiring in use below.
const char* const CS_HELP = "drive chip select (CS): low for N = 0, high otherwise";
const char* const CLOCK_HELP = "drive the clock (SCK): low for N = 0, high otherwise";
const char* const DATA_HELP = "drive data to the card (MOSI): low for N = 0, high otherwise";
const char* const GET_HELP = "sample the card's data out (MISO): Dobio: 1 or Dobio: 0";

}  // namespace

// The line commands take their number straight after the command text.
const command_row CONSOLE_COMMANDS[] = {
    {"cs", false, false, [](console_state&, const char* number) { set_cs(parse_number(number)); },
     "csN", CS_HELP},
    {"clock", false, false,
     [](console_state&, const char* number) { set_clock(parse_number(number)); }, "clockN",
     CLOCK_HELP},
    {"data", false, false,
     [](console_state&, const char* number) { set_data(parse_number(number)); }, "dataN",
     DATA_HELP},
    {"get", false, false, without_argument<command_get>, "get", GET_HELP},
    {"init", true, false, without_argument<command_init>, "init",
     "reset the card into SPI mode and wait until it is ready: Uspjeh: 1"},
    {"resp", true, false, without_argument<command_resp>, "resp",
     "poll for a response byte without sending a command"},
    {"read", true, false, without_argument<command_read>, "read",
     "print block 0 as 1024 hex digits"},
    {"file ", false, false, command_file, "file NAME",
     "copy blocks from the start of the card into the raw image NAME (asks how many)"},
    {"exit", true, false, nullptr, "exit",
     "end the program (in any case); so does the end of input"},
    {"info", true, false, without_argument<command_info>, "info",
     "identify the card: its type, capacity, CID fields and registers"},
    {"dump", false, false, command_dump, "dump N", "print block N as hexdump -C does"},
    {"image ", false, false, command_image, "image NAME",
     "copy the whole card into NAME with checksums, retries and a map NAME.map"},
    {"write ", false, false, command_write, "write NAME",
     "write the raw image NAME onto the card, every block read back (asks first)"},
    {"verify ", false, false, command_verify, "verify NAME",
     "compare the card with the raw image NAME, read only"},
    {"parts", true, false, without_argument<command_parts>, "parts",
     "the card's partitions: place, size, type, file system and label"},
    {"ls", false, true, command_ls, "ls [PATH]",
     "list a folder of a FAT or exFAT volume (PATH as N:/FOLDER/...)"},
    {"cd", false, true, command_cd, "cd PATH", "the folder that relative paths start from"},
    {"copy", false, true, command_copy, "copy SOURCE [DEST]",
     "copy a file or a folder off the card, zeros for unreadable blocks"},
    {"put", false, true, command_put, "put LOCAL [DEST]",
     "put a file or a folder of this computer onto the card's volume, every block read back"},
    {"mkdir", false, true, command_mkdir, "mkdir PATH",
     "make a folder on the card, and the missing folders above it"},
    {"rm", false, true, command_rm, "rm [-r] PATH",
     "remove a file or an empty folder from the card; -r a folder and all in it (asks first)"},
    {"mv", false, true, command_mv, "mv PATH NEWPATH",
     "rename a file or a folder on the card, or move it to another folder of its volume"},
    {"probe", true, false, without_argument<command_probe>, "probe",
     "whether the card holds what it states: writes about 2 sqrt(blocks), puts each back"},
    {"format", false, true, command_format, "format [FS] [LABEL]",
     "make the whole card one fat12, fat16, fat32 or exfat volume, labelled LABEL, by capacity "
     "if not named (asks first)"},
    {"help", true, false, without_argument<command_help>, "help", "this list"},
};
// Counted here because only this file sees the array's bound; the header declares it without one,
// so sizeof would not compile elsewhere. A row added above is counted by itself. The header's
// extern declaration also gives this const external linkage, which a namespace-scope const
// otherwise lacks.
const std::size_t CONSOLE_COMMAND_COUNT = sizeof CONSOLE_COMMANDS / sizeof CONSOLE_COMMANDS[0];
