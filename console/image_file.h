#pragma once

#include <cstdio>

// False once the file open in stream has no name left in the file system (its folder or the file
// itself was removed), so whatever is written to it from then on is lost at close.
bool image_file_still_linked(std::FILE* stream);
