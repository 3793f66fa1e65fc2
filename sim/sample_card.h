// The built-in sample card: a small FAT volume made in memory, so the simulated card needs no file
// and no tool. An image copied from it opens with the usual FAT tools and mounts as a loop device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mmcsim {

constexpr int SAMPLE_SIZE_MIB_MIN = 1;
constexpr int SAMPLE_SIZE_MIB_MAX = 64;
constexpr int SAMPLE_SIZE_MIB_DEFAULT = 4;

struct sample_file {
    std::string name;  // 8.3 name as directory listings show it, "README.TXT"
    std::string content;
};

// The files in the sample's root directory, in directory order.
std::vector<sample_file> sample_files();

// The whole volume, size_mib MiB (clamped to the range above): a boot sector at block 0 with no
// partition table, FAT12 up to 2 MiB and FAT16 above, then the root directory and the files.
std::vector<std::uint8_t> build_sample_volume(int size_mib);

}  // namespace mmcsim
