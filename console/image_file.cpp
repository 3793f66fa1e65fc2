#include "console/image_file.h"

#ifdef _WIN32
// Windows does not let an open file be deleted, so its name cannot go away under the copy.
bool image_file_still_linked(std::FILE*) {
    return true;
}
#else
#include <sys/stat.h>

bool image_file_still_linked(std::FILE* stream) {
    struct stat st;
    return fstat(fileno(stream), &st) != 0 || st.st_nlink > 0;
}
#endif
