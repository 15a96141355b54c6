// libusb_vhci's hubs on the kernel's USB/IP virtual host controller
// (vhci-hcd). What a hub is there, and every way it differs from the
// usb-vhci driver, is written in libusb_vhci.h and libusb_vhci-usbip(7).
//
// Internals: a hub is a table of ports, a work queue and the URBs the kernel
// submitted; one thread per hub polls the ports' sockets and the hub's
// eventfd (its descriptor) and turns the kernel's commands into work. The
// caller's threads fetch work, fetch data and give back under the hub's lock;
// replies to the kernel go out under the port's write lock, taken before the
// hub's lock is let go, so they leave in the order they were decided.
// The step that puts a socket on a kernel port is a Link, so that a test can
// play the kernel on the other end of a socketpair.
#pragma once

#include "libusb_vhci.h"

#include <cstdint>
#include <functional>
#include <string>

namespace usbip {

struct Link {
    // Attaches a new stream socket at the kernel speed (1 low, 2 full, 3 high)
    // with devid: 0 with our end in fd and the kernel's port number in
    // kernel_port, or an errno value (the link says why through log_line).
    std::function<int(int speed, uint32_t devid, int& fd, int& kernel_port)> attach;
    // Ends the kernel's side of the port.
    std::function<void(int kernel_port)> detach;
};

struct HubIdentity {
    int32_t id = 0;
    int32_t busnum = 0;
    std::string bus_id;
};

// One line about what went wrong, for the administrator; standard error
// unless replaced (tests keep the lines).
void log_line(const std::string& text);
void set_log(std::function<void(const std::string&)> sink);

// A hub of port_count ports on link: its descriptor, or -1 with errno.
int hub_open(uint8_t port_count, const HubIdentity& identity, Link link);
// A hub on a free controller of the kernel's under root (sysfs_root on a
// host), as usb_vhci_open returns it.
int kernel_hub_open(const std::string& root, uint8_t port_count, int32_t* id, int32_t* usb_busnum, char** bus_id);

// Whether fd is a hub of ours; the calls below take only such descriptors
// (EBADF otherwise, as for a closed hub).
bool owns(int fd);
int hub_close(int fd);
int hub_fetch_work(int fd, usb_vhci_work* work);
int hub_fetch_data(int fd, const usb_vhci_urb* urb);
int hub_giveback(int fd, const usb_vhci_urb* urb);
// command: usb_vhci_proto::PortCommand.
int hub_port(int fd, int command, uint8_t port, uint8_t value);

} // namespace usbip
