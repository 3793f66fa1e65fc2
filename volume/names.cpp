#include "volume/names.h"

namespace mmcvol {

namespace {

constexpr std::uint32_t REPLACEMENT = 0xFFFD;

// Picks one to four bytes by the size of code, which must not exceed 0x10FFFF; surrogates are not
// caught here, so callers replace them first. U+20AC takes the three-byte branch and gives E2 82
// AC.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool high_surrogate(std::uint32_t unit) {
    return unit >= 0xD800 && unit < 0xDC00;
}

bool low_surrogate(std::uint32_t unit) {
    return unit >= 0xDC00 && unit < 0xE000;
}

// Code page 850, bytes 0x80 to 0xFF.
constexpr std::uint16_t cp850_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557,
    0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB,
    0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9,
    0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

bool in(std::uint16_t unit, std::uint16_t low, std::uint16_t high) {
    return unit >= low && unit <= high;
}

// Pairs of capital then small letter from low (a capital) to high.
bool pair_small(std::uint16_t unit, std::uint16_t low, std::uint16_t high) {
    // Parity is counted from low, not from zero: with low 0x139, 0x13A lies one above and is a
    // small letter, 0x13B lies two above and is a capital.
    return in(unit, low, high) && ((unit - low) & 1) == 1;
}

}  // namespace

