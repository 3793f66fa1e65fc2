#include "platform/linux_parports.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The kernel's files are read with open and read, the calls that a stand-in for the kernel (a
// preloaded test library) takes over; the C library's stdio would go around it.
std::string small_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 4096;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The last part of where a sysfs link points: "../../bus/pci/drivers/parport_pc" gives
// "parport_pc"; empty when there is no such link.
std::string link_name(const std::string& path) {
    char target[512];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) {
        return "";
    }
    const std::string text(target, static_cast<std::size_t>(n));
    return text.substr(text.rfind('/') + 1);
}

// The number of "parportN", -1 for any other name ("default" holds the kernel's defaults).
int port_number(const char* name) {
    if (std::strncmp(name, "parport", 7) != 0 || name[7] == '\0') {
        return -1;
    }
    int number = 0;
    for (const char* c = name + 7; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || number > 9999) {
            return -1;
        }
        number = number * 10 + (*c - '0');
    }
    return number;
}

}  // namespace

linux_parport_list linux_parports() {
    linux_parport_list list;
    DIR* folder = ::opendir(PARPORT_PROC_FOLDER);
    if (folder == nullptr) {
        list.error = errno;
        return list;
    }
    std::vector<std::pair<int, std::string>> names;
    while (const dirent* entry = ::readdir(folder)) {
        const int number = port_number(entry->d_name);
        if (number >= 0) {
            names.emplace_back(number, entry->d_name);
        }
    }
    ::closedir(folder);
    std::sort(names.begin(), names.end());

    for (const auto& [number, name] : names) {
        linux_parport port;
        port.name = name;
        const std::string proc = std::string(PARPORT_PROC_FOLDER) + "/" + name;
        // "888\t1912\n": the base address, then the ECP registers' (base_hi), in decimal.
        const std::string base = small_file(proc + "/base-addr");
        char* end = nullptr;
        const long value = std::strtol(base.c_str(), &end, 10);
        if (end != base.c_str() && value >= 0 && value <= 0xFFFF) {
            port.base = value;
        }
        port.modes = small_file(proc + "/modes");
        port.modes.erase(port.modes.find_last_not_of(" \t\n") + 1);
        const std::string sysfs = "/sys/class/ppdev/" + name + "/device";
        port.device = link_name(sysfs);
        port.driver = link_name(sysfs + "/driver");
        list.ports.push_back(port);
    }
    return list;
}

bool linux_parports_unreadable(const linux_parport_list& list) {
    return list.error != 0 && list.error != ENOENT;
}

void print_linux_parports_unreadable(std::FILE* out, const linux_parport_list& list) {
    std::fprintf(out, "Cannot read the kernel's list of parallel ports, %s: %s.\n",
                 PARPORT_PROC_FOLDER, std::strerror(list.error));
}

std::string parport_device_path(const linux_parport& port) {
    return "/dev/" + port.name;
}

void print_linux_parport(std::FILE* out, const linux_parport& port, bool by_address) {
    char address[32] = "no I/O address given";
    if (port.base >= 0) {
        std::snprintf(address, sizeof address, "0x%04lX", port.base);
    }
    if (by_address) {
        std::fprintf(out, "%s: %s", address, port.name.c_str());
    } else {
        std::fprintf(out, "%s: I/O address %s", parport_device_path(port).c_str(), address);
    }
    std::fprintf(out, ", driver %s", port.driver.empty() ? "not known" : port.driver.c_str());
    if (!port.device.empty()) {
        std::fprintf(out, " (%s)", port.device.c_str());
    }
    if (!port.modes.empty()) {
        std::fprintf(out, ", modes %s", port.modes.c_str());
    }
    std::fputc('\n', out);
}
