/*
 * Runs a two-port hub through the library's calls while KernelDouble keeps the other end of each
 * attached port's socket. SetUp opens the hub with the double's link, so a connect reaches its
 * attach callback. Every helper that waits for work goes through fetch(), which leaves its outcome
 * in rc and error until the next fetch overwrites them. enable() chains these helpers into the
 * whole bring-up of a port.
 */
#include "hub_fixture.h"

#include <cerrno>

namespace usbip_test {

using namespace usb_vhci_proto;

void UsbipHub::SetUp()
{
    usbip::set_log([this](const std::string& line) {
        std::lock_guard lock(log_mutex_);
        log_.push_back(line);
    });
    fd = usbip::hub_open(2, usbip::HubIdentity {7, hub_busnum, "vhci_hcd.7"}, kernel.link());
    ASSERT_GE(fd, 0) << strerror(errno);
    // Ports count from 1, so slot 0 stays unused and two ports need three entries.
    addresses.assign(3, 0);
}

void UsbipHub::TearDown()
{
    // A test may have closed the hub itself; owns() then keeps it from being closed twice.
    if (fd >= 0 && usbip::owns(fd))
        usbip::hub_close(fd);
    // The callback captures this fixture, so it must be gone before the fixture is; clearing it
    // after the close still keeps lines logged while closing.
    usbip::set_log(nullptr);
}

usb_vhci_work UsbipHub::fetch()
{
    usb_vhci_work work {};
    // Cleared so that error can't show a value left by an earlier call.
    errno = 0;
    rc = usbip::hub_fetch_work(fd, &work);
    error = errno;
    return work;
}

bool UsbipHub::fetch_some(usb_vhci_work& work)
{
    for (int i = 0; i < 20; ++i) {
        work = fetch();
        if (rc >= 0)
            return true;
        if (error != ETIMEDOUT)
            return false;
    }
    return false;
}

bool UsbipHub::no_work()
{
    fetch();
    return rc == -1 && error == ETIMEDOUT;
}

int UsbipHub::enable(uint8_t n, uint8_t rate)
{
    // Exactly one new attachment must appear, so that last() below is this port's.
    size_t before = kernel.attach_count();
    if (port(port_connect, n, rate) != 0 || kernel.attach_count() != before + 1)
        return -1;
    usb_vhci_work w {};
    // The connection, then the reset the hub driver starts.
    if (!fetch_some(w) || w.type != USB_VHCI_WORK_TYPE_PORT_STAT || w.work.port_stat.index != n ||
        !(w.work.port_stat.change & USB_VHCI_PORT_STAT_C_CONNECTION))
        return -1;
    if (!fetch_some(w) || w.type != USB_VHCI_WORK_TYPE_PORT_STAT || !(w.work.port_stat.status & USB_VHCI_PORT_STAT_RESET))
        return -1;
    if (port(port_reset_done, n, 1) != 0)
        return -1;
    if (!fetch_some(w) || w.type != USB_VHCI_WORK_TYPE_PORT_STAT || !(w.work.port_stat.status & USB_VHCI_PORT_STAT_ENABLE))
        return -1;
    if (!fetch_some(w) || w.type != USB_VHCI_WORK_TYPE_PROCESS_URB || w.work.urb.bRequest != 5 ||
        w.work.urb.devadr != 0)
        return -1;
    addresses[n] = static_cast<uint8_t>(w.work.urb.wValue);
    if (give_back(w.work.urb, USB_VHCI_STATUS_SUCCESS, 0) != 0)
        return -1;
    return kernel.last()->fd->get();
}

int UsbipHub::give_back(usb_vhci_urb urb, int32_t status, int32_t actual, std::string in_data)
{
    urb.status = status;
    urb.buffer_actual = actual;
    urb.buffer = in_data.empty() ? nullptr : reinterpret_cast<uint8_t*>(in_data.data());
    urb.iso_packets = nullptr;
    return usbip::hub_giveback(fd, &urb);
}

std::vector<std::string> UsbipHub::log_lines()
{
    std::lock_guard lock(log_mutex_);
    return log_;
}

} // namespace usbip_test
