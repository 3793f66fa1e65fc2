// A stand-in for the configuration manager library cfgmgr32.dll, for tests under Wine only, which
// lists devices but gives none of them resources: it answers the functions mmcread --list-ports
// takes a port's I/O ranges with, for the devices named in CFGMGR32_STANDIN_IO, and with "no
// configuration" for the others. The devices themselves are the ones Wine's SetupAPI finds in the
// registry of the test's prefix.
//
//   CFGMGR32_STANDIN_IO  DEVICE=FIRST-LAST[,FIRST-LAST...][;DEVICE=...], the allocated I/O
//                        ranges of each device by its instance ID, as
//                        "ROOT\PORTS\0000=0xE800-0xE807,0xE400-0xE403"
//
// Every handle it gives out must be freed; any left at exit is said on standard error, which the
// tests expect empty.
#define _CFGMGR32_
// clang-format off
#include <windows.h>
#include <cfgmgr32.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct io_range {
    unsigned long first, last;
};

[[noreturn]] void stop(const std::string& message) {
    std::fprintf(stderr, "cfgmgr32 stand-in: %s\n", message.c_str());
    std::exit(EXIT_FAILURE);
}

// CFGMGR32_STANDIN_IO, by device instance ID.
std::map<std::string, std::vector<io_range>> configured() {
    std::map<std::string, std::vector<io_range>> devices;
    const char* text = std::getenv("CFGMGR32_STANDIN_IO");
    std::istringstream entries(text != nullptr ? text : "");
    for (std::string entry; std::getline(entries, entry, ';');) {
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos) {
            stop("CFGMGR32_STANDIN_IO: no '=' in \"" + entry + "\"");
        }
        std::vector<io_range>& ranges = devices[entry.substr(0, eq)];
        std::istringstream list(entry.substr(eq + 1));
        for (std::string range; std::getline(list, range, ',');) {
            char* end = nullptr;
            const unsigned long first = std::strtoul(range.c_str(), &end, 0);
            if (*end != '-') {
                stop("CFGMGR32_STANDIN_IO: not FIRST-LAST: \"" + range + "\"");
            }
            const unsigned long last = std::strtoul(end + 1, &end, 0);
            if (*end != '\0' || last < first) {
                stop("CFGMGR32_STANDIN_IO: not FIRST-LAST: \"" + range + "\"");
            }
            ranges.push_back({first, last});
        }
    }
    return devices;
}

// The handles given out: a logical configuration is its ranges, a resource descriptor one of
// them.
struct descriptor {
    DWORD_PTR configuration;
    std::size_t index;
};

struct handles {
    DWORD_PTR next = 0x1000;
    std::map<DWORD_PTR, std::vector<io_range>> configurations;
    std::map<DWORD_PTR, descriptor> descriptors;

    ~handles() {
        const std::size_t left = configurations.size() + descriptors.size();
        if (left != 0) {
            std::fprintf(stderr, "cfgmgr32 stand-in: %u handles not freed\n",
                         static_cast<unsigned>(left));
        }
    }
};

handles& given() {
    static handles instance;
    return instance;
}

}  // namespace

extern "C" {

CONFIGRET WINAPI CM_Get_First_Log_Conf(PLOG_CONF configuration, DEVINST device, ULONG which) {
    if (which != ALLOC_LOG_CONF) {
        return CR_NO_MORE_LOG_CONF;
    }
    // The instance ID from Wine's SetupAPI, which has its own configuration manager functions.
    using id_function = CONFIGRET(WINAPI*)(DEVINST, PSTR, ULONG, ULONG);
    static const auto device_id = reinterpret_cast<id_function>(reinterpret_cast<void (*)()>(
        GetProcAddress(LoadLibraryA("setupapi.dll"), "CM_Get_Device_IDA")));
    if (device_id == nullptr) {
        stop("no CM_Get_Device_IDA in setupapi.dll");
    }
    char id[MAX_DEVICE_ID_LEN + 1] = {};
    if (device_id(device, id, sizeof id - 1, 0) != CR_SUCCESS) {
        return CR_INVALID_DEVNODE;
    }
    static const std::map<std::string, std::vector<io_range>> devices = configured();
    const auto found = devices.find(id);
    if (found == devices.end()) {
        return CR_NO_MORE_LOG_CONF;
    }
    if (configuration != nullptr) {
        handles& h = given();
        *configuration = h.next++;
        h.configurations[*configuration] = found->second;
    }
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Next_Res_Des(PRES_DES next, RES_DES from, RESOURCEID type,
                                     PRESOURCEID found_type, ULONG) {
    handles& h = given();
    descriptor d{};
    if (h.configurations.count(from) != 0) {
        d = {from, 0};
    } else if (const auto previous = h.descriptors.find(from); previous != h.descriptors.end()) {
        d = {previous->second.configuration, previous->second.index + 1};
    } else {
        return CR_INVALID_RES_DES;
    }
    if (type != ResType_IO || d.index >= h.configurations[d.configuration].size()) {
        return CR_NO_MORE_RES_DES;
    }
    *next = h.next++;
    h.descriptors[*next] = d;
    if (found_type != nullptr) {
        *found_type = ResType_IO;
    }
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Res_Des_Data_Size(PULONG size, RES_DES, ULONG) {
    *size = sizeof(IO_RESOURCE);
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Res_Des_Data(RES_DES from, PVOID buffer, ULONG size, ULONG) {
    handles& h = given();
    const auto d = h.descriptors.find(from);
    if (d == h.descriptors.end()) {
        return CR_INVALID_RES_DES;
    }
    if (size < sizeof(IO_RESOURCE)) {
        return CR_BUFFER_SMALL;
    }
    const io_range& range = h.configurations[d->second.configuration][d->second.index];
    IO_RESOURCE resource{};
    resource.IO_Header.IOD_Count = 0;  // an allocated configuration: no alternatives listed
    resource.IO_Header.IOD_Type = IOType_Range;
    resource.IO_Header.IOD_Alloc_Base = range.first;
    resource.IO_Header.IOD_Alloc_End = range.last;
    resource.IO_Header.IOD_DesFlags = fIOD_IO;
    std::memcpy(buffer, &resource, sizeof resource);
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Free_Res_Des_Handle(RES_DES handle) {
    return given().descriptors.erase(handle) != 0 ? CR_SUCCESS : CR_INVALID_RES_DES;
}

CONFIGRET WINAPI CM_Free_Log_Conf_Handle(LOG_CONF handle) {
    return given().configurations.erase(handle) != 0 ? CR_SUCCESS : CR_INVALID_LOG_CONF;
}

}  // extern "C"
