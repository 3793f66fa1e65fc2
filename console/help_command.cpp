#include "console/help_command.h"

namespace {

struct help_line {
    const char* command;  // as typed, its arguments in capitals
    const char* what;
};

const help_line HELP[] = {
    {"csN", "drive chip select (pin 2): low for N = 0, high otherwise"},
    {"clockN", "drive the clock (pin 3): low for N = 0, high otherwise"},
    {"dataN", "drive data to the card (pin 4): low for N = 0, high otherwise"},
    {"get", "sample the card's data out (pin 11): Dobio: 1 or Dobio: 0"},
    {"init", "reset the card into SPI mode and wait until it is ready: Uspjeh: 1"},
    {"resp", "poll for a response byte without sending a command"},
    {"read", "print block 0 as 1024 hex digits"},
    {"file NAME", "copy blocks from the start of the card into the raw image NAME (asks how many)"},
    {"exit", "end the program (in any case); so does the end of input"},
    {"info", "identify the card: its type, capacity, CID fields and registers"},
    {"dump N", "print block N as hexdump -C does"},
    {"image NAME", "copy the whole card into NAME with checksums, retries and a map NAME.map"},
    {"parts", "the card's partitions: place, size, type, file system and label"},
    {"ls [PATH]", "list a folder of a FAT or exFAT volume (PATH as N:/FOLDER/...)"},
    {"cd PATH", "the folder that relative paths start from"},
    {"copy SOURCE [DEST]", "copy a file or a folder off the card, zeros for unreadable blocks"},
    {"help", "this list"},
};

}  // namespace

void command_help(console_state& s) {
    for (const help_line& line : HELP) {
        std::fprintf(s.out, "%-20s%s\n", line.command, line.what);
    }
}
