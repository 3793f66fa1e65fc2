// The parallel ports the Linux kernel has found, as it describes them: /proc/sys/dev/parport has
// a folder for each (parport0, parport1, ...: the name of its ppdev device in /dev) with the I/O
// address and the modes, and sysfs links each ppdev device to the hardware it is on (a PCI card,
// a motherboard port) and that hardware to its driver.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

constexpr const char* PARPORT_PROC_FOLDER = "/proc/sys/dev/parport";

struct linux_parport {
    std::string name;    // "parport1"; its device is /dev/parport1
    long base = -1;      // I/O address of the data register; -1 when the kernel does not say
    std::string modes;   // as the kernel lists them: "PCSPP,TRISTATE,EPP"; may be empty
    std::string device;  // the hardware: "0000:03:00.0" (PCI), "00:05" (PnP); may be empty
    std::string driver;  // that hardware's driver: parport_pc, parport_serial; may be empty
};

struct linux_parport_list {
    int error = 0;  // errno when PARPORT_PROC_FOLDER cannot be read: ENOENT, no parport driver
    std::vector<linux_parport> ports;  // in the order of their numbers
};

linux_parport_list linux_parports();

// True when the kernel's list of ports could not be had. Its folder missing (ENOENT) is no such
// case: the folder is made by the parport driver, so without the driver the kernel knows no port.
bool linux_parports_unreadable(const linux_parport_list& list);

// One line of --list-ports saying that the list could not be had, and why.
void print_linux_parports_unreadable(std::FILE* out, const linux_parport_list& list);

// "/dev/" and the port's name.
std::string parport_device_path(const linux_parport& port);

// One line of --list-ports: the port as --port takes it in this build (its device, or its
// address), then what else the kernel says of it.
void print_linux_parport(std::FILE* out, const linux_parport& port, bool by_address);
