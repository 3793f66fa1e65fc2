#include "sim/sample_card.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include "volume/names.h"

namespace mmcsim {

namespace {

constexpr std::uint32_t SECTOR_BYTES = 512;
constexpr std::uint32_t SECTORS_PER_MIB = 1024 * 1024 / SECTOR_BYTES;
constexpr std::uint32_t RESERVED_SECTORS = 1;  // the boot sector alone
constexpr std::uint32_t FAT_COPIES = 2;
constexpr std::uint32_t ROOT_ENTRIES = 512;
constexpr std::uint32_t DIR_ENTRY_BYTES = 32;
constexpr std::uint32_t ROOT_SECTORS = ROOT_ENTRIES * DIR_ENTRY_BYTES / SECTOR_BYTES;
constexpr std::uint32_t FIRST_CLUSTER = 2;  // clusters 0 and 1 are reserved FAT entries
// The FAT type follows from the cluster count alone: FAT12 below 4085, FAT16 below 65525.
constexpr std::uint32_t FAT12_MAX_CLUSTERS = 4084;
constexpr std::uint32_t FAT16_MAX_CLUSTERS = 65524;
constexpr std::uint8_t MEDIA_FIXED_DISK = 0xF8;
constexpr std::uint16_t SECTORS_PER_TRACK = 32;  // made-up geometry: 1 MiB per cylinder
constexpr std::uint16_t HEADS = 64;
constexpr std::uint8_t DRIVE_NUMBER_FIXED = 0x80;
constexpr std::uint8_t EXTENDED_BOOT_SIGNATURE = 0x29;
constexpr std::uint32_t VOLUME_ID = 0x4D4D4353;
constexpr char OEM_NAME[] = "MMCREAD ";         // 8 characters
constexpr char VOLUME_LABEL[] = "MMC SAMPLE ";  // 11 characters
constexpr std::uint8_t ATTR_VOLUME_ID = 0x08;
constexpr std::uint8_t ATTR_DIRECTORY = 0x10;
constexpr std::uint8_t ATTR_ARCHIVE = 0x20;
// Every entry is dated 2024-06-01 12:00:00, so the sample is the same on every run.
constexpr std::uint16_t ENTRY_DATE = ((2024 - 1980) << 9) | (6 << 5) | 1;
constexpr std::uint16_t ENTRY_TIME = 12 << 11;

// Boot sector offsets (BIOS parameter block, then the extended boot record of FAT12/16).
constexpr std::size_t BOOT_CODE_OFFSET = 0x3E;
constexpr std::size_t BOOT_SIGNATURE_OFFSET = 510;

// Real-mode code run if someone boots the card: print the message after it through the BIOS
// teletype call, wait for a key, then ask the BIOS for the next boot device.
constexpr std::uint8_t BOOT_CODE[] = {
    0x0E,              // 3E: push cs
    0x1F,              // 3F: pop ds
    0xBE, 0x5B, 0x7C,  // 40: mov si, 0x7C5B (the message)
    0xAC,              // 43: lodsb
    0x22, 0xC0,        // 44: and al, al
    0x74, 0x0B,        // 46: jz 53
    0x56,              // 48: push si
    0xB4, 0x0E,        // 49: mov ah, 0x0E
    0xBB, 0x07, 0x00,  // 4B: mov bx, 0x0007
    0xCD, 0x10,        // 4E: int 0x10
    0x5E,              // 50: pop si
    0xEB, 0xF0,        // 51: jmp 43
    0x32, 0xE4,        // 53: xor ah, ah
    0xCD, 0x16,        // 55: int 0x16
    0xCD, 0x19,        // 57: int 0x19
    0xEB, 0xFE,        // 59: jmp 59
};
constexpr char BOOT_MESSAGE[] = "This is the sample card of mmcread-sim, not a boot disk.\r\n"
                                "Press a key to try the next boot device.\r\n";

struct layout {
    std::uint32_t total_sectors;
    std::uint32_t sectors_per_cluster;
    int fat_bits;
    std::uint32_t fat_sectors;
    std::uint32_t clusters;
    std::uint32_t reserved_sectors = RESERVED_SECTORS;
    std::uint32_t root_sectors = ROOT_SECTORS;  // 0 on FAT32: its root is a cluster chain

