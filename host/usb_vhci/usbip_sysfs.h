// The kernel's USB/IP virtual host controllers as sysfs shows them, under a
// root that is "/sys/devices/platform" on a host:
//   vhci_hcd.0/nports        every port of every controller (high-speed and super-speed)
//   vhci_hcd.0/status        controller 0's ports, status.N controller N's: one line per
//                            port, "hs"/"ss", the port number, its state (4: free), ...
//   vhci_hcd.0/attach        "PORT SOCKFD DEVID SPEED" attaches a stream socket to a port
//   vhci_hcd.0/detach        "PORT" ends it
//   vhci_hcd.N/usbB/         controller N's root hubs; the one whose speed is 480 is its
//                            high-speed bus, B its bus number
// Port numbers are those of the status files, counted over all controllers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace usbip {

constexpr char sysfs_root[] = "/sys/devices/platform";
constexpr int port_free = 4; // the state of a port nothing is attached to

struct ControllerPort {
    bool high_speed = false; // "hs"; else super-speed
    int port = 0;            // as attach and detach take it
    int state = 0;
};

struct Controller {
    int index = 0;       // N of vhci_hcd.N
    int32_t busnum = -1; // of its high-speed root hub
    std::vector<ControllerPort> ports;
};

// Controller index's ports as its status file says; false (errno set) when
// it cannot be read.
bool read_controller(const std::string& root, int index, Controller& controller);

// The controller with at least port_count free high-speed ports, the lowest
// numbered first. 0, or an errno value with a line for the administrator in
// message: ENODEV when the module is not loaded, EBUSY when no controller
// has the ports free, EIO when sysfs does not read as expected.
int find_controller(const std::string& root, unsigned port_count, Controller& chosen, std::string& message);

// Attaches fd at port with the given devid and kernel speed number: 0 or an errno value.
int attach_port(const std::string& root, int port, int fd, uint32_t devid, int speed);
// 0 or an errno value.
int detach_port(const std::string& root, int port);

} // namespace usbip
