/*
 * Lists the present devices of the Ports setup class and keeps those whose registry port name
 * begins with LPT. Each gets a description and its I/O ranges, from the allocated configuration
 * or, when that gives none, the boot one. The helpers turn a failed query into an empty string or
 * list, so one odd device does not end the listing; failing to get the device set is what sets the
 * error.
 */
#include "platform/windows_lpt_ports.h"

// clang-format off
#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>
// clang-format on

#include <memory>
#include <type_traits>

#include "platform/windows_error.h"

namespace {

// The Ports (COM & LPT) device setup class, {4d36e978-e325-11ce-bfc1-08002be10318}.
const GUID PORTS_CLASS = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

struct device_list_closer {
    void operator()(HDEVINFO set) const { SetupDiDestroyDeviceInfoList(set); }
};
using device_list = std::unique_ptr<std::remove_pointer_t<HDEVINFO>, device_list_closer>;

// The port name the Ports class keeps in the device's hardware key ("LPT1", "COM3"); empty when
// there is none.
std::string port_name(HDEVINFO set, SP_DEVINFO_DATA* device) {
    const HKEY key =
        SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == INVALID_HANDLE_VALUE) {
        return "";
    }
    char name[64] = {};
    // One byte less than the buffer: a registry string may be stored without its terminating zero,
    // and the zeroed last byte then ends the text. A value over 63 bytes fails the query and gives
    // an empty name.
    DWORD size = sizeof name - 1;
    DWORD type = 0;
    const LONG result =
        RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS && type == REG_SZ ? std::string(name) : std::string();
}

std::string text_property(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property) {
    char text[256] = {};
    // A text longer than 255 bytes fails just as a missing one does, and both come back empty.
    if (!SetupDiGetDeviceRegistryPropertyA(set, device, property, nullptr,
                                           reinterpret_cast<BYTE*>(text), sizeof text - 1,
                                           nullptr)) {
        return "";
    }
    return text;
}

// The I/O ranges of one of the device's logical configurations: the one it was given (allocated),
// or the one the firmware set up (boot).
std::vector<io_range> io_ranges(DEVINST device, ULONG which) {
    std::vector<io_range> ranges;
    LOG_CONF configuration = 0;
    if (CM_Get_First_Log_Conf(&configuration, device, which) != CR_SUCCESS) {
        return ranges;
    }
    RES_DES descriptor = 0;
    CONFIGRET result = CM_Get_Next_Res_Des(&descriptor, configuration, ResType_IO, nullptr, 0);
    while (result == CR_SUCCESS) {
        ULONG size = 0;
        // A descriptor smaller than IO_DES is skipped, since the cast below reads fields of that
        // whole header.
        if (CM_Get_Res_Des_Data_Size(&size, descriptor, 0) == CR_SUCCESS &&
            size >= sizeof(IO_DES)) {
            std::vector<char> data(size);
            if (CM_Get_Res_Des_Data(descriptor, data.data(), size, 0) == CR_SUCCESS) {
                const auto* io = reinterpret_cast<const IO_DES*>(data.data());
                ranges.push_back({static_cast<std::uint32_t>(io->IOD_Alloc_Base),
                                  static_cast<std::uint32_t>(io->IOD_Alloc_End)});
            }
        }
        RES_DES next = 0;
        // The next handle is found from the current one, so it is fetched before the current one
        // is freed. When there is no next, the loop ends with no descriptor left to free.
        result = CM_Get_Next_Res_Des(&next, descriptor, ResType_IO, nullptr, 0);
        CM_Free_Res_Des_Handle(descriptor);
        descriptor = next;
    }
    CM_Free_Log_Conf_Handle(configuration);
    return ranges;
}

}  // namespace

windows_lpt_list windows_lpt_ports() {
    windows_lpt_list list;
    const HDEVINFO handle = SetupDiGetClassDevsA(&PORTS_CLASS, nullptr, nullptr, DIGCF_PRESENT);
    if (handle == INVALID_HANDLE_VALUE) {
        list.error = "cannot list the devices of the Ports class: " + last_error_text();
        return list;
    }
    // Owned only after the check above: unique_ptr skips its deleter for null alone and would hand
    // INVALID_HANDLE_VALUE to it.
    const device_list set(handle);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set.get(), i, &device); ++i) {
        windows_lpt_port port;
        port.name = port_name(set.get(), &device);
        // Four characters at least, so a bare "LPT" is dropped; "lpt1" passes and "COM3" does not.
        if (port.name.size() < 4 || CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE,
                                                   port.name.c_str(), 3, "LPT", 3) != CSTR_EQUAL) {
            continue;  // a serial port, or none
        }
        port.description = text_property(set.get(), &device, SPDRP_FRIENDLYNAME);
        if (port.description.empty()) {
            port.description = text_property(set.get(), &device, SPDRP_DEVICEDESC);
        }
        port.io = io_ranges(device.DevInst, ALLOC_LOG_CONF);
        if (port.io.empty()) {
            port.io = io_ranges(device.DevInst, BOOT_LOG_CONF);
        }
        list.ports.push_back(port);
    }
    // Finding no LPT port still counts as success, with an empty list.
    list.ok = true;
    return list;
}
