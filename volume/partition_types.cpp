// The names of partition types as partitioning tools commonly show them.
#include <cstring>

#include "volume/partitions.h"

namespace mmcvol {

namespace {

// One row for the single type byte of an MBR partition entry. name points to a string literal, so
// it stays valid for the whole run and nobody frees it.
struct mbr_type {
    std::uint8_t id;
    const char* name;
};

// Rows stand in rising order of id for the reader's sake; the search does not depend on it. Each
// id appears once, and a repeated one would be hidden by the earlier row. Names may repeat, as for
// 0x86 and 0x87, so a name does not lead back to one id.
constexpr mbr_type mbr_types[] = {
    {0x01, "FAT12"},
    {0x04, "FAT16 <32M"},
    {0x05, "Extended"},
    {0x06, "FAT16"},
    {0x07, "HPFS/NTFS/exFAT"},
    {0x0b, "W95 FAT32"},
    {0x0c, "W95 FAT32 (LBA)"},
    {0x0e, "W95 FAT16 (LBA)"},
    {0x0f, "W95 Ext'd (LBA)"},
    {0x11, "Hidden FAT12"},
    {0x12, "Compaq diagnostics"},
    {0x14, "Hidden FAT16 <32M"},
    {0x16, "Hidden FAT16"},
    {0x17, "Hidden HPFS/NTFS"},
    {0x1b, "Hidden W95 FAT32"},
    {0x1c, "Hidden W95 FAT32 (LBA)"},
    {0x1e, "Hidden W95 FAT16 (LBA)"},
    {0x27, "Hidden NTFS WinRE"},
    {0x39, "Plan 9"},
    {0x41, "PPC PReP Boot"},
    {0x42, "SFS"},
    {0x63, "GNU HURD or SysV"},
    {0x80, "Old Minix"},
    {0x81, "Minix / old Linux"},
    {0x82, "Linux swap / Solaris"},
    {0x83, "Linux"},
    {0x84, "OS/2 hidden or Intel hibernation"},
    {0x85, "Linux extended"},
    {0x86, "NTFS volume set"},
    {0x87, "NTFS volume set"},
    {0x88, "Linux plaintext"},
    {0x8e, "Linux LVM"},
    {0x9f, "BSD/OS"},
    {0xa0, "IBM Thinkpad hibernation"},
    {0xa5, "FreeBSD"},
    {0xa6, "OpenBSD"},
    {0xa8, "Darwin UFS"},
    {0xa9, "NetBSD"},
    {0xab, "Darwin boot"},
    {0xaf, "HFS / HFS+"},
    {0xbe, "Solaris boot"},
    {0xbf, "Solaris"},
    {0xda, "Non-FS data"},
    {0xde, "Dell Utility"},
    {0xea, "Linux extended boot"},
    {0xeb, "BeOS fs"},
    {0xee, "GPT"},
    {0xef, "EFI (FAT-12/16/32)"},
    {0xf8, "EBBR protective"},
    {0xfb, "VMware VMFS"},
    {0xfc, "VMware VMKCORE"},
    {0xfd, "Linux raid autodetect"},
};

// One row for a GPT partition type, keyed by the GUID's text form rather than its sixteen stored
// bytes.
struct gpt_type {
    const char* guid;
    const char* name;
};

// The GUIDs are written with capital hex digits, grouped 8-4-4-4-12 and without braces. A new row
// has to keep that form, because the lookup compares the text as it stands.
constexpr gpt_type gpt_types[] = {
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System"},
    {"024DEE41-33E7-11D3-9D69-0008C781F39F", "MBR partition scheme"},
    {"21686148-6449-6E6F-744E-656564454649", "BIOS boot"},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data"},
    {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "Microsoft LDM metadata"},
    {"AF9B60A0-1431-4F62-BC68-3311714A69AD", "Microsoft LDM data"},
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery environment"},
    {"E75CAF8F-F680-4CEE-AFA3-B001E56EFC2D", "Microsoft Storage Spaces"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem"},
    {"44479540-F297-41B2-9AF7-D131D5F0458A", "Linux root (x86)"},
    {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", "Linux root (x86-64)"},
    {"69DAD710-2CE4-4E3C-B16C-21A1D49ABED3", "Linux root (ARM)"},
    {"B921B045-1DF0-41C3-AF44-4C6F280D3FAE", "Linux root (ARM-64)"},
    {"72EC70A6-CF74-40E6-BD49-4BDA08E8F224", "Linux root (RISC-V-64)"},
    {"8DA63339-0007-60C0-C436-083AC8230908", "Linux reserved"},
    {"933AC7E1-2EB4-4F13-B844-0E14E2AEF915", "Linux home"},
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID"},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM"},
    {"BC13C2FF-59E6-4262-A352-B275FD6F7172", "Linux extended boot"},
    {"48465300-0000-11AA-AA11-00306543ECAC", "Apple HFS/HFS+"},
    {"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple APFS"},
    {"516E7CB4-6ECF-11D6-8FF8-00022D09712B", "FreeBSD data"},
    {"516E7CBA-6ECF-11D6-8FF8-00022D09712B", "FreeBSD ZFS"},
    {"6A898CC3-1DD2-11B2-99A6-080020736631", "Solaris /usr & Apple ZFS"},
    {"FE3A2A5D-4F32-41A7-B725-ACCC3285A309", "ChromeOS kernel"},
    {"3CB8E202-3B7E-47DD-8A3C-7FF2A13CFCEC", "ChromeOS root fs"},
};

}  // namespace

// Scans the table from the top and copies the first match into a string of the caller's own: 0x0c
// gives "W95 FAT32 (LBA)".
std::string mbr_type_name(std::uint8_t type) {
    for (const mbr_type& known : mbr_types) {
        if (known.id == type) {
            return known.name;
        }
    }
    // An id without a row, such as 0x02, gives an empty string and not an error, so a caller has
    // to fall back on the number itself.
    return {};
}

// Takes the GUID as text in the table's own form: the same GUID in small letters is not found.
std::string gpt_type_name(const std::string& guid) {
    for (const gpt_type& known : gpt_types) {
        // With a std::string on one side this compares characters, not pointers.
        if (guid == known.guid) {
            return known.name;
        }
    }
    // As for MBR types, an empty string means that the table has no name for it.
    return {};
}

}  // namespace mmcvol