    std::uint32_t root_start() const { return reserved_sectors + FAT_COPIES * fat_sectors; }
    std::uint32_t data_start() const { return root_start() + root_sectors; }
};

// The smallest FAT that maps every cluster the rest of the volume leaves room for. The loop ends
// at the latest when the FAT has taken the whole volume.
layout fit(std::uint32_t total, std::uint32_t per_cluster, int bits,
           std::uint32_t reserved = RESERVED_SECTORS, std::uint32_t root = ROOT_SECTORS) {
    layout l{total, per_cluster, bits, 1, 0, reserved, root};
    for (;; ++l.fat_sectors) {
        const std::uint32_t meta = reserved + root + FAT_COPIES * l.fat_sectors;
        l.clusters = meta < total ? (total - meta) / per_cluster : 0;
        if (l.fat_sectors * SECTOR_BYTES * 8 >= (l.clusters + FIRST_CLUSTER) * bits) {
            return l;
        }
    }
}

// FAT12 with one sector per cluster while it fits, else FAT16 with the smallest cluster that
// keeps the count in range (64 MiB needs two sectors).
layout choose_layout(std::uint32_t total) {
    const layout fat12 = fit(total, 1, 12);
    if (fat12.clusters <= FAT12_MAX_CLUSTERS) {
        return fat12;
    }
    layout fat16 = fit(total, 1, 16);
    for (std::uint32_t per_cluster = 2; fat16.clusters > FAT16_MAX_CLUSTERS; per_cluster *= 2) {
        fat16 = fit(total, per_cluster, 16);
    }
    return fat16;
}

void put16(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(std::uint8_t* at, std::uint32_t value) {
    put16(at, value);
    put16(at + 2, value >> 16);
}

void write_boot_sector(std::uint8_t* b, const layout& l) {
    b[0] = 0xEB;  // jmp short over the parameter block to 0x3E, then nop
    b[1] = 0x3C;
    b[2] = 0x90;
    std::memcpy(b + 3, OEM_NAME, 8);
    put16(b + 11, SECTOR_BYTES);
    b[13] = static_cast<std::uint8_t>(l.sectors_per_cluster);
    put16(b + 14, RESERVED_SECTORS);
    b[16] = FAT_COPIES;
    put16(b + 17, ROOT_ENTRIES);
    put16(b + 19, l.total_sectors <= 0xFFFF ? l.total_sectors : 0);
    b[21] = MEDIA_FIXED_DISK;
    put16(b + 22, l.fat_sectors);
    put16(b + 24, SECTORS_PER_TRACK);
    put16(b + 26, HEADS);
    put32(b + 28, 0);  // hidden sectors: no partition table in front
    put32(b + 32, l.total_sectors <= 0xFFFF ? 0 : l.total_sectors);
    b[36] = DRIVE_NUMBER_FIXED;
    b[38] = EXTENDED_BOOT_SIGNATURE;
    put32(b + 39, VOLUME_ID);
    std::memcpy(b + 43, VOLUME_LABEL, 11);
    std::memcpy(b + 54, l.fat_bits == 12 ? "FAT12   " : "FAT16   ", 8);
    std::memcpy(b + BOOT_CODE_OFFSET, BOOT_CODE, sizeof BOOT_CODE);
    std::memcpy(b + BOOT_CODE_OFFSET + sizeof BOOT_CODE, BOOT_MESSAGE, sizeof BOOT_MESSAGE);
    b[BOOT_SIGNATURE_OFFSET] = 0x55;
    b[BOOT_SIGNATURE_OFFSET + 1] = 0xAA;
}

static_assert(BOOT_CODE_OFFSET + sizeof BOOT_CODE == 0x5B, "the code addresses its message here");
static_assert(BOOT_CODE_OFFSET + sizeof BOOT_CODE + sizeof BOOT_MESSAGE <= BOOT_SIGNATURE_OFFSET,
              "boot message too long");

void set_fat_entry(std::uint8_t* fat, int bits, std::uint32_t cluster, std::uint32_t value) {
    if (bits == 32) {
        put32(fat + cluster * 4, value & 0x0FFFFFFF);  // the top 4 bits are reserved
        return;
    }
    if (bits == 16) {
        put16(fat + cluster * 2, value);
        return;
    }
    // FAT12 packs two entries into three bytes, low nibble first.
    std::uint8_t* at = fat + cluster * 3 / 2;
    if (cluster % 2 == 0) {
        at[0] = static_cast<std::uint8_t>(value);
        at[1] = static_cast<std::uint8_t>((at[1] & 0xF0) | ((value >> 8) & 0x0F));
    } else {
        at[0] = static_cast<std::uint8_t>((at[0] & 0x0F) | ((value & 0x0F) << 4));
        at[1] = static_cast<std::uint8_t>(value >> 4);
    }
}

void write_dir_entry(std::uint8_t* e, const char* name11, std::uint8_t attributes,
                     std::uint32_t cluster, std::uint32_t size) {
    std::memcpy(e, name11, 11);
    e[11] = attributes;
    put16(e + 14, ENTRY_TIME);  // created
    put16(e + 16, ENTRY_DATE);
    put16(e + 18, ENTRY_DATE);     // last access
    put16(e + 22, ENTRY_TIME);     // last write
    put16(e + 20, cluster >> 16);  // FAT32's high half; 0 on FAT12 and FAT16
    put16(e + 24, ENTRY_DATE);
    put16(e + 26, cluster);
    put32(e + 28, size);
}

// A long name is kept in entries of 13 UTF-16 units each, in front of its short entry.
constexpr std::size_t LFN_UNITS_PER_ENTRY = 13;
constexpr std::uint8_t ATTR_LONG_NAME = 0x0F;  // read-only, hidden, system and volume ID at once
constexpr std::uint8_t LFN_LAST_ENTRY = 0x40;
constexpr std::size_t LFN_UNIT_OFFSETS[LFN_UNITS_PER_ENTRY] = {1,  3,  5,  7,  9,  14, 16,
                                                               18, 20, 22, 24, 28, 30};

// Characters a short name may hold besides capitals and digits.
constexpr char SHORT_NAME_EXTRAS[] = "$%'-_@~`!(){}^#&";

// A short name as Windows makes one for a long name: capitals, blanks and inner dots dropped,
// anything else a short name cannot hold as '_', base and extension cut to 8 and 3. Where that
// lost something the base ends in "~N", the lowest N no other entry of the folder has; a name it
// keeps whole, in capitals, is the short name of no other entry, as names differing in case
// alone are one name to FAT.
struct short_name {
    char bytes[11];
    bool needs_long_name;
};

short_name make_short_name(const std::u16string& name, std::set<std::string>& taken) {
    const std::size_t dot = name.rfind(u'.');
    const std::size_t base_end = dot == std::u16string::npos || dot == 0 ? name.size() : dot;
    bool lossy = false;
    const auto convert = [&lossy](const std::u16string& part, std::size_t limit) {
        std::string out;
        for (const char16_t unit : part) {
            if (unit == u' ' || unit == u'.') {
                lossy = true;
            } else if (unit >= u'a' && unit <= u'z') {
                out += static_cast<char>(unit - u'a' + 'A');
            } else if ((unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9') ||
                       (unit < 0x80 && std::strchr(SHORT_NAME_EXTRAS, static_cast<char>(unit)))) {
                out += static_cast<char>(unit);
            } else {
                out += '_';
                lossy = true;
            }
        }
        if (out.size() > limit) {
            out.resize(limit);
            lossy = true;
        }
        return out;
    };
    std::string base = convert(name.substr(0, base_end), 8);
    const std::string ext = base_end < name.size() ? convert(name.substr(base_end + 1), 3) : "";
    if (base.empty()) {
        base = "_";
        lossy = true;
    }
    const auto padded = [&ext](const std::string& b) {
        std::string eleven = b + std::string(8 - b.size(), ' ') + ext;
        return eleven + std::string(11 - eleven.size(), ' ');
    };
    std::string chosen = padded(base);
    if (lossy) {
        for (int n = 1;; ++n) {
            const std::string tail = "~" + std::to_string(n);
            chosen = padded(base.substr(0, 8 - tail.size()) + tail);
            if (taken.count(chosen) == 0) {
                break;
            }
        }
    }
    taken.insert(chosen);
    short_name out{};
    std::memcpy(out.bytes, chosen.data(), 11);
    std::u16string plain;
    for (const char c : base + (ext.empty() ? "" : "." + ext)) {
        plain += static_cast<char16_t>(c);
    }
    out.needs_long_name = lossy || plain != name;
    return out;
}

std::uint8_t short_name_checksum(const char* name11) {
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) {
        sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) +
                                        static_cast<std::uint8_t>(name11[i]));
    }
    return sum;
}

// The long name's entries, the last part first, each with the checksum of the short name they
// belong to; after the name's end one 0x0000, then 0xFFFF to the end of the entry.
std::uint8_t* write_long_name(std::uint8_t* e, const std::u16string& name, std::uint8_t checksum) {
    const std::size_t parts = (name.size() + LFN_UNITS_PER_ENTRY - 1) / LFN_UNITS_PER_ENTRY;
    for (std::size_t part = parts; part >= 1; --part, e += DIR_ENTRY_BYTES) {
        e[0] = static_cast<std::uint8_t>(part | (part == parts ? LFN_LAST_ENTRY : 0));
        e[11] = ATTR_LONG_NAME;
        e[13] = checksum;
        for (std::size_t k = 0; k < LFN_UNITS_PER_ENTRY; ++k) {
            const std::size_t i = (part - 1) * LFN_UNITS_PER_ENTRY + k;
            put16(e + LFN_UNIT_OFFSETS[k], i < name.size()    ? name[i]
                                           : i == name.size() ? 0x0000
                                                              : 0xFFFF);
        }
    }
    return e;
}

std::string with_crlf(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\n') {
            out += '\r';
        }
        out += *p;
    }
    return out;
}

