#include "volume/short_names.h"

#include <cstring>

#include "volume/names.h"

namespace mmcvol {

namespace {

constexpr std::size_t MAX_NAME_UNITS = 255;
constexpr int LFN_UNITS = 13;
constexpr int LFN_ORDINAL_LAST = 0x40;
constexpr std::uint8_t ATTR_LONG_NAME = 0x0F;
constexpr int lfn_unit_offsets[LFN_UNITS] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr std::uint8_t CASE_LOWER_BASE = 0x08;
constexpr std::uint8_t CASE_LOWER_EXTENSION = 0x10;

// Characters a short name may hold besides letters and digits.
bool short_name_punctuation(char16_t unit) {
    return unit != 0 && unit < 0x80 &&
           std::strchr("$%'-_@~`!(){}^#&", static_cast<int>(unit)) != nullptr;
}

bool lower(char16_t unit) {
    return unit >= 'a' && unit <= 'z';
}
bool upper(char16_t unit) {
    return unit >= 'A' && unit <= 'Z';
}

// One part of a name as short name bytes: upper case, what a short name cannot hold made '_'.
// lossy says something was changed beyond case; the case seen is added to lowers and uppers.
std::string short_part(const std::u16string& part, bool& lossy, bool& lowers, bool& uppers) {
    std::string bytes;
    for (char16_t unit : part) {
        if (unit == ' ' || unit == '.') {
            lossy = true;  // blanks and dots inside a part are left out
            continue;
        }
        lowers = lowers || lower(unit);
        uppers = uppers || upper(unit);
        if (lower(unit)) {
            bytes += static_cast<char>(unit - 0x20);
        } else if (upper(unit) || (unit >= '0' && unit <= '9') || short_name_punctuation(unit)) {
            bytes += static_cast<char>(unit);
        } else {
            bytes += '_';
            lossy = true;
        }
    }
    return bytes;
}

void put_short(short_name& made, const std::string& base, const std::string& extension) {
    made.bytes.fill(' ');
    std::memcpy(made.bytes.data(), base.data(), std::min<std::size_t>(base.size(), 8));
    std::memcpy(made.bytes.data() + 8, extension.data(),
                std::min<std::size_t>(extension.size(), 3));
}

}  // namespace

std::string name_fault(const std::string& name) {
    const std::u16string units = utf8_to_utf16(name);
    if (units.empty()) {
        return "an empty name";
    }
    if (name == "." || name == "..") {
        return "\"" + name + "\" names a folder itself";
    }
    if (units.size() > MAX_NAME_UNITS) {
        return "longer than 255 UTF-16 characters (" + std::to_string(units.size()) + ")";
    }
    for (char16_t unit : units) {
        if (unit < 0x20 || unit == 0x7F) {
            return "it holds a control character";
        }
        if (unit < 0x80 && std::strchr("\"*/:<>?\\|", static_cast<int>(unit)) != nullptr) {
            return std::string("it holds '") + static_cast<char>(unit) +
                   "', which FAT and exFAT names cannot hold";
        }
    }
    if (units.back() == '.' || units.back() == ' ') {
        return "it ends in a dot or a blank";
    }
    return {};
}

short_name make_short_name(const std::string& name,
                           const std::function<bool(const std::uint8_t* name11)>& taken) {
    std::u16string units = utf8_to_utf16(name);
    bool lossy = false;
    // Leading dots and blanks are left out of a short name.
    std::size_t start = 0;
    while (start < units.size() && (units[start] == '.' || units[start] == ' ')) {
        ++start;
        lossy = true;
    }
    units = units.substr(start);
    const std::size_t dot = units.rfind(u'.');
    const std::u16string base_units = dot == std::u16string::npos ? units : units.substr(0, dot);
    const std::u16string extension_units =
        dot == std::u16string::npos ? std::u16string() : units.substr(dot + 1);
    bool base_lower = false, base_upper = false, ext_lower = false, ext_upper = false;
    std::string base = short_part(base_units, lossy, base_lower, base_upper);
    std::string extension = short_part(extension_units, lossy, ext_lower, ext_upper);
    if (base.empty()) {
        base = "_";
        lossy = true;
    }
    const bool cut = base.size() > 8 || extension.size() > 3;
    extension = extension.substr(0, 3);

    short_name made;
    if (!lossy && !cut) {
        put_short(made, base, extension);
        const bool mixed = (base_lower && base_upper) || (ext_lower && ext_upper);
        made.needs_long_name = mixed;
        if (!mixed) {
            made.case_flags = static_cast<std::uint8_t>((base_lower ? CASE_LOWER_BASE : 0) |
                                                        (ext_lower ? CASE_LOWER_EXTENSION : 0));
        }
        if (!taken(made.bytes.data())) {
            return made;
        }
        made.case_flags = 0;
    }
    made.needs_long_name = true;
    for (unsigned tail = 1; tail <= 999999; ++tail) {
        const std::string suffix = "~" + std::to_string(tail);
        put_short(made, base.substr(0, 8 - suffix.size()) + suffix, extension);
        if (!taken(made.bytes.data())) {
            return made;
        }
    }
    made.bytes[0] = 0;
    return made;
}

std::vector<fat_slot> long_name_slots(const std::string& name, std::uint8_t checksum) {
    const std::u16string units = utf8_to_utf16(name);
    const std::size_t count = (units.size() + LFN_UNITS - 1) / LFN_UNITS;
    std::vector<fat_slot> slots;
    for (std::size_t part = count; part-- > 0;) {
        fat_slot slot{};
        slot[0] =
            static_cast<std::uint8_t>((part + 1) | (part + 1 == count ? LFN_ORDINAL_LAST : 0));
        slot[11] = ATTR_LONG_NAME;
        slot[13] = checksum;
        for (int i = 0; i < LFN_UNITS; ++i) {
            const std::size_t at = part * LFN_UNITS + static_cast<std::size_t>(i);
            // After the name one 0x0000, then 0xFFFF to the entry's end.
            const std::uint16_t unit = at < units.size()    ? units[at]
                                       : at == units.size() ? 0x0000
                                                            : 0xFFFF;
            slot[static_cast<std::size_t>(lfn_unit_offsets[i])] = static_cast<std::uint8_t>(unit);
            slot[static_cast<std::size_t>(lfn_unit_offsets[i]) + 1] =
                static_cast<std::uint8_t>(unit >> 8);
        }
        slots.push_back(slot);
    }
    return slots;
}

}  // namespace mmcvol
