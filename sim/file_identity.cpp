#include "sim/file_identity.h"

#include <filesystem>
#include <system_error>

namespace mmcsim {

bool same_file(const std::string& a, const std::string& b) {
    std::error_code ignored;
    return std::filesystem::equivalent(a, b, ignored);
}

std::function<bool(const char* path)> served_image_check(const std::string& image_path) {
    if (image_path.empty()) {
        return {};
    }
    return [image_path](const char* path) { return same_file(path, image_path); };
}

}  // namespace mmcsim
