// Names as FAT and exFAT store them: UTF-16 long names, short names in the OEM code page, and the
// case folding both use to match a name typed by the operator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "volume/result.h"

namespace mmcvol {

// UTF-16 code units as UTF-8. A surrogate without its partner becomes U+FFFD.
std::string utf16_to_utf8(const std::uint16_t* units, std::size_t count);

// UTF-8 as UTF-16 code units. Bytes that are not UTF-8 become U+FFFD each.
std::u16string utf8_to_utf16(const std::string& text);

// Whether a name typed by the operator is a pattern of '*' and '?'.
bool is_pattern(const std::string& name);

// Short-name bytes in code page 850, the OEM code page of western European DOS and Windows and the
// one mtools writes, as UTF-8.
std::string oem_to_utf8(const std::uint8_t* bytes, std::size_t count);

// The upper-case form of a UTF-16 code unit for the scripts a card's names are written in: Latin
// (with Latin-1, Extended-A and Extended Additional), Greek, Cyrillic, Armenian and the full-width
// forms. FAT names are matched with it, and exFAT ones when the volume's own table is unusable.
std::uint16_t upcase_unit(std::uint16_t unit);

// An exFAT up-case table, or the rules of upcase_unit when there is none.
class upcase_table {
  public:
    upcase_table() = default;  // upcase_unit's rules

    // The table as stored on the volume: 16-bit entries, a run of code units mapped to themselves
    // written as 0xFFFF and the run's length.
    static result<upcase_table> from_exfat(const std::uint8_t* bytes, std::size_t length);

    std::uint16_t upcase(std::uint16_t unit) const {
        return map_.empty() ? upcase_unit(unit) : map_[unit];
    }

    // Whether two UTF-8 names are the same name to the file system: equal once upper-cased.
    bool same(const std::string& a, const std::string& b) const;

    // Whether name fits pattern, compared as same compares: '*' stands for any run of characters,
    // '?' for any one, a character past U+FFFF (two UTF-16 units) as one (neither may stand in a
    // FAT or exFAT name).
    bool fits(const std::string& pattern, const std::string& name) const;

  private:
    std::vector<std::uint16_t> map_;  // 65536 entries, or empty
};

}  // namespace mmcvol
