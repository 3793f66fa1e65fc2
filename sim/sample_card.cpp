#include "sim/sample_card.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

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

    std::uint32_t root_start() const { return RESERVED_SECTORS + FAT_COPIES * fat_sectors; }
    std::uint32_t data_start() const { return root_start() + ROOT_SECTORS; }
};

// The smallest FAT that maps every cluster the rest of the volume leaves room for. The loop ends
// at the latest when the FAT has taken the whole volume.
layout fit(std::uint32_t total, std::uint32_t per_cluster, int bits) {
    layout l{total, per_cluster, bits, 1, 0};
    for (;; ++l.fat_sectors) {
        const std::uint32_t meta = RESERVED_SECTORS + ROOT_SECTORS + FAT_COPIES * l.fat_sectors;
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
    put16(e + 18, ENTRY_DATE);  // last access
    put16(e + 22, ENTRY_TIME);  // last write
    put16(e + 24, ENTRY_DATE);
    put16(e + 26, cluster);
    put32(e + 28, size);
}

// "README.TXT" as the 11 bytes of a directory entry: "README  TXT".
void short_name(const std::string& name, char* out11) {
    std::memset(out11, ' ', 11);
    const std::size_t dot = name.find('.');
    const std::string base = name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    std::memcpy(out11, base.data(), std::min<std::size_t>(base.size(), 8));
    std::memcpy(out11 + 8, ext.data(), std::min<std::size_t>(ext.size(), 3));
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
    "  exit             leave the console\n"
    "\n"
    "The copy is a FAT volume: file, fsck.fat -n, mdir -i copy.img and mount -o loop\n"
    "all open it. NUMBERS.TXT spans many clusters, so a damaged copy shows there.\n"
    "mmcread-sim --help lists the faults and timings the card can be given.\n";

constexpr int NUMBER_LINES = 2000;

}  // namespace

std::vector<sample_file> sample_files() {
    std::string numbers;
    for (int i = 1; i <= NUMBER_LINES; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "Line %04d of %04d\r\n", i, NUMBER_LINES);
        numbers += line;
    }
    return {{"README.TXT", with_crlf(README)}, {"NUMBERS.TXT", numbers}};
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

    std::uint8_t* root = base + l.root_start() * SECTOR_BYTES;
    write_dir_entry(root, VOLUME_LABEL, ATTR_VOLUME_ID, 0, 0);

    const std::uint32_t cluster_bytes = l.sectors_per_cluster * SECTOR_BYTES;
    std::uint32_t next_cluster = FIRST_CLUSTER;
    std::uint8_t* entry = root + DIR_ENTRY_BYTES;
    for (const sample_file& f : sample_files()) {
        const auto size = static_cast<std::uint32_t>(f.content.size());
        const std::uint32_t clusters = (size + cluster_bytes - 1) / cluster_bytes;
        const std::uint32_t first = clusters == 0 ? 0 : next_cluster;
        for (std::uint32_t i = 0; i < clusters; ++i) {
            const std::uint32_t c = next_cluster + i;
            set_fat_entry(fat, l.fat_bits, c, i + 1 == clusters ? end_of_chain : c + 1);
        }
        if (clusters != 0) {
            const std::uint32_t sector =
                l.data_start() + (first - FIRST_CLUSTER) * l.sectors_per_cluster;
            std::memcpy(base + std::size_t{sector} * SECTOR_BYTES, f.content.data(), size);
        }
        char name11[11];
        short_name(f.name, name11);
        write_dir_entry(entry, name11, ATTR_ARCHIVE, first, size);
        entry += DIR_ENTRY_BYTES;
        next_cluster += clusters;
    }

    std::memcpy(fat + l.fat_sectors * SECTOR_BYTES, fat, l.fat_sectors * SECTOR_BYTES);
    return volume;
}

}  // namespace mmcsim
