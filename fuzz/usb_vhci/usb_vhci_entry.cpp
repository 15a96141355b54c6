// The libusb_vhci stand-in with its connect renamed: the command and work
// connections it opens to "/dev/usb-vhci" are the run's prepared sockets,
// in the order they are asked for.
#include <cerrno>

namespace vhci_fuzz {
int offered[2] = {-1, -1};
unsigned connects = 0;
} // namespace vhci_fuzz

#define connect_unix fake_connect_unix
#include "usb_vhci.cpp"
#undef connect_unix

int tovhost::fake_connect_unix(const char* path)
{
    if (strcmp(path, USB_VHCI_DEVICE_NODE) != 0)
        __builtin_trap();
    unsigned next = vhci_fuzz::connects++;
    int fd = next < 2 ? vhci_fuzz::offered[next] : -1;
    if (next < 2)
        vhci_fuzz::offered[next] = -1;
    if (fd < 0)
        errno = ECONNREFUSED;
    return fd;
}
