// Runs a built hardware program as the operator would, with its arguments and piped input, the
// stand-in for the parallel-port device preloaded (LD_PRELOAD) and the simulated card behind it.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/run_program.h"
#include "testing/scratch_folder.h"

extern char** environ;

namespace standin {

// Stand-in settings: each a variable PARPORT_STANDIN_ and its name, or the card's words under
// CARD_OPTIONS, the simulated card's own variable.
using settings = std::vector<std::pair<std::string, std::string>>;
inline const std::string CARD_OPTIONS = "MMCSIM_OPTIONS";

struct program_run : harness::program_run {
    std::vector<std::string> log;  // one line per call the stand-in saw; empty when none came
};

// The environment of a program run on the stand-in with the given settings, its log of calls in
// log (none when empty); the caller's own stand-in settings are not passed on.
inline std::vector<std::string> environment(const settings& standin, const std::string& log) {
    // In a sanitized build the preloaded stand-in comes before the sanitizer's runtime, which only
    // matters for interceptors the stand-in does not define; the runtime's check is turned off.
    const std::string asan_link_order = "verify_asan_link_order=0";
    std::string asan_options = "ASAN_OPTIONS=" + asan_link_order;
    std::vector<std::string> result;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            asan_options = entry + ":" + asan_link_order;
        } else if (entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("PARPORT_STANDIN_", 0) != 0 &&
                   entry.rfind(CARD_OPTIONS, 0) != 0) {
            result.push_back(entry);
        }
    }
    result.push_back(asan_options);
    result.push_back(std::string("LD_PRELOAD=") + STANDIN_LIBRARY);
    if (!log.empty()) {
        result.push_back("PARPORT_STANDIN_LOG=" + log);
    }
    for (const auto& [name, value] : standin) {
        result.push_back((name == CARD_OPTIONS ? "" : "PARPORT_STANDIN_") + name + "=" + value);
    }
    return result;
}

// Runs argv in folder with input on standard input, the stand-in preloaded with the given
// settings and its calls logged.
inline program_run run(const std::vector<std::string>& argv, const harness::scratch_folder& folder,
                       const std::string& input, const settings& standin) {
    const std::vector<std::string> env = environment(standin, (folder / "calls.log").string());
    program_run result;
    static_cast<harness::program_run&>(result) =
        harness::run_program(argv, input, folder.path().string(), &env);
    if (result.status == 127) {
        ADD_FAILURE() << "cannot start " << argv[0];
    }
    std::ifstream log(folder / "calls.log");
    for (std::string line; std::getline(log, line);) {
        result.log.push_back(line);
    }
    return result;
}

}  // namespace standin
