#include "sim/vcd.h"

#include <cerrno>
#include <charconv>

namespace mmcsim {

namespace {

struct wire {
    std::uint8_t mask;
    char id;  // the line's identifier code in the dump
    const char* name;
};

constexpr wire line_wire(card_line line, char id) {
    return {line_bit(line), id, line_name(line)};
}

constexpr wire WIRES[] = {
    line_wire(card_line::cs, 'c'),
    line_wire(card_line::sck, 'k'),
    line_wire(card_line::mosi, 'o'),
    line_wire(card_line::miso, 'i'),
};
static_assert(sizeof WIRES / sizeof WIRES[0] == CARD_LINE_COUNT, "every line in the dump");

constexpr char HEADER[] = "$version mmcread-sim $end\n"
                          "$comment the card's socket, one time step per port access $end\n"
                          "$timescale 1 us $end\n"
                          "$scope module card $end\n";
constexpr char DEFINITIONS_END[] = "$upscope $end\n"
                                   "$enddefinitions $end\n"
                                   "#0\n"
                                   "$dumpvars\n";

}  // namespace

// The stream's buffer hides most failures until it is flushed; the first short write keeps the
// system's reason, before later calls overwrite errno.
void vcd_writer::write(const char* text, std::size_t length) {
    if (std::fwrite(text, 1, length, out_) != length && !failed_) {
        failed_ = true;
        error_ = errno;
    }
}

vcd_writer::vcd_writer(std::FILE* out, std::uint8_t levels) : out_(out), levels_(levels) {
    write(HEADER, sizeof HEADER - 1);
    for (const wire& w : WIRES) {
        char line[64];
        const int n = std::snprintf(line, sizeof line, "$var wire 1 %c %s $end\n", w.id, w.name);
        write(line, static_cast<std::size_t>(n));
    }
    write(DEFINITIONS_END, sizeof DEFINITIONS_END - 1);
    for (const wire& w : WIRES) {
        const char line[] = {(levels_ & w.mask) ? '1' : '0', w.id, '\n'};
        write(line, sizeof line);
    }
    write("$end\n", 5);
}

void vcd_writer::write_time(std::uint64_t time) {
    char text[24];
    text[0] = '#';
    const std::to_chars_result end = std::to_chars(text + 1, text + sizeof text - 1, time);
    *end.ptr = '\n';
    write(text, static_cast<std::size_t>(end.ptr + 1 - text));
    time_ = time;
}

void vcd_writer::write_changes(std::uint64_t time, std::uint8_t levels) {
    write_time(time);
    const auto changed = static_cast<std::uint8_t>(levels ^ levels_);
    // All changed lines of one step in one write.
    char text[3 * sizeof WIRES / sizeof WIRES[0]];
    std::size_t length = 0;
    for (const wire& w : WIRES) {
        if (changed & w.mask) {
            text[length++] = (levels & w.mask) ? '1' : '0';
            text[length++] = w.id;
            text[length++] = '\n';
        }
    }
    write(text, length);
    levels_ = levels;
}

bool vcd_writer::finish(std::uint64_t time) {
    if (time > time_) {
        write_time(time);
    }
    if (std::fflush(out_) != 0 && !failed_) {
        failed_ = true;
        error_ = errno;
    }
    return !failed_ && !std::ferror(out_);
}

}  // namespace mmcsim
