// The built-in sample cards: a small FAT volume made in memory, so the simulated card needs no file
// and no tool: nested folders, long and Unicode names, files of one cluster and of many. An image
// copied from it opens with the usual FAT tools and mounts as a loop device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mmcsim {

constexpr int SAMPLE_SIZE_MIB_MIN = 1;
constexpr int SAMPLE_SIZE_MIB_MAX = 64;
constexpr int SAMPLE_SIZE_MIB_DEFAULT = 4;

struct sample_file {
    // From the root, folders before a '/', each name as listings show it (the long name, UTF-8):
    // "README.TXT", "Documents/Letters/Letter to Ana.txt".
    std::string path;
    std::string content;
};

// Every file of the sample, in the order the folders list them: a folder is listed in its parent
// where the first path through it comes. Every entry, files and folders, is dated 2024-06-01
// 12:00:00.
std::vector<sample_file> sample_files();

// The whole volume, size_mib MiB (clamped to the range above): a boot sector at block 0 with no
// partition table, FAT12 up to 2 MiB and FAT16 above, then the root folder and the tree of
// sample_files, long names beside Windows' short ones, the root's files in the first clusters.
std::vector<std::uint8_t> build_sample_volume(int size_mib);

// The camera sample's files, as sample_files gives the other's: photos in DCIM/100CANON, one with
// a long name, one in a folder deeper down.
std::vector<sample_file> camera_files();

// A card as a camera leaves it, 41 MiB (83968 blocks): an MBR whose one partition, from block 2048
// on, holds a FAT32 volume labelled EOS_DIGITAL with camera_files, FSInfo and the backup boot
// sector in place, the entries dated as the other sample's.
std::vector<std::uint8_t> build_camera_card();

}  // namespace mmcsim
