// The cards make_images.sh made with the real tools, what those tools said of them, and the
// volume layer opened on them.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "volume/block_cache.h"
#include "volume/partitions.h"
#include "volume/paths.h"
#include "volume/tests/logged_device.h"
#include "volume/volume.h"

namespace voltest {

// VOLUME_IMAGES has to be a string defined by the build: the folder that holds the cards and the
// truth files.
inline std::string images_path(const std::string& name) {
    return std::string(VOLUME_IMAGES) + "/" + name;
}

inline bool exists(const std::string& name) {
    return std::filesystem::exists(images_path(name));
}

// A file that cannot be opened gives an empty string and no error, so callers check that what they
// parsed from it is large enough.
inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
    // Opening at the end makes tellg() the file's size. For a file that did not open it is -1,
    // which the max turns into an empty vector.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> bytes(
        static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
    // The position is still at the end, where a read would get nothing.
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// A newline at the very end adds no empty line, and a last line without one still counts.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The reason the cards are not there, or empty; the fixture must have run.
inline std::string images_missing() {
    if (exists("missing")) {
        return "make_images.sh lacked tools: " + read_text(images_path("missing"));
    }
    return {};
}

// A macro, because the skip and the assertion must return from the test or SetUp that uses it,
// which therefore has to return void. A marker file named "missing" skips the test; without the
// marker, an absent fat12.img fails it, so a script that did not run is not taken for lacking
// tools.
#define SKIP_WITHOUT_IMAGES()                                                                      \
    do {                                                                                           \
        const std::string missing_ = voltest::images_missing();                                    \
        if (!missing_.empty()) {                                                                   \
            GTEST_SKIP() << missing_;                                                              \
        }                                                                                          \
        ASSERT_TRUE(voltest::exists("fat12.img"))                                                  \
            << "make_images.sh has not made the cards in " << VOLUME_IMAGES;                       \
    } while (0)

// If the inner macro skips or fails, it returns from the test first, so the exfat.missing marker
// is looked at when the cards are there.
#define SKIP_WITHOUT_EXFAT_FILES()                                                                 \
    do {                                                                                           \
        SKIP_WITHOUT_IMAGES();                                                                     \
        if (voltest::exists("exfat.missing")) {                                                    \
            GTEST_SKIP() << voltest::read_text(voltest::images_path("exfat.missing"));             \
        }                                                                                          \
    } while (0)

// A volume the tools made: its name in the truth files, its card and partition (0: no table).
struct volume_case {
    // Begins the names of the truth files, as in mbr5.mdir, and differs from the card's name where
    // a card holds several volumes.
    const char* name;
    const char* card;
    int partition;
};

// The two mbr rows share one card, as do the two gpt rows, so these also test volumes that lie
// behind a partition table.
inline const volume_case fat_volumes[] = {
    {"fat12", "fat12.img", 0}, {"fat16_32k", "fat16_32k.img", 0},
    {"mbr1", "mbr.img", 1},    {"mbr5", "mbr.img", 5},
    {"gpt1", "gpt.img", 1},    {"gpt2", "gpt.img", 2},
};
inline const volume_case exfat_volumes[] = {{"exfat", "exfat.img", 0}, {"mbr6", "mbr.img", 6}};

// A card as a device, its table read, and one of its volumes opened. The device keeps a log of
// what it is asked.
struct opened_card {
    // If bytes is given, the card is read from it and the name is not used. The table is read
    // here, so the log already holds those calls; a test that counts reads has to clear it first.
    opened_card(const std::string& card, std::vector<std::uint8_t>* bytes = nullptr)
        : log(std::make_shared<device_log>()),
          cache(logged(bytes != nullptr ? mmcvol::memory_device(*bytes) : file_or_nothing(card),
                       log)) {
        table = mmcvol::read_partition_table(cache);
    }

    // Opens the volume of partition number (0: the whole card); error says why not.
    bool open(int number, std::string& error) {
        // On null, error already holds the reason from choose_partition.
        const mmcvol::partition* chosen = mmcvol::choose_partition(table, number, error);
        if (chosen == nullptr) {
            return false;
        }
        mmcvol::result<std::unique_ptr<mmcvol::volume>> opened =
            mmcvol::open_volume(cache, chosen->first_block, chosen->block_count);
        if (!opened.ok()) {
            error = opened.error();
            return false;
        }
        // Replaced after a successful open; a failed one leaves the volume as it was.
        volume = std::move(opened.value());
        return true;
    }

    // Valid after open() has returned true; before that there is no volume to refer to.
    mmcvol::volume& get() { return *volume; }

    // A constructor cannot use ASSERT, which returns from a void function, so a card that will not
    // open is recorded as a failure and replaced by an empty device. Construction can then finish
    // and the test still fails.
    static mmcvol::block_device file_or_nothing(const std::string& card) {
        mmcvol::result<mmcvol::block_device> device = mmcvol::file_device(images_path(card));
        EXPECT_TRUE(device.ok()) << device.error();
        return device.ok() ? device.value() : mmcvol::memory_device({});
    }