const char README[] =
    "This is the sample card of mmcread-sim, the MMC reader without the hardware.\n"
    "\n"
    "Nothing here is faked above the port: every byte read from this card goes bit by\n"
    "bit through a model of the parallel port's registers and of a MultiMediaCard in\n"
    "SPI mode, as it would through the real adapter.\n"
    "\n"
    "Console commands to try:\n"
    "  init             reset the card and bring it out of idle state\n"
    "  read             print block 0, the boot sector of this volume, in hex\n"
    "  file copy.img    copy blocks from the start of the card into copy.img;\n"
    "                   answer the prompt with a count (2048 blocks per MiB)\n"
    "  ls               list this folder; ls Documents lists that one\n"
    "  cd Documents     make Documents the folder that paths start from\n"
    "  copy NAME        copy a file, or a folder with all that is in it, off the card\n"
    "  exit             leave the console\n"
    "\n"
    "The copy is a FAT volume: file, fsck.fat -n, mdir -i copy.img and mount -o loop\n"
    "all open it. NUMBERS.TXT spans many clusters, so a damaged copy shows there.\n"
    "mmcread-sim --help lists the faults and timings the card can be given.\n";

const char SHOPPING_LIST[] = "Bread\n"
                             "Milk\n"
                             "Olive oil\n"
                             "Tomatoes\n"
                             "Paprika\n"
                             "A new 3.3 V regulator for the card adapter\n";

