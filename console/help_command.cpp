#include "console/help_command.h"

#include "console/commands.h"
#include "link/lines.h"
#include "link/wiring.h"

void command_help(console_state& s) {
    for (std::size_t i = 0; i < CONSOLE_COMMAND_COUNT; ++i) {
        std::fprintf(s.out, "%-20s%s\n", CONSOLE_COMMANDS[i].usage, CONSOLE_COMMANDS[i].what);
    }
    // The pins the line commands move, as the program was told the card is wired.
    char pins[160];
    describe_wiring_pins(link_wiring(), pins, sizeof pins);
    std::fprintf(s.out, "\nWired as %s: %s.\n", link_wiring().name, pins);
}