    // Shared with the device's callbacks, so a test can read the log, or name failing blocks,
    // while the device is in use. Must stay declared before cache, whose initialiser passes it on.
    std::shared_ptr<device_log> log;
    mmcvol::block_cache cache;
    mmcvol::partition_table table;
    // Null until open() succeeds. Declared after cache, so it is destroyed before the cache it was
    // opened on.
    std::unique_ptr<mmcvol::volume> volume;
};

// The entry at a path, or a failed test.
inline mmcvol::entry entry_at(mmcvol::volume& found, const std::string& path) {
    const mmcvol::result<mmcvol::trail> place = mmcvol::resolve_path(found, {}, path);
    EXPECT_TRUE(place.ok()) << path << ": " << place.error();
    // EXPECT lets the test go on, so an empty entry is returned instead of touching a value that
    // is not there.
    if (!place.ok()) {
        return {};
    }
    return mmcvol::trail_entry(found, place.value());
}

struct file_contents {
    std::vector<std::uint8_t> bytes;
    mmcvol::file_read_report report;
};

inline file_contents contents_of(mmcvol::volume& found, const mmcvol::entry& file) {
    file_contents got;
    // The sink fills got.bytes while read_file runs; the report is stored once it returns.
    got.report = found.read_file(
        file, [&got](std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
            // Pieces must arrive in order, without gaps or overlaps: after 4096 bytes the next
            // offset has to be 4096.
            EXPECT_EQ(offset, got.bytes.size());
            got.bytes.insert(got.bytes.end(), bytes, bytes + count);
            return true;
        });
    return got;
}

// One entry line of mdir: "NAME     EXT      SIZE YYYY-MM-DD  HH:MM  long name".
struct mdir_entry {
    std::string short_name;  // "NAME.EXT" as mdir shows it
    std::string long_name;   // empty when the entry has none
    bool folder = false;
    std::uint64_t size = 0;
    // No seconds, since mdir's lines do not have them.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
};

struct mdir_listing {
    std::string label;
    // The entries keep mdir's order, which the tests compare by position.
    std::map<std::string, std::vector<mdir_entry>> folders;  // "/" and "/Nested/Level 2"
};

// Goes line by line and remembers the folder last announced, to which the entries that follow
// belong. Lines that fit none of the three patterns, such as totals, are passed over.
inline mdir_listing parse_mdir(const std::string& text) {
    mdir_listing listing;
    const std::regex label_line(R"(^ Volume in drive : is (.*)$)");
    const std::regex folder_line(R"(^Directory for ::(.*)$)");
    // The name is matched as short as possible, but a date must follow the size. In "DATA     001
    // 1234 2024-01-05" the extension 001 is therefore not taken for the size: no date follows it,
    // so the name grows to include it.
    const std::regex entry_line(
        R"(^(.*?) +(<DIR>|[0-9]+) +([0-9]{4})-([0-9]{2})-([0-9]{2}) +([0-9]{1,2}):([0-9]{2})  ?(.*)$)");
    std::string folder;
    for (const std::string& line : lines_of(text)) {
        std::smatch m;
        if (std::regex_match(line, m, label_line)) {
            const std::string label = m[1];
            // Cuts trailing spaces. For a label of nothing but spaces the search gives npos, and
            // npos + 1 wraps to 0, so the label becomes empty.
            listing.label = label.substr(0, label.find_last_not_of(' ') + 1);
        } else if (std::regex_match(line, m, folder_line)) {
            folder = m[1];
            // Creates the folder's list at once, so that a folder without entries is in the map
            // too.
            listing.folders[folder];
        } else if (!folder.empty() && std::regex_match(line, m, entry_line)) {
            mdir_entry e;
            std::istringstream name(m[1].str());
            std::string base, extension;
            // Splits at the padding: "README   TXT" becomes README.TXT, while a name with no
            // second word leaves extension empty and gets no dot.
            name >> base >> extension;
            e.short_name = extension.empty() ? base : base + "." + extension;
            e.folder = m[2] == "<DIR>";
            // The folder test must come first, as stoull throws on "<DIR>".
            e.size = e.folder ? 0 : std::stoull(m[2]);
            e.year = std::stoi(m[3]);
            e.month = std::stoi(m[4]);
            e.day = std::stoi(m[5]);
            e.hour = std::stoi(m[6]);
            e.minute = std::stoi(m[7]);
            e.long_name = m[8];
            listing.folders[folder].push_back(e);
        }
    }
    return listing;
}

// NAME.chains: path -> mshowfat's "<2-5> <9>", or "" for a file without clusters.
inline std::map<std::string, std::string> parse_chains(const std::string& text) {
    std::map<std::string, std::string> chains;
    for (const std::string& line : lines_of(text)) {
        const std::size_t tab = line.find('\t');
        const std::string chain = line.substr(tab + 1);
        // For an empty chain, chain[0] is the terminating zero, so this is defined and gives "".
        chains[line.substr(0, tab)] = chain[0] == '<' ? chain : "";
    }
    return chains;
}

// "<2-5> <9>" as runs of clusters: first and last.
inline std::vector<std::pair<std::uint32_t, std::uint32_t>> chain_runs(const std::string& text) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    const std::regex run(R"(<([0-9]+)(-([0-9]+))?>)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), run);
         it != std::sregex_iterator(); ++it) {
        const std::uint32_t first = static_cast<std::uint32_t>(std::stoul((*it)[1]));
        // The third group takes part in the match for a range alone; a lone cluster is its own
        // last. "<2-5> <9>" gives {2, 5} and {9, 9}.
        const std::uint32_t last =
            (*it)[3].matched ? static_cast<std::uint32_t>(std::stoul((*it)[3])) : first;
        runs.emplace_back(first, last);
    }
    return runs;
}