const char LETTER_TO_ANA[] = "Dear Ana,\n"
                             "\n"
                             "the old camera card reads again: the adapter on the parallel port\n"
                             "got the photos off it, slowly but whole. I will bring you a copy.\n"
                             "\n"
                             "Love,\n"
                             "Marko\n";

const char LETTER_TO_GRANDMOTHER[] = "Draga bako,\n"
                                     "\n"
                                     "pozdrav iz Šibenika! More je toplo, a kartica iz starog\n"
                                     "fotoaparata opet se čita. Šaljem ti slike čim stignem kući.\n"
                                     "\n"
                                     "Voli te tvoj unuk\n";

const char SONG[] = "Ćiribu, ćiriba,\n"
                    "čarobnjak je stigao,\n"
                    "kartu iz džepa izvukao\n"
                    "i zeca iz šešira digao.\n";

const char TALE[] = "Жил старик со своею старухой\n"
                    "У самого синего моря;\n"
                    "Они жили в ветхой землянке\n"
                    "Ровно тридцать лет и три года.\n";

constexpr int NUMBER_LINES = 2000;
constexpr int DAYS_2024 = 366;
constexpr int MID_JULY = 196;  // days from 1 January

// A year of daily readings that rise and fall, in whole numbers so the file is the same
// whatever the floating point of the machine: a CSV file of several clusters in a folder.
std::string temperatures() {
    static constexpr int DAYS_BEFORE_MONTH[] = {0,   31,  60,  91,  121, 152,
                                                182, 213, 244, 274, 305, 335};
    std::string out = "date,celsius\r\n";
    for (int day = 0; day < DAYS_2024; ++day) {
        int month = 11;
        while (DAYS_BEFORE_MONTH[month] > day) {
            --month;
        }
        // Coldest in mid-January, warmest in mid-July, in tenths of a degree.
        const int from_july = std::abs(day - MID_JULY);
        const int from_summer = std::min(from_july, DAYS_2024 - from_july);
        const int tenths = 255 - from_summer * 240 / (DAYS_2024 / 2) + (day * 37 % 23) - 11;
        char line[64];  // room for any int the format could be given
        std::snprintf(line, sizeof line, "2024-%02d-%02d,%d.%d\r\n", month + 1,
                      day - DAYS_BEFORE_MONTH[month] + 1, tenths / 10, tenths % 10);
        out += line;
    }
    return out;
}

