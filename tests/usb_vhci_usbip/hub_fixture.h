// A libusb_vhci hub on the USB/IP controller whose kernel side is the test's
// (kernel_double.h), with the library's log lines kept.
#pragma once

#include "kernel_double.h"

#include "usb_vhci_proto.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace usbip_test {

constexpr int32_t hub_busnum = 3;
inline uint32_t devid_of(uint8_t port) { return static_cast<uint32_t>(hub_busnum) << 16 | port; }

class UsbipHub : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // One fetch; rc keeps its result and error keeps errno.
    usb_vhci_work fetch();
    // Fetches until work comes (port changes and URBs queue behind each other).
    bool fetch_some(usb_vhci_work& work);
    bool no_work();
    int port(int command, uint8_t n, uint8_t value = 0)
    {
        return usbip::hub_port(fd, command, n, value);
    }
    // PORT_CONNECT, the port changes of the reset, PORT_RESETDONE and the
    // library's SET_ADDRESS answered: the port is enabled. The kernel's end,
    // or -1 when any step went other than it should.
    int enable(uint8_t n, uint8_t rate = USB_VHCI_DATA_RATE_FULL);
    // Gives back a fetched URB with the status and, for IN, the data.
    int give_back(usb_vhci_urb urb, int32_t status, int32_t actual, std::string in_data = {});
    std::vector<std::string> log_lines();

    KernelDouble kernel;
    int fd = -1;
    int rc = 0;
    int error = 0;
    std::vector<uint8_t> addresses; // given by the library's SET_ADDRESS, by port

private:
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

} // namespace usbip_test
