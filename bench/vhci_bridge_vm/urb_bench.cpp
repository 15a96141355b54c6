// tov-vm-urb-bench: URB round trips through two devices of the sample client,
// one behind vhci-bridge and one behind the bare relay, both on the kernel's
// USB/IP host controller in the test VM. The kernel's USB core sends the URBs:
// this program submits them through usbfs, as any user-space driver would,
// so each one crosses usbfs, the USB core, the controller, its socket, the
// library, the relay, the client and back.
//
// Each workload runs in ROUNDS rounds; a round takes one slice on each device,
// in the order bridge, relay and then, next round, relay, bridge, so that the
// two slices are always side by side and neither always goes first. Every
// slice starts with LEAD_IN URBs that are not timed (a relay that sat idle is
// in the middle of its empty fetch). Printed per workload: the URB rate of
// each, b/relay as the median over the rounds of bridge time / relay time,
// and the CPU time per URB of each relay process (all threads) with their
// ratio. One "figure" line per workload is for scripts.
//
// Usage: tov-vm-urb-bench SCALE BRIDGE_NODE BRIDGE_PID RELAY_NODE RELAY_PID
//   NODE: the device's usbfs node (/dev/bus/usb/BBB/DDD); PID: its relay's process
#include "common/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <linux/usbdevice_fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <dirent.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using tovhost::UniqueFd;
constexpr int ROUNDS = 6;
constexpr size_t LEAD_IN = 32;
constexpr uint8_t KEYBOARD_ENDPOINT = 0x81;

struct Workload {
    const char* name;
    const char* key; // the figure line's name
    bool control;    // a vendor request IN on endpoint 0; otherwise interrupt IN on the keyboard's endpoint
    int depth;       // URBs outstanding
    size_t count;    // timed URBs per slice
};

// One URB and its buffer: for control the 8-byte setup packet, then the data.
struct Transfer {
    uint8_t buffer[16] {};
    usbdevfs_urb urb {}; // last: it ends in a flexible array
};

void prepare(Transfer& t, const Workload& w)
{
    t.urb = {};
    if (w.control) {
        const uint8_t setup[8] = {0xc0, 1, 0, 0, 0, 0, 8, 0}; // vendor, device, IN; request 1; 8 bytes
        memcpy(t.buffer, setup, sizeof(setup));
        t.urb.type = USBDEVFS_URB_TYPE_CONTROL;
        t.urb.endpoint = 0;
        t.urb.buffer_length = 16;
    } else {
        t.urb.type = USBDEVFS_URB_TYPE_INTERRUPT;
        t.urb.endpoint = KEYBOARD_ENDPOINT;
        t.urb.buffer_length = 8;
    }
    t.urb.buffer = t.buffer;
}

// Runs n URBs with depth outstanding on the device; seconds taken, or -1 (said on stdout).
double run(int fd, const Workload& w, size_t n)
{
    std::vector<Transfer> transfers(static_cast<size_t>(w.depth));
    size_t submitted = 0, completed = 0;
    auto start = Clock::now();
    auto submit = [&](Transfer& t) {
        prepare(t, w);
        t.urb.usercontext = &t;
        if (ioctl(fd, USBDEVFS_SUBMITURB, &t.urb) != 0) {
            printf("submit: %s\n", strerror(errno));
            return false;
        }
        ++submitted;
        return true;
    };
    for (auto& t : transfers)
        if (submitted < n && !submit(t))
            return -1;
    while (completed < n) {
        usbdevfs_urb* done = nullptr;
        if (ioctl(fd, USBDEVFS_REAPURB, &done) != 0) {
            if (errno == EINTR)
                continue;
            printf("reap: %s\n", strerror(errno));
            return -1;
        }
        ++completed;
        if (done->status != 0 || done->actual_length != 8) {
            printf("URB ended with status %d, %d bytes\n", done->status, done->actual_length);
            return -1;
        }
        if (submitted < n && !submit(*static_cast<Transfer*>(done->usercontext)))
            return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time (ns) of every thread of a process so far.
double cpu_ns(pid_t pid)
{
    double total = 0;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
        double ns = 0;
        if (schedstat >> ns)
            total += ns;
    }
    closedir(dir);
    return total;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Device {
    UniqueFd fd;
    pid_t relay;
};

// Opens the device's node and claims its keyboard interface (no driver has it in the bench VM).
bool open_device(const char* node, Device& device)
{
    device.fd.reset(open(node, O_RDWR | O_CLOEXEC));
    unsigned interface = 0;
    if (!device.fd.ok() || ioctl(device.fd.get(), USBDEVFS_CLAIMINTERFACE, &interface) != 0) {
        printf("%s: %s\n", node, strerror(errno));
        return false;
    }
    return true;
}

bool measure(const Workload& w, Device (&devices)[2])
{
    double seconds[2] = {0, 0}, cpu[2] = {0, 0};
    std::vector<double> ratios;
    for (int round = 0; round < ROUNDS; ++round) {
        double t[2];
        for (int k = 0; k < 2; ++k) {
            int i = round % 2 ? 1 - k : k;
            if (run(devices[i].fd.get(), w, LEAD_IN) < 0)
                return false;
            double before = cpu_ns(devices[i].relay);
            t[i] = run(devices[i].fd.get(), w, w.count);
            if (t[i] < 0)
                return false;
            cpu[i] += cpu_ns(devices[i].relay) - before;
            seconds[i] += t[i];
        }
        ratios.push_back(t[0] / t[1]);
    }
    double urbs = static_cast<double>(w.count) * ROUNDS;
    double ratio = median(ratios);
    double cpu_ratio = cpu[1] > 0 ? cpu[0] / cpu[1] : 0;
    printf("%-34s %9.0f/s %9.0f/s %7.2f %8.1f %8.1f %7.2f\n", w.name, urbs / seconds[0], urbs / seconds[1], ratio,
           cpu[0] / urbs / 1000, cpu[1] / urbs / 1000, cpu_ratio);
    printf("figure %s %.0f %.0f %.4f %.4f\n", w.key, urbs / seconds[0], urbs / seconds[1], ratio, cpu_ratio);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 6) {
        fprintf(stderr, "usage: tov-vm-urb-bench SCALE BRIDGE_NODE BRIDGE_PID RELAY_NODE RELAY_PID\n");
        return 2;
    }
    size_t scale = static_cast<size_t>(std::max(1, atoi(argv[1])));
    Device devices[2];
    devices[0].relay = atoi(argv[3]);
    devices[1].relay = atoi(argv[5]);
    if (!open_device(argv[2], devices[0]) || !open_device(argv[4], devices[1]))
        return 1;
    const Workload workloads[] = {
        {"control IN 8 B, 1 outstanding", "control-1", true, 1, 300 * scale},
        {"control IN 8 B, 32 outstanding", "control-32", true, 32, 600 * scale},
        {"interrupt IN 8 B, 1 outstanding", "interrupt-1", false, 1, 300 * scale},
        {"interrupt IN 8 B, 32 outstanding", "interrupt-32", false, 32, 600 * scale},
    };
    printf("%-34s %11s %11s %7s %8s %8s %7s\n", "workload", "bridge", "bare relay", "b/relay", "us/URB", "us/URB",
           "cpu b/r");
    printf("%-34s %11s %11s %7s %8s %8s %7s\n", "", "", "", "", "bridge", "relay", "");
    for (const auto& w : workloads)
        if (!measure(w, devices))
            return 1;
    return 0;
}
