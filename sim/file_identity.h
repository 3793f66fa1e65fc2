// Files of mmcread-sim known by what they are, not by how they are named: the image behind the
// card must never be written over, by the console or by the program's own output files.
#pragma once

#include <functional>
#include <string>

namespace mmcsim {

// Whether a and b name one existing file. A symbolic link, another spelling of the path or a hard
// link is the same file; a file that does not exist is no other.
bool same_file(const std::string& a, const std::string& b);

// The console's check for the image file at image_path: true for every name of that file. Empty
// when there is no image file (the built-in sample lives in memory only).
std::function<bool(const char* path)> served_image_check(const std::string& image_path);

}  // namespace mmcsim