std::string utf16_to_utf8(const std::uint16_t* units, std::size_t count) {
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t unit = units[i];
        if (high_surrogate(unit) && i + 1 < count && low_surrogate(units[i + 1])) {
            // Each half carries ten bits of the code less 0x10000: D83D DE00 gives 0x10000 +
            // 0xF400 + 0x200 = 0x1F600. The extra step of i then keeps the low half from being
            // read again as a lone surrogate.
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (high_surrogate(unit) || low_surrogate(unit)) {
            append_utf8(out, REPLACEMENT);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

std::u16string utf8_to_utf16(const std::string& text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int extra = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            code = lead;
        } else if (lead >= 0xC2 && lead < 0xE0) {
            extra = 1;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            extra = 2;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead < 0xF5) {
            extra = 3;
            code = lead & 0x07;
        } else {
            // Reached by a stray continuation byte, by C0 and C1, which could only begin overlong
            // forms, and by F5 and above, which would pass U+10FFFF.
            out += static_cast<char16_t>(REPLACEMENT);
            ++i;
            continue;
        }
        // Settled before the loop so that no byte past the end is read: at i = 5 a lead with two
        // more bytes needs a size of at least 8.
        bool valid = i + static_cast<std::size_t>(extra) < text.size();
        for (int k = 1; valid && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                valid = false;
            } else {
                code = code << 6 | (next & 0x3F);
            }
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        // least is indexed by the number of continuation bytes: E0 80 AF decodes to 0x2F, below
        // the 0x800 that a three-byte form must reach.
        if (!valid || code < least[extra] || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) {
            out += static_cast<char16_t>(REPLACEMENT);
            // Only the lead is passed over, and the bytes after it are tried afresh: a text ending
            // in E2 82 yields two U+FFFD.
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its lower
            // ten, 0x200, give DE00.
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

std::string oem_to_utf8(const std::uint8_t* bytes, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        append_utf8(out, bytes[i] < 0x80 ? bytes[i] : cp850_high[bytes[i] - 0x80]);
    }
    return out;
}

std::uint16_t upcase_unit(std::uint16_t unit) {
    const auto minus = [unit](int offset) { return static_cast<std::uint16_t>(unit - offset); };
    if (in(unit, 'a', 'z')) {
        return minus(0x20);
    }
    if (unit < 0xE0) {
        return unit;
    }
    // 0xF7 is the division sign, set among the letters. 0xFF is left to the next test because its
    // capital lies outside Latin-1.
    if (in(unit, 0xE0, 0xFE) && unit != 0xF7) {
        return minus(0x20);
    }
    if (unit == 0xFF) {
        return 0x178;
    }
    // Latin Extended-A: capital and small letter side by side, the pairs starting on an even
    // code from 0x100 and on an odd one from 0x139 and 0x179.
    if (pair_small(unit, 0x100, 0x12F) || pair_small(unit, 0x132, 0x137) ||
        pair_small(unit, 0x139, 0x148) || pair_small(unit, 0x14A, 0x177) ||
        pair_small(unit, 0x179, 0x17E)) {
        // Codes in the gaps between these ranges, such as 0x131, 0x138 and 0x149, fall through and
        // come back unchanged.
        return minus(1);
    }
    // Greek: the small letters 0x20 above the capitals, final sigma to sigma, the accented
    // vowels to their capitals.
    if (unit == 0x3AC) {
        return 0x386;
    }
    if (in(unit, 0x3AD, 0x3AF)) {
        return minus(0x25);
    }
    // Must come before the range below, which contains it too: 0x3C2 less 0x20 would be 0x3A2,
    // which is no letter.
    if (unit == 0x3C2) {
        return 0x3A3;
    }
    if (in(unit, 0x3B1, 0x3CB)) {
        return minus(0x20);
    }
    if (unit == 0x3CC) {
        return 0x38C;
    }
    if (in(unit, 0x3CD, 0x3CE)) {
        return minus(0x3F);
    }
    // Cyrillic.
    if (in(unit, 0x430, 0x44F)) {
        return minus(0x20);
    }
    if (in(unit, 0x450, 0x45F)) {
        return minus(0x50);
    }
    if (pair_small(unit, 0x460, 0x481) || pair_small(unit, 0x48A, 0x4BF) ||
        pair_small(unit, 0x4D0, 0x513)) {
        return minus(1);
    }
    // Kept apart from the ranges above because the capitals here are the odd codes: 0x4C2 becomes
    // 0x4C1.
    if (pair_small(unit, 0x4C1, 0x4CE)) {
        return minus(1);
    }
    // Armenian.
    if (in(unit, 0x561, 0x586)) {
        return minus(0x30);
    }
    // Latin Extended Additional: pairs from 0x1E00 and from 0x1EA0.
    if (pair_small(unit, 0x1E00, 0x1E95) || pair_small(unit, 0x1EA0, 0x1EF9)) {
        return minus(1);
    }
    // Full-width Latin.
    if (in(unit, 0xFF41, 0xFF5A)) {
        return minus(0x20);
    }
    return unit;
}

// Starts with every unit mapped to itself, so a table that ends early leaves the remaining units
// unchanged. An odd last byte is ignored.
result<upcase_table> upcase_table::from_exfat(const std::uint8_t* bytes, std::size_t length) {
    upcase_table table;
    table.map_.resize(0x10000);
    for (std::uint32_t i = 0; i < 0x10000; ++i) {
        table.map_[i] = static_cast<std::uint16_t>(i);
    }
    std::uint32_t next = 0;
    std::size_t at = 0;
    while (at + 1 < length) {
        const std::uint16_t value = static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
        at += 2;
        // Skipping a run is enough, as the map already holds the identity. The entries FFFF 0061
        // 0041 move next to 0x61 and then map 'a' to 'A'. An FFFF with no length after it is
        // stored as an ordinary mapping.
        if (value == 0xFFFF && at + 1 < length) {
            next += static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8);
            at += 2;
        } else {
            // Guards the write below: a run may carry next to 0x10000 or beyond, but one more
            // mapping after that is refused.
            if (next >= 0x10000) {
                return result<upcase_table>::failure("up-case table maps more than 65536 units");
            }
            table.map_[next++] = value;
        }
    }
    return table;
}

// Folding replaces one unit by one unit and so keeps the length, which lets names of different
// lengths be told apart at once.
bool upcase_table::same(const std::string& a, const std::string& b) const {
    const std::u16string left = utf8_to_utf16(a);
    const std::u16string right = utf8_to_utf16(b);
    if (left.size() != right.size()) {
        return false;
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (upcase(left[i]) != upcase(right[i])) {
            return false;
        }
    }
    return true;
}

bool upcase_table::fits(const std::string& pattern, const std::string& name) const {
    const std::u16string p = utf8_to_utf16(pattern);
    const std::u16string n = utf8_to_utf16(name);
    // The units of the character at n[at]: two for a surrogate pair (an emoji, a character past
    // U+FFFF), so that '?' and each step of '*' take a whole character.
    const auto width = [&n](std::size_t at) -> std::size_t {
        return at + 1 < n.size() && high_surrogate(n[at]) && low_surrogate(n[at + 1]) ? 2 : 1;
    };
    // Greedy with one point to go back to: the last '*' and where the name stood then.
    std::size_t i = 0, j = 0, star = std::u16string::npos, resume = 0;
    while (j < n.size()) {
        if (i < p.size() && p[i] == u'*') {
            star = i++;
            resume = j;
        } else if (i < p.size() && p[i] == u'?') {
            ++i;
            j += width(j);
        } else if (i < p.size() && upcase(p[i]) == upcase(n[j])) {
            ++i;
            ++j;
        } else if (star != std::u16string::npos) {
            i = star + 1;
            resume += width(resume);
            j = resume;
        } else {
            return false;
        }
    }
    while (i < p.size() && p[i] == u'*') {
        ++i;
    }
    return i == p.size();
}

bool is_pattern(const std::string& name) {
    return name.find_first_of("*?") != std::string::npos;
}

}  // namespace mmcvol
