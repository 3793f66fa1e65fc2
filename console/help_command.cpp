#include "console/help_command.h"

#include <cstring>

#include "console/commands.h"
#include "link/lines.h"
#include "link/wiring.h"

void command_help(console_state& s) {
    for (std::size_t i = 0; i < CONSOLE_COMMAND_COUNT; ++i) {
        // Two blanks at least between a usage and its words, which is how a reader of the list
        // tells them apart.
        const int used = static_cast<int>(std::strlen(CONSOLE_COMMANDS[i].usage));
        std::fprintf(s.out, "%s%*s%s\n", CONSOLE_COMMANDS[i].usage, used < 18 ? 20 - used : 2, "",
                     CONSOLE_COMMANDS[i].what);
    }
    // The pins the line commands move, as the program was told the card is wired.
    char pins[160];
    describe_wiring_pins(link_wiring(), pins, sizeof pins);
    std::fprintf(s.out, "\nWired as %s: %s.\n", link_wiring().name, pins);
}
