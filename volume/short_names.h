// The names a FAT folder entry is written with: a long name checked for what FAT can hold, the
// 8.3 short name made from it as Windows makes one (upper case, a ~N tail when it is cut short or
// changed, case flags when only its case differs) and the long name entries that carry it.
// Internal to the volume layer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mmcvol {

// Why FAT or exFAT cannot hold a name (UTF-8): empty when it can. Longer than 255 UTF-16 units,
// one of "*/:<>?\| or a control character, ending in a dot or a blank, "." or "..".
std::string name_fault(const std::string& name);

using fat_slot = std::array<std::uint8_t, 32>;

struct short_name {
    std::array<std::uint8_t, 11> bytes{};  // base and extension, blank padded
    std::uint8_t case_flags = 0;           // bit 3: base shown in lower case, bit 4: the extension
    bool needs_long_name = false;
};

// The short name of a valid name; taken says whether 11 bytes are some entry's short name in the
// folder already, so that a ~N tail is chosen that is not. Fails (bytes[0] == 0) only when every
// tail up to ~999999 is taken.
short_name make_short_name(const std::string& name,
                           const std::function<bool(const std::uint8_t* name11)>& taken);

// The long name entries of name for a short entry whose 11 bytes have checksum, in the order
// they are stored: the last part first.
std::vector<fat_slot> long_name_slots(const std::string& name, std::uint8_t checksum);

}  // namespace mmcvol
