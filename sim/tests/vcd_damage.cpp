// Writes a damaged copy of a VCD that mmcread-sim wrote, for showing that the decoder comparison
// in vcd_session_test.sh catches a wrong waveform:
//   mode1         the clock inverted: the same bits in SPI mode 1, sampled on the other edge
//   lsb-first     every whole byte's bits in reverse order, on both data lines
//   missing-edge  one clock pulse (a falling and a rising edge) gone in the middle of the session
//   copy          no damage: the copy is the file itself, byte for byte
// Usage: vcd_damage MODE IN.vcd OUT.vcd
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/vcd.h"

namespace {

using mmcsim::WIRE_CS;
using mmcsim::WIRE_MISO;
using mmcsim::WIRE_MOSI;
using mmcsim::WIRE_SCK;

struct step {
    std::uint64_t time;
    std::uint8_t levels;
};

struct waveform {
    std::vector<step> steps;  // steps[0]: time 0
    std::uint64_t end = 0;
};

bool read_vcd(const char* path, waveform& w) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    const std::map<std::string, std::uint8_t> masks = {
        {"cs", WIRE_CS}, {"sck", WIRE_SCK}, {"mosi", WIRE_MOSI}, {"miso", WIRE_MISO}};
    std::map<char, std::uint8_t> ids;
    std::uint8_t levels = 0;
    bool body = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!body) {
            std::istringstream words(line);
            std::string keyword, type, width, id, name;
            words >> keyword >> type >> width >> id >> name;
            if (keyword == "$var" && masks.count(name) && id.size() == 1) {
                ids[id[0]] = masks.at(name);
            }
            body = keyword == "$enddefinitions";
        } else if (line.size() > 1 && line[0] == '#') {
            const std::uint64_t t = std::stoull(line.substr(1));
            if (!w.steps.empty()) {
                w.steps.back().levels = levels;
            }
            w.steps.push_back({t, levels});
            w.end = t;
        } else if (line.size() == 2 && (line[0] == '0' || line[0] == '1') && ids.count(line[1])) {
            const std::uint8_t mask = ids[line[1]];
            levels = static_cast<std::uint8_t>(line[0] == '1' ? levels | mask : levels & ~mask);
        }
    }
    if (!w.steps.empty()) {
        w.steps.back().levels = levels;
    }
    return ids.size() == 4 && !w.steps.empty() && w.steps[0].time == 0;
}

bool rises(const std::vector<step>& s, std::size_t i) {
    return i > 0 && !(s[i - 1].levels & WIRE_SCK) && (s[i].levels & WIRE_SCK);
}

bool selected(const step& s) {
    return !(s.levels & WIRE_CS);
}

// The steps at which the clock rises with the card selected, grouped by selection: a CS change
// starts the byte count again.
std::vector<std::vector<std::size_t>> rising_edges(const std::vector<step>& s) {
    std::vector<std::vector<std::size_t>> groups(1);
    for (std::size_t i = 1; i < s.size(); ++i) {
        if ((s[i].levels ^ s[i - 1].levels) & WIRE_CS) {
            groups.emplace_back();
        }
        if (selected(s[i]) && rises(s, i)) {
            groups.back().push_back(i);
        }
    }
    return groups;
}

void set_line(step& s, std::uint8_t mask, bool high) {
    s.levels = static_cast<std::uint8_t>(high ? s.levels | mask : s.levels & ~mask);
}

// Each bit's data lines hold from the step after the rising edge before it up to its own rising
// edge; the bit sampled at edge k of a byte gets the levels of edge 7 - k.
void reverse_bits(std::vector<step>& s) {
    const std::vector<step> original = s;
    for (const std::vector<std::size_t>& edges : rising_edges(original)) {
        for (std::size_t byte = 0; byte + 8 <= edges.size(); byte += 8) {
            for (std::size_t k = 0; k < 8; ++k) {
                const step& from = original[edges[byte + 7 - k]];
                const std::size_t first = (byte + k == 0) ? edges[0] : edges[byte + k - 1] + 1;
                for (std::size_t i = first; i <= edges[byte + k]; ++i) {
                    set_line(s[i], WIRE_MOSI, from.levels & WIRE_MOSI);
                    set_line(s[i], WIRE_MISO, from.levels & WIRE_MISO);
                }
            }
        }
    }
}

// The clock stays high from the falling edge before the middle rising edge up to that edge.
bool drop_pulse(std::vector<step>& s) {
    std::vector<std::size_t> all;
    for (const auto& group : rising_edges(s)) {
        all.insert(all.end(), group.begin(), group.end());
    }
    if (all.empty()) {
        return false;
    }
    const std::size_t edge = all[all.size() / 2];
    std::size_t fall = edge;
    while (fall > 0 && !(s[fall - 1].levels & WIRE_SCK)) {
        --fall;
    }
    for (std::size_t i = fall; i < edge; ++i) {
        set_line(s[i], WIRE_SCK, true);
    }
    return true;
}

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: vcd_damage copy|mode1|lsb-first|missing-edge IN.vcd OUT.vcd\n", stderr);
        return 2;
    }
    const std::string mode = argv[1];
    waveform w;
    if (!read_vcd(argv[2], w)) {
        std::fprintf(stderr, "vcd_damage: %s is not a VCD of the four lines\n", argv[2]);
        return 1;
    }
    if (mode == "copy") {
    } else if (mode == "mode1") {
        for (step& s : w.steps) {
            s.levels ^= WIRE_SCK;
        }
    } else if (mode == "lsb-first") {
        reverse_bits(w.steps);
    } else if (mode == "missing-edge") {
        if (!drop_pulse(w.steps)) {
            std::fputs("vcd_damage: no clock edge to drop\n", stderr);
            return 1;
        }
    } else {
        std::fprintf(stderr, "vcd_damage: unknown mode '%s'\n", mode.c_str());
        return 2;
    }
    std::unique_ptr<std::FILE, file_closer> out(std::fopen(argv[3], "w"));
    if (!out) {
        std::fprintf(stderr, "vcd_damage: cannot create %s: %s\n", argv[3], std::strerror(errno));
        return 1;
    }
    mmcsim::vcd_writer writer(out.get(), w.steps[0].levels);
    for (std::size_t i = 1; i < w.steps.size(); ++i) {
        writer.levels_at(w.steps[i].time, w.steps[i].levels);
    }
    return writer.finish(w.end) ? 0 : 1;
}