// minfo's geometry of a FAT volume.
struct minfo_geometry {
    // Apart from sector_bytes and root_slots, the sizes are in sectors of the volume, not in the
    // volume layer's blocks.
    std::uint64_t sector_bytes = 0, cluster_sectors = 0, reserved = 0, fats = 0, fat_sectors = 0,
                  root_slots = 0, total_sectors = 0, hidden = 0;
    std::string serial;
    std::uint64_t data_sector() const {
        // The root's 32-byte slots are rounded up to whole sectors: with 512-byte sectors, 1
        // reserved, 2 FATs of 9 and 224 slots, this is 1 + 18 + 14 = 33. FAT32 has no slots there
        // and adds 0. Needs sector_bytes above 0.
        return reserved + fats * fat_sectors + (root_slots * 32 + sector_bytes - 1) / sector_bytes;
    }
};

inline minfo_geometry parse_minfo(const std::string& text) {
    minfo_geometry g;
    // Takes the number after the first place the label occurs; stoull stops at the first character
    // that is not a digit. An absent label gives 0, on which the two fallbacks below rely.
    const auto number = [&text](const std::string& label) -> std::uint64_t {
        const std::size_t at = text.find(label);
        return at == std::string::npos ? 0 : std::stoull(text.substr(at + label.size()));
    };
    g.sector_bytes = number("sector size: ");
    g.cluster_sectors = number("cluster size: ");
    g.reserved = number("reserved (boot) sectors: ");
    g.fats = number("fats: ");
    g.fat_sectors = number("sectors per fat: ");
    // FAT32 leaves the 16-bit length at 0 and keeps the real one in a wider field, which minfo
    // prints under another label.
    if (g.fat_sectors == 0) {
        g.fat_sectors = number("Big fatlen=");
    }
    g.root_slots = number("max available root directory slots: ");
    g.total_sectors = number("small size: ");
    // Likewise, a sector count too large for the 16-bit field is stored in the 32-bit one, and the
    // small one is 0.
    if (g.total_sectors == 0) {
        g.total_sectors = number("big size: ");
    }
    g.hidden = number("hidden sectors: ");
    const std::size_t at = text.find("serial number: ");
    // 15 is the length of "serial number: ", and the serial is the eight hex digits after it.
    g.serial = text.substr(at + 15, 8);
    return g;
}

// The width of a FAT's entries as minfo names its type: 12, 16 or 32.
inline int fat_bits(const std::string& minfo) {
    // 32 is what is left when neither of the other names is found, so a text without a disk type
    // gives 32 too.
    return minfo.find("disk type=\"FAT12") != std::string::npos   ? 12
           : minfo.find("disk type=\"FAT16") != std::string::npos ? 16
                                                                  : 32;
}

// blkid -o export: KEY=value lines.
inline std::map<std::string, std::string> parse_blkid(const std::string& text) {
    std::map<std::string, std::string> fields;
    for (const std::string& line : lines_of(text)) {
        // Splits at the first '=', so a value may contain more of them.
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) {
            fields[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return fields;
}

// The files below a folder, as paths relative to it, '/'-separated, sorted.
inline std::vector<std::string> files_below(const std::string& folder, bool folders = false) {
    std::vector<std::string> paths;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        // With folders false this takes what is not a directory, with true the directories; the
        // walk goes into subfolders either way.
        if (item.is_directory() == folders) {
            paths.push_back(std::filesystem::relative(item.path(), folder).generic_string());
        }
    }
    // The order of a directory walk is unspecified; sorting makes the result the same on every
    // run.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// A file's modification time as the fields of the UTC time the tools wrote it in.
inline std::tm mtime_utc(const std::string& path) {
    // The word struct is needed, because the function stat hides the type of the same name.
    struct stat info {};
    stat(path.c_str(), &info);
    std::tm fields{};
    // UTC rather than local time, so the result does not depend on the time zone of the machine
    // that runs the tests.
    gmtime_r(&info.st_mtime, &fields);
    return fields;
}

}  // namespace voltest
