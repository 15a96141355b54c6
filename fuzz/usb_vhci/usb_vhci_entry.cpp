// The libusb_vhci stand-in with its connect renamed: the command and work
// connections it opens to "/dev/usb-vhci" are the run's prepared sockets,
// in the order they are asked for.
#include <cerrno>

namespace vhci_fuzz {
int offered[2] = {-1, -1};
unsigned connects = 0;
} // namespace vhci_fuzz

// The library takes the emulated controller's path only where a socket stands
// at the node; here the node is always that socket, whatever the machine has
// at the path, so the run never reaches the kernel's controller. The system
// headers come first, so only the library's own call is renamed.
#include <sys/stat.h>
int fake_stat(const char* path, struct stat* buf);

#define connect_unix fake_connect_unix
#define stat(path, buf) fake_stat(path, buf)
#include "usb_vhci.cpp"
#undef stat
#undef connect_unix

int fake_stat(const char* path, struct stat* buf)
{
    if (strcmp(path, USB_VHCI_DEVICE_NODE) != 0)
        return stat(path, buf);
    *buf = {};
    buf->st_mode = S_IFSOCK | 0666;
    return 0;
}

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