// A file or a folder of the sample's tree, with the clusters it is given.
struct node {
    std::string name;
    const std::string* content;  // nullptr: a folder
    std::vector<node> children;  // a folder's, in the order it lists them
    std::uint32_t first_cluster = 0;
    std::uint32_t clusters = 0;
};

node& child_folder(node& parent, const std::string& name) {
    for (node& c : parent.children) {
        if (c.content == nullptr && c.name == name) {
            return c;
        }
    }
    parent.children.push_back(node{name, nullptr, {}});
    return parent.children.back();
}

node tree_of(const std::vector<sample_file>& files) {
    node root{"", nullptr, {}};
    for (const sample_file& f : files) {
        node* folder = &root;
        std::size_t from = 0;
        for (std::size_t slash; (slash = f.path.find('/', from)) != std::string::npos;
             from = slash + 1) {
            folder = &child_folder(*folder, f.path.substr(from, slash - from));
        }
        folder->children.push_back(node{f.path.substr(from), &f.content, {}});
    }
    return root;
}

std::size_t entry_count(const node& n) {
    const std::u16string name = mmcvol::utf8_to_utf16(n.name);
    std::set<std::string> scratch;
    return 1 + (make_short_name(name, scratch).needs_long_name
                    ? (name.size() + LFN_UNITS_PER_ENTRY - 1) / LFN_UNITS_PER_ENTRY
                    : 0);
}

// A folder's entries: "." and "..", then for each child its long name, if any, and short entry.
std::size_t folder_bytes(const node& folder) {
    std::size_t entries = 2;
    for (const node& c : folder.children) {
        entries += entry_count(c);
    }
    return entries * DIR_ENTRY_BYTES;
}

// Clusters in the order the tree lists them, a folder's own before what is in it: the root's files
// come first, as they did before the sample had folders.
void place(node& n, std::uint32_t& next_cluster, std::uint32_t cluster_bytes) {
    const std::size_t bytes = n.content != nullptr ? n.content->size() : folder_bytes(n);
    n.clusters = static_cast<std::uint32_t>((bytes + cluster_bytes - 1) / cluster_bytes);
    n.first_cluster = n.clusters == 0 ? 0 : next_cluster;
    next_cluster += n.clusters;
    for (node& c : n.children) {
        place(c, next_cluster, cluster_bytes);
    }
}

struct volume_writer {
    std::uint8_t* base;
    const layout& l;
    std::uint8_t* fat;
    std::uint32_t end_of_chain;

    std::uint8_t* cluster_data(std::uint32_t cluster) const {
        const std::uint32_t sector =
            l.data_start() + (cluster - FIRST_CLUSTER) * l.sectors_per_cluster;
        return base + std::size_t{sector} * SECTOR_BYTES;
    }

    void chain(const node& n) const {
        for (std::uint32_t i = 0; i < n.clusters; ++i) {
            const std::uint32_t c = n.first_cluster + i;
            set_fat_entry(fat, l.fat_bits, c, i + 1 == n.clusters ? end_of_chain : c + 1);
        }
    }

    // The children's entries from e on; the folder's clusters were zeroed, which ends the list.
    void write_entries(std::uint8_t* e, const node& folder) const {
        std::set<std::string> taken;
        for (const node& c : folder.children) {
            const std::u16string name = mmcvol::utf8_to_utf16(c.name);
            const short_name s = make_short_name(name, taken);
            if (s.needs_long_name) {
                e = write_long_name(e, name, short_name_checksum(s.bytes));
            }
            write_dir_entry(
                e, s.bytes, c.content != nullptr ? ATTR_ARCHIVE : ATTR_DIRECTORY, c.first_cluster,
                c.content != nullptr ? static_cast<std::uint32_t>(c.content->size()) : 0);
            e += DIR_ENTRY_BYTES;
        }
    }

    // A file's data, or a folder below the root with what is in it: its "." names its own
    // cluster, its ".." the parent's, 0 for the root.
    void write(const node& n, std::uint32_t parent_cluster) const {
        chain(n);
        if (n.content != nullptr) {
            if (n.clusters != 0) {
                std::memcpy(cluster_data(n.first_cluster), n.content->data(), n.content->size());
            }
            return;
        }
        std::uint8_t* e = cluster_data(n.first_cluster);
        write_dir_entry(e, ".          ", ATTR_DIRECTORY, n.first_cluster, 0);
        write_dir_entry(e + DIR_ENTRY_BYTES, "..         ", ATTR_DIRECTORY, parent_cluster, 0);
        write_entries(e + 2 * DIR_ENTRY_BYTES, n);
        for (const node& c : n.children) {
            write(c, n.first_cluster);
        }
    }
};

