// Entry point of the hardware build. Arguments are ignored: the port and everything else is fixed.
#include <cstdio>

#include "console/console.h"
#include "console/terminal.h"

int main() {
    make_console_output_immediate(stdout);
    return run_console(stdin, stdout);
}
