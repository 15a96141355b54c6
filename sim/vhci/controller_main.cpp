// tov-vhci-controller PATH: the emulated virtual USB host controller as a
// process, for demos on machines without the usb-vhci driver. It serves PATH
// (bind it over /dev/usb-vhci in a mount namespace), enumerates the devices
// that clients attach and prints what it learns, until SIGINT or SIGTERM.
#include "vhci_controller.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stop {false};

void on_signal(int) { stop = true; }

// What was printed of one device already.
struct Seen {
    bool enumerated = false, failed = false, disconnected = false;
    size_t reports = 0;
};

void report_device(size_t hub, size_t index, const tovsim::VhciDevice& d, Seen& seen)
{
    if (d.enumerated && !seen.enumerated) {
        printf("hub %zu port %u: %04x:%04x class %u/%u \"%s\" at address %u, configuration %u\n", hub, d.port,
               d.vendor, d.product, d.device_class, d.interface_class, d.product_name.c_str(), d.address,
               d.configuration);
        seen.enumerated = true;
    }
    if (!d.failure.empty() && !seen.failed) {
        printf("hub %zu port %u: enumeration failed: %s\n", hub, d.port, d.failure.c_str());
        seen.failed = true;
    }
    for (; seen.reports < d.reports.size(); ++seen.reports) {
        printf("hub %zu port %u: report", hub, d.port);
        for (unsigned char c : d.reports[seen.reports])
            printf(" %02x", c);
        printf("\n");
    }
    if (d.disconnected && !seen.disconnected) {
        printf("hub %zu port %u: device %zu disconnected, %zu URBs cancelled\n", hub, d.port, index, d.cancels);
        seen.disconnected = true;
    }
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 2) {
        fprintf(stderr, "usage: tov-vhci-controller PATH\n");
        return 1;
    }
    tovsim::VhciController controller(argv[1]);
    if (!controller.ok()) {
        fprintf(stderr, "tov-vhci-controller: cannot listen at %s\n", argv[1]);
        return 1;
    }
    controller.set_enumeration(true);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    printf("controller listening at %s\n", argv[1]);
    std::vector<bool> open; // by hub: not yet seen closed
    std::map<std::pair<size_t, size_t>, Seen> seen;
    while (!stop) {
        for (size_t hub = open.size(); hub < controller.hub_count(); ++hub) {
            auto info = controller.hub(hub);
            printf("hub %zu opened: %s, bus %d, %u ports\n", hub, info.bus_id.c_str(), info.busnum, info.ports);
            open.push_back(true);
        }
        for (size_t hub = 0; hub < open.size(); ++hub) {
            auto devices = controller.devices(hub);
            for (size_t i = 0; i < devices.size(); ++i)
                report_device(hub, i, devices[i], seen[{hub, i}]);
            if (open[hub] && !controller.hub(hub).open) {
                printf("hub %zu closed\n", hub);
                open[hub] = false;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}
