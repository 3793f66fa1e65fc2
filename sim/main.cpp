// Entry point of the no-hardware build: the system's console and card code, with port_read and
// port_write served by the simulated card.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "console/console.h"
#include "console/wiring_option.h"
#include "link/lines.h"
#include "platform/os.h"
#include "session/wiring_choice.h"
#include "sim/file_identity.h"
#include "sim/options.h"
#include "sim/port_sim.h"
#include "sim/sim_card.h"
#include "sim/vcd.h"

namespace {

constexpr int EXIT_CANNOT_USE_FILE = 1;
constexpr int EXIT_BAD_OPTIONS = 2;

struct file_closer {
    void operator()(std::FILE* f) const {
        if (f != stderr) {
            std::fclose(f);
        }
    }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

const char* reason(int error) {
    return error != 0 ? std::strerror(error) : "unknown reason";
}

// An output file of the program, created empty; says why on standard error when it cannot be.
file_handle create_output(const char* what, const std::string& path) {
    errno = 0;
    file_handle file(std::fopen(path.c_str(), "w"));
    if (!file) {
        std::fprintf(stderr, "mmcread-sim: cannot create %s %s: %s\n", what, path.c_str(),
                     reason(errno));
    }
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    const mmcsim::parsed_arguments parsed = mmcsim::parse_arguments(argc, argv);
    if (!parsed.ok) {
        std::fprintf(stderr, "mmcread-sim: %s\nTry 'mmcread-sim --help'.\n", parsed.error.c_str());
        return EXIT_BAD_OPTIONS;
    }
    const mmcsim::sim_settings& settings = parsed.settings;
    if (settings.help) {
        std::fputs(mmcsim::usage_text().c_str(), stdout);
        return 0;
    }
    if (settings.version) {
        std::fputs("mmcread-sim " MMCREAD_VERSION "\n", stdout);
        return 0;
    }
    // The console drives the card as --wiring says, or as the card is wired.
    const wiring_option wired =
        settings.wiring_words.empty()
            ? wiring_option{wiring_option::kind::row, settings.card.wired, ""}
            : read_wiring_option(settings.wiring_words);
    if (wired.what == wiring_option::kind::list) {
        print_wiring_list(stdout);
        return 0;
    }

    std::string error;
    std::optional<mmcsim::card_image> image = mmcsim::card_image_for(settings, &error);
    if (!image) {
        std::fprintf(stderr, "mmcread-sim: %s\n", error.c_str());
        return EXIT_CANNOT_USE_FILE;
    }
    const std::string capacity_note = mmcsim::capacity_note(settings, image->blocks());
    if (!capacity_note.empty()) {
        std::fprintf(stderr, "mmcread-sim: %s\n", capacity_note.c_str());
    }

    // The trace must never land on the image: opening it for writing would truncate the card.
    file_handle trace;
    if (!settings.trace_path.empty()) {
        if (settings.trace_path == "-") {
            trace.reset(stderr);
        } else if (!settings.image_path.empty() &&
                   mmcsim::same_file(settings.trace_path, settings.image_path)) {
            std::fprintf(stderr, "mmcread-sim: the trace file %s is the card image\n",
                         settings.trace_path.c_str());
            return EXIT_BAD_OPTIONS;
        } else {
            trace = create_output("trace file", settings.trace_path);
            if (!trace) {
                return EXIT_CANNOT_USE_FILE;
            }
        }
    }

    file_handle vcd_file;
    if (!settings.vcd_path.empty()) {
        // The waveform must not truncate the card image or the trace either.
        const char* clash = nullptr;
        if (!settings.image_path.empty() &&
            mmcsim::same_file(settings.vcd_path, settings.image_path)) {
            clash = "the card image";
        } else if (trace && settings.trace_path != "-" &&
                   mmcsim::same_file(settings.vcd_path, settings.trace_path)) {
            clash = "the trace file";
        }
        if (clash != nullptr) {
            std::fprintf(stderr, "mmcread-sim: the VCD file %s is %s\n", settings.vcd_path.c_str(),
                         clash);
            return EXIT_BAD_OPTIONS;
        }
        vcd_file = create_output("VCD file", settings.vcd_path);
        if (!vcd_file) {
            return EXIT_CANNOT_USE_FILE;
        }
    }

    mmcsim::simulated_port port(std::move(*image), settings.card);
    std::optional<mmcsim::vcd_writer> vcd;
    if (vcd_file) {
        vcd.emplace(vcd_file.get(), port.wire_levels());
        port.set_vcd(&*vcd);
    }
    if (trace) {
        std::FILE* out = trace.get();
        const bool bytes = settings.trace_bytes;
        port.set_trace([out, bytes](const mmcsim::trace_event& e) {
            if (bytes || e.what != mmcsim::trace_event::kind::byte) {
                std::fputs(mmcsim::describe(e).c_str(), out);
                std::fputc('\n', out);
            }
        });
    }

    // While a trace or a waveform is written, Ctrl-C outside a copy also ends the console after
    // the command in progress, so that the files are complete.
    catch_stop_requests(vcd || (trace && trace.get() != stderr));
    console_settings console;
    console.is_served_image = mmcsim::served_image_check(settings.image_path);
    console.program = "mmcread-sim";
    port_sim_attach(&port);
    int status = 0;
    {
        if (wired.what == wiring_option::kind::detect) {
            detect_wiring_and_tell(stderr, "mmcread-sim");
        } else {
            set_wiring(wired.row);
        }
        const cable_in_use cable;
        make_console_output_immediate(stdout);
        read_console_input_as_bytes(stdin);
        ignore_file_size_signal();
        ignore_broken_pipe_signal();
        status = run_console(stdin, stdout, console);
    }
    port_sim_attach(nullptr);

    if (!port.bad_ports().empty()) {
        std::fprintf(stderr,
                     "mmcread-sim: %llu accesses to ports other than the data and status "
                     "registers, the first to 0x%04X\n",
                     static_cast<unsigned long long>(port.counts().bad_accesses),
                     port.bad_ports().front());
    }
    if (port.setup_violations() != 0) {
        std::fprintf(stderr,
                     "mmcread-sim: %llu setup-time violations: DI changed in the same write that "
                     "raised the clock, and the card took the level from before\n",
                     static_cast<unsigned long long>(port.setup_violations()));
    }
    // An incomplete trace or waveform must not pass for a whole one in a script: status 1.
    int result = status;
    if (trace) {
        errno = 0;
        if (std::fflush(trace.get()) != 0 || std::ferror(trace.get())) {
            std::fprintf(stderr, "mmcread-sim: writing the trace file %s failed: %s\n",
                         settings.trace_path.c_str(), reason(errno));
            result = EXIT_CANNOT_USE_FILE;
        }
    }
    std::string write_error;
    if (!port.flush_writes(&write_error)) {
        std::fprintf(stderr, "mmcread-sim: %s\n", write_error.c_str());
        result = EXIT_CANNOT_USE_FILE;
    }
    if (vcd && !vcd->finish(port.counts().accesses())) {
        std::fprintf(stderr, "mmcread-sim: writing the VCD file %s failed: %s\n",
                     settings.vcd_path.c_str(), reason(vcd->error()));
        result = EXIT_CANNOT_USE_FILE;
    }
    return result;
}
