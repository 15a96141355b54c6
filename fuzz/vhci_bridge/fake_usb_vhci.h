// A libusb_vhci that records the bridge's calls instead of reaching a driver.
// It owns one hub at a time, as the driver would for one client, and stops
// the run (trap) on what the bridge must never do: open a second hub, call a
// hub that is not the open one, give back a URB the library could not read.
#pragma once

#include <cstdint>

namespace fake_vhci {

constexpr int kHubFd = 900; // never a real descriptor of the fuzz run
constexpr int32_t kHubId = 7;
constexpr int32_t kBusNum = 3;

struct Counts {
    unsigned opens;  // hubs opened
    unsigned closes; // of the open hub
};

void reset();
bool hub_open();
const Counts& counts();

} // namespace fake_vhci
