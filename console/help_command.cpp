#include "console/help_command.h"

#include "console/commands.h"

void command_help(console_state& s) {
    for (std::size_t i = 0; i < CONSOLE_COMMAND_COUNT; ++i) {
        std::fprintf(s.out, "%-20s%s\n", CONSOLE_COMMANDS[i].usage, CONSOLE_COMMANDS[i].what);
    }
}
