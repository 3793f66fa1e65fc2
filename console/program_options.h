// mmcread's command line: the port to use, the list of ports, the usage, the version. With no
// options the program is the console on the default port, as it always was; an argument that begins
// with "-" must be one of the options (-h is --help), any other argument is ignored.
#pragma once

#include <string>

struct program_options {
    enum class action { console, list_ports, help, version, refuse };
    action what = action::console;
    std::string port;    // the operator's name for the port; empty: the default one
    std::string wiring;  // --wiring's words (a name, pins, list, detect); empty: the default
    std::string error;   // refuse: one line naming the argument and what is valid
};

program_options parse_program_options(int argc, const char* const* argv);

// The --help text: its option lines made from the same table as the parser, with the words of
// this build's access method about the port.
std::string program_usage();

// What --version prints: the program and the version of this build.
std::string program_version();

// What a refused command line gets on standard error, as mmcread-sim answers it: the error, and
// where the usage is.
std::string refusal_text(const std::string& error);
