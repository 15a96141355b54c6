// tov-vm-helper: small probes the checks in the test VM run against the
// guest kernel, where the VM has no other tool for them. Each prints what it
// saw, one line per fact, and exits 0 only when it saw what it looks for.
//
//   tov-vm-helper attach-probe CONTROLLER PORT SPEED
//       Attaches one end of a socketpair to a port of the kernel's USB/IP
//       host controller (CONTROLLER: /sys/devices/platform/vhci_hcd.N),
//       prints the first command the kernel sends on the other end, and
//       detaches the port again.
//   tov-vm-helper keys EVENT_DEVICE COUNT TIMEOUT_MS
//       Opens the input device, prints "ready", then prints "key CODE down|up"
//       for each of the next COUNT key events (autorepeat is left out).
//       Exit 1 when they did not all come within TIMEOUT_MS.
//   tov-vm-helper control USB_DEVICE_NODE
//       Reads the device descriptor through usbfs with no time limit and
//       prints the result: the call must end when the device goes.
#include "common/io.h"
#include "common/unique_fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using tovhost::UniqueFd;

// The fixed 48-byte header the kernel's USB/IP controller sends, in network byte order.
struct [[gnu::packed]] UsbipCommand {
    uint32_t command;
    uint32_t seqnum;
    uint32_t devid;
    uint32_t direction;
    uint32_t ep;
    uint32_t transfer_flags;
    int32_t transfer_buffer_length;
    int32_t start_frame;
    int32_t number_of_packets;
    int32_t interval;
    uint8_t setup[8];
};
static_assert(sizeof(UsbipCommand) == 48);

bool write_text(const std::string& path, const std::string& text)
{
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.ok() || write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        printf("write '%s' to %s: %s\n", text.c_str(), path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

int attach_probe(const std::string& controller, const char* port, const char* speed)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        printf("socketpair: %s\n", strerror(errno));
        return 1;
    }
    UniqueFd ours(pair[0]), kernels(pair[1]);
    std::string request = std::string(port) + " " + std::to_string(kernels.get()) + " 65538 " + speed;
    if (!write_text(controller + "/attach", request))
        return 1;
    printf("attached: %s\n", request.c_str());
    kernels.reset(); // the kernel holds its own reference now
    UsbipCommand c;
    if (tovhost::read_full_within(ours.get(), &c, sizeof(c), 30000) != tovhost::IoResult::ok) {
        printf("no command from the kernel: %s\n", strerror(errno));
        return 1;
    }
    printf("command %u seqnum %u devid %u direction %u ep %u length %d setup", ntohl(c.command), ntohl(c.seqnum),
           ntohl(c.devid), ntohl(c.direction), ntohl(c.ep), static_cast<int32_t>(ntohl(c.transfer_buffer_length)));
    for (uint8_t b : c.setup)
        printf(" %02x", b);
    printf("\n");
    return write_text(controller + "/detach", port) ? 0 : 1;
}

int keys(const char* device, long count, long timeout_ms)
{
    UniqueFd fd(open(device, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        printf("open %s: %s\n", device, strerror(errno));
        return 1;
    }
    printf("ready\n");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p {fd.get(), POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
            printf("timed out, %ld key events missing\n", count);
            return 1;
        }
        input_event e;
        ssize_t n = read(fd.get(), &e, sizeof(e));
        if (n != static_cast<ssize_t>(sizeof(e))) {
            printf("read %s: %s\n", device, n < 0 ? strerror(errno) : "short read");
            return 1;
        }
        if (e.type != EV_KEY || e.value == 2)
            continue;
        printf("key %u %s\n", e.code, e.value ? "down" : "up");
        --count;
    }
    return 0;
}

int control(const char* node)
{
    UniqueFd fd(open(node, O_RDWR | O_CLOEXEC));
    if (!fd.ok()) {
        printf("open %s: %s\n", node, strerror(errno));
        return 1;
    }
    uint8_t descriptor[18] = {};
    usbdevfs_ctrltransfer t {};
    t.bRequestType = 0x80;
    t.bRequest = 6; // GET_DESCRIPTOR
    t.wValue = 0x0100;
    t.wLength = sizeof(descriptor);
    t.timeout = 0; // none: only the device's end may end the call
    t.data = descriptor;
    printf("control transfer started\n");
    int n = ioctl(fd.get(), USBDEVFS_CONTROL, &t);
    if (n < 0) {
        printf("control transfer ended: %s\n", strerror(errno));
        return 1;
    }
    printf("control transfer done: %d bytes\n", n);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "attach-probe" && argc == 5)
        return attach_probe(argv[2], argv[3], argv[4]);
    if (what == "keys" && argc == 5)
        return keys(argv[2], atol(argv[3]), atol(argv[4]));
    if (what == "control" && argc == 3)
        return control(argv[2]);
    fprintf(stderr, "usage: tov-vm-helper attach-probe CONTROLLER PORT SPEED | keys EVENT_DEVICE COUNT TIMEOUT_MS | "
                    "control USB_DEVICE_NODE\n");
    return 2;
}
