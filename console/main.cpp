// Entry point of the hardware build. Without options it is the console on the default port; the
// options choose another port, list the ports, or show the usage.
#include <cstdio>

#include "console/console.h"
#include "console/program_options.h"
#include "console/wiring_option.h"
#include "link/choose_port.h"
#include "link/lines.h"
#include "platform/os.h"
#include "platform/port_choice.h"
#include "session/wiring_choice.h"

namespace {

constexpr int EXIT_BAD_OPTIONS = 2;

int refuse(const std::string& error) {
    std::fputs(refusal_text(error).c_str(), stderr);
    return EXIT_BAD_OPTIONS;
}

}  // namespace

int main(int argc, char** argv) {
    // First: the port is released at exit before the program ends by a stop request's signal.
    catch_stop_requests(false);
    const program_options options = parse_program_options(argc, argv);
    switch (options.what) {
    case program_options::action::refuse:
        return refuse(options.error);
    case program_options::action::help:
        std::fputs(program_usage().c_str(), stdout);
        return 0;
    case program_options::action::version:
        std::fputs(program_version().c_str(), stdout);
        return 0;
    case program_options::action::list_ports:
        make_console_output_immediate(stdout);
        return list_ports(stdout);
    case program_options::action::console:
        break;
    }
    const wiring_option wired =
        read_wiring_option(options.wiring.empty() ? "default" : options.wiring);
    if (wired.what == wiring_option::kind::list) {
        print_wiring_list(stdout);
        return 0;
    }
    // The port is chosen before anything can touch it.
    if (!options.port.empty()) {
        const port_choice choice = choose_port(options.port);
        if (!choice.ok) {
            return refuse(choice.error);
        }
    }
    if (wired.what == wiring_option::kind::detect) {
        detect_wiring_and_tell(stderr, "mmcread");
    } else {
        set_wiring(wired.row);
    }
    const cable_in_use cable;
    make_console_output_immediate(stdout);
    read_console_input_as_bytes(stdin);
    ignore_file_size_signal();
    ignore_broken_pipe_signal();
    return run_console(stdin, stdout);
}
