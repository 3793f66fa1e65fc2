#include "store/store_files.h"

#include <cerrno>

namespace store {

existing_file open_existing(const std::string& path, const char* mode) {
    existing_file result;
    // By its UTF-8 name, and never a FIFO or a folder: one would hold the open up, the other
    // read as nothing.
    const opened_file named = open_named_file(path.c_str(), mode);
    result.file.reset(named.stream);
    if (!result.file) {
        result.error = not_opened_error(named);
    }
    return result;
}

store_lock lock_store(const std::string& name) {
    store_lock result;
    result.path = name + ".lock";
    result.attempt = take_owner_lock(result.path);
    return result;
}

save_result save_whole(const std::string& path, const std::string& tmp_path,
                       const std::function<bool(std::FILE*)>& write) {
    std::FILE* f = nullptr;
    int error = create_temporary_file(tmp_path.c_str(), &f);
    if (error != 0) {
        return {save_status::tmp_not_created, error};
    }
    // A failed write sets errno on POSIX and in Windows' C library; EIO stands in should one not.
    errno = 0;
    error = write(f) ? flush_to_disk(f) : (errno != 0 ? errno : EIO);
    if (std::fclose(f) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0) {
        error = replace_file(tmp_path.c_str(), path.c_str());
    }
    if (error != 0) {
        remove_named_file(tmp_path.c_str());
        return {save_status::map_not_saved, error};
    }
    return {save_status::saved, 0};
}

}  // namespace store
