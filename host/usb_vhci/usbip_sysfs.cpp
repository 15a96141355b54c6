// The kernel's USB/IP controllers in sysfs: see usbip_sysfs.h.
#include "usbip_sysfs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace usbip {

namespace {

// A whole small sysfs file, or false with errno set.
bool read_small(const std::string& path, std::string& text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.clear();
    char buffer[4096];
    ssize_t n;
    // A read interrupted by a signal is repeated with nothing appended; the loop ends with n 0 at
    // the end of the file or negative on a real error.
    while ((n = read(fd, buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    // close may change errno, and find_controller puts errno into its message, so the value left
    // by read is kept across it.
    int saved = errno;
    close(fd);
    errno = saved;
    return n == 0;
}

// One write of the whole text, as sysfs files take it: 0 or an errno value.
int write_small(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ssize_t n;
    // Only a write interrupted before it took anything is repeated. A short write is not
    // continued, because sysfs would take the rest as a separate request; it becomes EIO below.
    do
        n = write(fd, text.data(), text.size());
    while (n < 0 && errno == EINTR);
    int error = n < 0 ? errno : static_cast<size_t>(n) == text.size() ? 0 : EIO;
    close(fd);
    return error;
}

// Index 0 has no suffix: 0 gives "status", 2 gives "status.2".
std::string status_name(int index) { return index == 0 ? "status" : "status." + std::to_string(index); }

// The bus number of the controller's high-speed root hub, or -1.
int32_t high_speed_bus(const std::string& root, int index)
{
    std::string dir = root + "/vhci_hcd." + std::to_string(index);
    DIR* d = opendir(dir.c_str());
    if (!d)
        return -1;
    int32_t bus = -1;
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "usb", 3) != 0)
            continue;
        std::string speed, busnum;
        std::string hub = dir + "/" + e->d_name;
        // atoi stops at the newline sysfs ends the value with, so "480\n" compares equal to 480. A
        // hub of another speed is passed over without reading its busnum.
        if (read_small(hub + "/speed", speed) && atoi(speed.c_str()) == 480 && read_small(hub + "/busnum", busnum)) {
            bus = atoi(busnum.c_str());
            break;
        }
    }
    closedir(d);
    return bus;
}

// How many controllers vhci_hcd.0 has status files for.
int controller_count(const std::string& root)
{
    int n = 0;
    // Counting stops at the first missing name, so the indexes 0 to n - 1 are known to exist, and
    // 0 means not even "status" was found.
    while (access((root + "/vhci_hcd.0/" + status_name(n)).c_str(), F_OK) == 0)
        ++n;
    return n;
}

} // namespace

bool read_controller(const std::string& root, int index, Controller& controller)
{
    std::string text;
    // The status files of all controllers lie under vhci_hcd.0; only the root hubs are looked up
    // in the controller's own directory.
    if (!read_small(root + "/vhci_hcd.0/" + status_name(index), text))
        return false;
    // Reset only after the read succeeded, so a failure leaves the caller's controller as it was,
    // and a reused one loses its old ports.
    controller = Controller {};
    controller.index = index;
    // May be -1 without failing the call; find_controller passes over such a controller.
    controller.busnum = high_speed_bus(root, index);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string hub;
        int port = -1, state = -1;
        // The numbers are read as decimal despite leading zeros: "hs 0010 004" gives port 10,
        // state 4. Fields after the state are ignored.
        if (!(fields >> hub >> port >> state) || (hub != "hs" && hub != "ss"))
            continue; // the heading, or a line of another form
        controller.ports.push_back(ControllerPort {hub == "hs", port, state});
    }
    return true;
}

int find_controller(const std::string& root, unsigned port_count, Controller& chosen, std::string& message)
{
    std::string base = root + "/vhci_hcd.0";
    if (access(base.c_str(), F_OK) != 0) {
        message = "the kernel's USB/IP virtual host controller is not loaded (no " + base +
                  "): load it with 'modprobe vhci-hcd'";
        return ENODEV;
    }
    int count = controller_count(root);
    if (count == 0) {
        message = "cannot read the USB/IP controller's port status in " + base;
        return EIO;
    }
    unsigned best = 0;
    int best_index = 0;
    for (int i = 0; i < count; ++i) {
        Controller c;
        if (!read_controller(root, i, c)) {
            // errno is still that of the failed open or read, as read_small restores it after
            // closing.
            message = "cannot read " + base + "/" + status_name(i) + ": " + strerror(errno);
            return EIO;
        }
        unsigned free_ports = 0;
        for (const auto& p : c.ports)
            free_ports += p.high_speed && p.state == port_free;
        // One controller must hold the whole request, as free ports are not added up across
        // controllers. chosen is written only here, so it is untouched on failure.
        if (free_ports >= port_count && c.busnum >= 0) {
            chosen = std::move(c);
            return 0;
        }
        // A strict comparison keeps the lowest index on a tie; with nothing free anywhere the
        // message names 0 ports on vhci_hcd.0.
        if (free_ports > best) {
            best = free_ports;
            best_index = i;
        }
    }
    message = "no USB/IP virtual host controller has " + std::to_string(port_count) +
              " free high-speed ports (the most free: " + std::to_string(best) + " on vhci_hcd." +
              std::to_string(best_index) + "; the ports in use are listed in " + base + "/status*)";
    return EBUSY;
}

int attach_port(const std::string& root, int port, int fd, uint32_t devid, int speed)
{
    char line[64];
    // The longest text fits: three signed numbers of up to 11 characters, one unsigned of up to
    // 10, three spaces and the terminator make 47 bytes.
    snprintf(line, sizeof(line), "%d %d %u %d", port, fd, devid, speed);
    // The kernel looks fd up in the writing process, so the call must come from the process that
    // holds the socket.
    return write_small(root + "/vhci_hcd.0/attach", line);
}

int detach_port(const std::string& root, int port)
{
    return write_small(root + "/vhci_hcd.0/detach", std::to_string(port));
}

} // namespace usbip