// The camera sample: an SDHC card as a camera leaves it, an MBR with one FAT32 partition from
// 1 MiB on (where card formatters put it), photos in DCIM/100CANON.
constexpr std::uint32_t CAMERA_PARTITION_START = SECTORS_PER_MIB;
constexpr std::uint32_t CAMERA_PARTITION_SECTORS = 40 * SECTORS_PER_MIB;
// FAT32 starts at 65525 clusters: 40 MiB of one-sector clusters has room for about 80,000.
constexpr std::uint32_t FAT32_MIN_CLUSTERS = FAT16_MAX_CLUSTERS + 1;
constexpr std::uint32_t FAT32_RESERVED_SECTORS = 32;
constexpr std::uint32_t FSINFO_SECTOR = 1;
constexpr std::uint32_t BACKUP_BOOT_SECTOR = 6;
constexpr std::uint32_t FAT32_END_OF_CHAIN = 0x0FFFFFFF;
constexpr std::uint32_t FSINFO_LEAD_SIGNATURE = 0x41615252;
constexpr std::uint32_t FSINFO_STRUCT_SIGNATURE = 0x61417272;
constexpr std::uint32_t FSINFO_TRAIL_SIGNATURE = 0xAA550000;
constexpr std::size_t FAT32_BOOT_CODE_OFFSET = 0x5A;
// int 0x18: the BIOS goes on to the next boot device; then halt in a loop.
constexpr std::uint8_t FAT32_BOOT_CODE[] = {0xCD, 0x18, 0xEB, 0xFE};
constexpr char CAMERA_LABEL[] = "EOS_DIGITAL";  // 11 characters, as the camera names its cards
constexpr std::uint32_t CAMERA_VOLUME_ID = 0x20240601;
constexpr std::uint32_t CAMERA_DISK_SIGNATURE = 0x43414D31;
constexpr std::size_t MBR_DISK_SIGNATURE = 440;
constexpr std::size_t MBR_FIRST_ENTRY = 446;
constexpr std::uint8_t TYPE_FAT32_LBA = 0x0C;

// A sector number as the MBR's cylinder, head and sector bytes, in the made-up geometry above.
void put_chs(std::uint8_t* at, std::uint32_t lba) {
    const std::uint32_t per_cylinder = std::uint32_t{HEADS} * SECTORS_PER_TRACK;
    const std::uint32_t cylinder = std::min<std::uint32_t>(lba / per_cylinder, 1023);
    at[0] = static_cast<std::uint8_t>(lba / SECTORS_PER_TRACK % HEADS);
    at[1] = static_cast<std::uint8_t>((lba % SECTORS_PER_TRACK + 1) | ((cylinder >> 8) << 6));
    at[2] = static_cast<std::uint8_t>(cylinder);
}

void write_camera_mbr(std::uint8_t* m) {
    put32(m + MBR_DISK_SIGNATURE, CAMERA_DISK_SIGNATURE);
    std::uint8_t* e = m + MBR_FIRST_ENTRY;
    e[0] = 0x00;  // not bootable
    put_chs(e + 1, CAMERA_PARTITION_START);
    e[4] = TYPE_FAT32_LBA;
    put_chs(e + 5, CAMERA_PARTITION_START + CAMERA_PARTITION_SECTORS - 1);
    put32(e + 8, CAMERA_PARTITION_START);
    put32(e + 12, CAMERA_PARTITION_SECTORS);
    m[BOOT_SIGNATURE_OFFSET] = 0x55;
    m[BOOT_SIGNATURE_OFFSET + 1] = 0xAA;
}

