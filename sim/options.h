// Command-line options of mmcread-sim.
#pragma once

#include <string>

#include "sim/sample_card.h"
#include "sim/sim_card.h"

namespace mmcsim {

struct sim_settings {
    card_options card;
    std::string image_path;  // empty: the built-in sample
    int sample_size_mib = SAMPLE_SIZE_MIB_DEFAULT;
    std::string trace_path;   // empty: no trace; "-": standard error
    bool trace_bytes = true;  // false: chip select and commands only
    std::string vcd_path;     // empty: no waveform
    bool help = false;
};

struct parsed_arguments {
    bool ok;
    std::string error;  // when not ok: one line, naming the option and what is valid
    sim_settings settings;
};

parsed_arguments parse_arguments(int argc, const char* const* argv);

// The --help text.
std::string usage_text();

}  // namespace mmcsim
