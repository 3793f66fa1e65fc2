#include "sim/vcd.h"

#include <charconv>

namespace mmcsim {

namespace {

struct wire {
    std::uint8_t mask;
    char id;  // the line's identifier code in the dump
    const char* name;
};

constexpr wire WIRES[] = {
    {WIRE_CS, 'c', "cs"},
    {WIRE_SCK, 'k', "sck"},
    {WIRE_MOSI, 'o', "mosi"},
    {WIRE_MISO, 'i', "miso"},
};

void write_level(std::FILE* out, const wire& w, std::uint8_t levels) {
    const char line[] = {(levels & w.mask) ? '1' : '0', w.id, '\n'};
    std::fwrite(line, 1, sizeof line, out);
}

}  // namespace

vcd_writer::vcd_writer(std::FILE* out, std::uint8_t levels) : out_(out), levels_(levels) {
    std::fputs("$version mmcread-sim $end\n"
               "$comment the card's socket, one time step per port access $end\n"
               "$timescale 1 us $end\n"
               "$scope module card $end\n",
               out_);
    for (const wire& w : WIRES) {
        std::fprintf(out_, "$var wire 1 %c %s $end\n", w.id, w.name);
    }
    std::fputs("$upscope $end\n"
               "$enddefinitions $end\n"
               "#0\n"
               "$dumpvars\n",
               out_);
    for (const wire& w : WIRES) {
        write_level(out_, w, levels_);
    }
    std::fputs("$end\n", out_);
}

void vcd_writer::write_time(std::uint64_t time) {
    char text[24];
    text[0] = '#';
    const std::to_chars_result end = std::to_chars(text + 1, text + sizeof text - 1, time);
    *end.ptr = '\n';
    std::fwrite(text, 1, static_cast<std::size_t>(end.ptr + 1 - text), out_);
    time_ = time;
}

void vcd_writer::write_changes(std::uint64_t time, std::uint8_t levels) {
    write_time(time);
    const auto changed = static_cast<std::uint8_t>(levels ^ levels_);
    for (const wire& w : WIRES) {
        if (changed & w.mask) {
            write_level(out_, w, levels);
        }
    }
    levels_ = levels;
}

bool vcd_writer::finish(std::uint64_t time) {
    if (time > time_) {
        write_time(time);
    }
    return std::fflush(out_) == 0 && !std::ferror(out_);
}

}  // namespace mmcsim