void write_fat32_boot_sector(std::uint8_t* b, const layout& l, std::uint32_t root_cluster) {
    b[0] = 0xEB;  // jmp short over the parameter block to 0x5A, then nop
    b[1] = 0x58;
    b[2] = 0x90;
    std::memcpy(b + 3, OEM_NAME, 8);
    put16(b + 11, SECTOR_BYTES);
    b[13] = static_cast<std::uint8_t>(l.sectors_per_cluster);
    put16(b + 14, l.reserved_sectors);
    b[16] = FAT_COPIES;
    put16(b + 17, 0);  // no root entries: the root is a cluster chain
    put16(b + 19, 0);
    b[21] = MEDIA_FIXED_DISK;
    put16(b + 22, 0);  // the FAT's size is in the 32-bit field
    put16(b + 24, SECTORS_PER_TRACK);
    put16(b + 26, HEADS);
    put32(b + 28, CAMERA_PARTITION_START);  // hidden sectors: those before the partition
    put32(b + 32, l.total_sectors);
    put32(b + 36, l.fat_sectors);
    put16(b + 40, 0);  // both FATs kept alike
    put16(b + 42, 0);  // version 0.0
    put32(b + 44, root_cluster);
    put16(b + 48, FSINFO_SECTOR);
    put16(b + 50, BACKUP_BOOT_SECTOR);
    b[64] = DRIVE_NUMBER_FIXED;
    b[66] = EXTENDED_BOOT_SIGNATURE;
    put32(b + 67, CAMERA_VOLUME_ID);
    std::memcpy(b + 71, CAMERA_LABEL, 11);
    std::memcpy(b + 82, "FAT32   ", 8);
    std::memcpy(b + FAT32_BOOT_CODE_OFFSET, FAT32_BOOT_CODE, sizeof FAT32_BOOT_CODE);
    b[BOOT_SIGNATURE_OFFSET] = 0x55;
    b[BOOT_SIGNATURE_OFFSET + 1] = 0xAA;
}

void write_fsinfo(std::uint8_t* f, std::uint32_t free_clusters, std::uint32_t next_free) {
    put32(f, FSINFO_LEAD_SIGNATURE);
    put32(f + 484, FSINFO_STRUCT_SIGNATURE);
    put32(f + 488, free_clusters);
    put32(f + 492, next_free);
    put32(f + 508, FSINFO_TRAIL_SIGNATURE);
}

// A photo as the camera writes one, small: the JPEG markers tools look for (start of image, an
// Exif header naming the camera, a comment, the scan), pseudo-random scan bytes with no 0xFF
// among them, so no marker can hide in the data, and the end of image.
std::string photo(const std::string& name, std::size_t bytes, std::uint32_t seed) {
    std::string out("\xFF\xD8", 2);
    const std::string exif =
        // A TIFF header whose first directory holds no entry and links to none, then the camera.
        std::string("Exif\0\0MM\0*\0\0\0\x08\0\0\0\0\0\0", 20) + "Canon PowerShot A520 " + name;
    out += "\xFF\xE1";
    out += static_cast<char>((exif.size() + 2) >> 8);
    out += static_cast<char>((exif.size() + 2) & 0xFF);
    out += exif;
    const std::string comment = "A photo of the camera sample of mmcread-sim";
    out += "\xFF\xFE";
    out += static_cast<char>((comment.size() + 2) >> 8);
    out += static_cast<char>((comment.size() + 2) & 0xFF);
    out += comment;
    out += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
    std::uint32_t x = seed;
    while (out.size() + 2 < bytes) {
        x = x * 1103515245u + 12345u;
        out += static_cast<char>((x >> 16) % 255);
    }
    out += "\xFF\xD9";
    return out;
}

}  // namespace

std::vector<sample_file> sample_files() {
    std::string numbers;
    for (int i = 1; i <= NUMBER_LINES; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "Line %04d of %04d\r\n", i, NUMBER_LINES);
        numbers += line;
    }
    return {
        {"README.TXT", with_crlf(README)},
        {"NUMBERS.TXT", numbers},
        {"Documents/Shopping list.txt", with_crlf(SHOPPING_LIST)},
        {"Documents/Temperatures 2024.csv", temperatures()},
        {"Documents/Letters/Letter to Ana.txt", with_crlf(LETTER_TO_ANA)},
        {"Documents/Letters/Pismo baki iz Šibenika.txt", with_crlf(LETTER_TO_GRANDMOTHER)},
        {"Pjesme i priče/Ćiribu ćiriba.txt", with_crlf(SONG)},
        {"Pjesme i priče/Сказка о рыбаке и рыбке.txt", with_crlf(TALE)},
    };
}

