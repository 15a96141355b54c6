#include "fake_usb_vhci.h"

#include "libusb_vhci.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool open_now = false;
fake_vhci::Counts calls {};

// A call on a descriptor: the open hub, or -1 with EBADF as the library
// answers for a closed one. Any other descriptor would be a stale or foreign
// one reaching the driver.
bool usable(int fd)
{
    if (fd == fake_vhci::kHubFd && open_now)
        return true;
    if (fd >= 0 && fd != fake_vhci::kHubFd)
        __builtin_trap();
    errno = EBADF;
    return false;
}

// Reads everything the record points at, as the library copies it out.
void read_urb(const usb_vhci_urb* urb)
{
    volatile uint8_t sink = 0;
    if (urb->buffer_actual < 0 || urb->packet_count < 0)
        return; // refused by the library's checks before it reads
    if (urb->buffer)
        for (int32_t i = 0; i < urb->buffer_actual; ++i)
            sink = sink ^ urb->buffer[i];
    if (urb->iso_packets && urb->type == USB_VHCI_URB_TYPE_ISO)
        for (int32_t i = 0; i < urb->packet_count; ++i)
            sink = sink ^ static_cast<uint8_t>(urb->iso_packets[i].packet_actual ^ urb->iso_packets[i].status);
}

int port_call(int fd, uint8_t port)
{
    if (!usable(fd))
        return -1;
    if (port == 0 || port > USB_VHCI_MAX_PORTS) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

} // namespace

namespace fake_vhci {

void reset()
{
    open_now = false;
    calls = {};
}

bool hub_open() { return open_now; }

const Counts& counts() { return calls; }

} // namespace fake_vhci

extern "C" {

int usb_vhci_open(uint8_t port_count, int32_t* id, int32_t* usb_busnum, char** bus_id)
{
    if (open_now)
        __builtin_trap(); // one client, one hub
    if (port_count > USB_VHCI_MAX_PORTS)
        __builtin_trap(); // the handshake refuses more
    if (port_count == 0) {
        errno = EINVAL; // as the library answers
        return -1;
    }
    ++calls.opens;
    open_now = true;
    *id = fake_vhci::kHubId;
    *usb_busnum = fake_vhci::kBusNum;
    if (bus_id)
        *bus_id = strdup("usb-vhci:fuzz");
    return fake_vhci::kHubFd;
}

int usb_vhci_close(int fd)
{
    if (!usable(fd))
        return -1;
    ++calls.closes;
    open_now = false;
    return 0;
}

int usb_vhci_giveback(int fd, const usb_vhci_urb* urb)
{
    if (!usable(fd))
        return -1;
    read_urb(urb);
    return 0;
}

int usb_vhci_port_connect(int fd, uint8_t port, uint8_t) { return port_call(fd, port); }
int usb_vhci_port_disconnect(int fd, uint8_t port) { return port_call(fd, port); }
int usb_vhci_port_disable(int fd, uint8_t port) { return port_call(fd, port); }
int usb_vhci_port_resumed(int fd, uint8_t port) { return port_call(fd, port); }
int usb_vhci_port_overcurrent(int fd, uint8_t port, uint8_t) { return port_call(fd, port); }
int usb_vhci_port_reset_done(int fd, uint8_t port, uint8_t) { return port_call(fd, port); }

} // extern "C"
