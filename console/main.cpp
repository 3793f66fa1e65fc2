// Entry point of the hardware build. Arguments are ignored: the port and everything else is fixed.
#include <cstdio>

#include "console/console.h"
#include "platform/os.h"

int main() {
    // First: the port is released at exit before the program ends by a stop request's signal.
    catch_stop_requests(false);
    make_console_output_immediate(stdout);
    read_console_input_as_bytes(stdin);
    ignore_file_size_signal();
    return run_console(stdin, stdout);
}