std::vector<std::uint8_t> build_sample_volume(int size_mib) {
    size_mib = std::clamp(size_mib, SAMPLE_SIZE_MIB_MIN, SAMPLE_SIZE_MIB_MAX);
    const std::uint32_t total = static_cast<std::uint32_t>(size_mib) * SECTORS_PER_MIB;
    const layout l = choose_layout(total);
    std::vector<std::uint8_t> volume(std::size_t{total} * SECTOR_BYTES);
    std::uint8_t* base = volume.data();

    write_boot_sector(base, l);

    std::uint8_t* fat = base + RESERVED_SECTORS * SECTOR_BYTES;
    const std::uint32_t end_of_chain = l.fat_bits == 12 ? 0xFFF : 0xFFFF;
    set_fat_entry(fat, l.fat_bits, 0, (end_of_chain & ~0xFFu) | MEDIA_FIXED_DISK);
    set_fat_entry(fat, l.fat_bits, 1, end_of_chain);

    const std::vector<sample_file> files = sample_files();
    node root = tree_of(files);
    std::uint32_t next_cluster = FIRST_CLUSTER;
    for (node& c : root.children) {
        place(c, next_cluster, l.sectors_per_cluster * SECTOR_BYTES);
    }
    // The root folder has a place of its own, ROOT_ENTRIES long, and no "." or "..".
    if (folder_bytes(root) - DIR_ENTRY_BYTES > ROOT_SECTORS * SECTOR_BYTES) {
        throw std::length_error("the sample's root folder holds more than its place");
    }
    const volume_writer writer{base, l, fat, end_of_chain};
    std::uint8_t* root_folder = base + l.root_start() * SECTOR_BYTES;
    write_dir_entry(root_folder, VOLUME_LABEL, ATTR_VOLUME_ID, 0, 0);
    writer.write_entries(root_folder + DIR_ENTRY_BYTES, root);
    for (const node& c : root.children) {
        writer.write(c, 0);
    }

    std::memcpy(fat + l.fat_sectors * SECTOR_BYTES, fat, l.fat_sectors * SECTOR_BYTES);
    return volume;
}

std::vector<sample_file> camera_files() {
    return {
        {"DCIM/100CANON/IMG_0001.JPG", photo("IMG_0001.JPG", 48000, 1)},
        {"DCIM/100CANON/IMG_0002.JPG", photo("IMG_0002.JPG", 61500, 2)},
        {"DCIM/100CANON/IMG_0003.JPG", photo("IMG_0003.JPG", 35200, 3)},
        {"DCIM/100CANON/IMG_0004.JPG", photo("IMG_0004.JPG", 52700, 4)},
        {"DCIM/100CANON/Krka waterfalls, panorama.jpg",
         photo("Krka waterfalls, panorama.jpg", 90000, 5)},
        {"DCIM/100CANON/Edited/2024/Plitvice lakes, cropped.jpg",
         photo("Plitvice lakes, cropped.jpg", 20000, 6)},
    };
}

std::vector<std::uint8_t> build_camera_card() {
    const layout l = fit(CAMERA_PARTITION_SECTORS, 1, 32, FAT32_RESERVED_SECTORS, 0);
    if (l.clusters < FAT32_MIN_CLUSTERS) {
        throw std::length_error("the camera sample's partition is too small for FAT32");
    }
    std::vector<std::uint8_t> card(std::size_t{CAMERA_PARTITION_START + CAMERA_PARTITION_SECTORS} *
                                   SECTOR_BYTES);
    write_camera_mbr(card.data());
    std::uint8_t* base = card.data() + std::size_t{CAMERA_PARTITION_START} * SECTOR_BYTES;

    const std::vector<sample_file> files = camera_files();
    node root = tree_of(files);
    std::uint32_t next_cluster = FIRST_CLUSTER;
    place(root, next_cluster, SECTOR_BYTES);

    std::uint8_t* fat = base + std::size_t{l.reserved_sectors} * SECTOR_BYTES;
    set_fat_entry(fat, 32, 0, 0x0FFFFF00 | MEDIA_FIXED_DISK);
    set_fat_entry(fat, 32, 1, FAT32_END_OF_CHAIN);
    const volume_writer writer{base, l, fat, FAT32_END_OF_CHAIN};
    // The root has a label entry where other folders have "." and "..".
    writer.chain(root);
    std::uint8_t* root_folder = writer.cluster_data(root.first_cluster);
    write_dir_entry(root_folder, CAMERA_LABEL, ATTR_VOLUME_ID, 0, 0);
    writer.write_entries(root_folder + DIR_ENTRY_BYTES, root);
    for (const node& c : root.children) {
        writer.write(c, 0);
    }
    std::memcpy(fat + std::size_t{l.fat_sectors} * SECTOR_BYTES, fat,
                std::size_t{l.fat_sectors} * SECTOR_BYTES);

    write_fat32_boot_sector(base, l, root.first_cluster);
    write_fsinfo(base + FSINFO_SECTOR * SECTOR_BYTES, l.clusters - (next_cluster - FIRST_CLUSTER),
                 next_cluster);
    std::memcpy(base + BACKUP_BOOT_SECTOR * SECTOR_BYTES, base, 2 * SECTOR_BYTES);
    return card;
}

}  // namespace mmcsim
