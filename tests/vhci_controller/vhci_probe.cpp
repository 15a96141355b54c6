// tov-vhci-probe: calls libusb_vhci as a bridge does, one step per argument,
// and prints one line per result, for the library's contract tests (which
// run it in a private mount namespace with /dev/usb-vhci bound to an
// emulated controller).
//   open:PORTS            usb_vhci_open            "open ok" | "open -1 ERRNO"
//   fetch                 usb_vhci_fetch_work      "urb 0xH" | "cancel 0xH" | "port P" | "work K" | "none ERRNO"
//   fetch-urbs:N          fetch until N URBs came (at most 1000 fetches), a line each
//   fetch-data:N          the same, reading each URB's descriptors and OUT data with
//                         usb_vhci_fetch_data into a record of the URB's size:
//                         "urb 0xH data BYTES PACKETS HASH" | "urb 0xH data -1 ERRNO"
//                         (HASH: FNV-1a, 64 bits, of the descriptors' bytes, then the data's)
//   data:H:ROOM           usb_vhci_fetch_data of handle H (hex) into ROOM bytes:
//                         "data 0xH 0" | "data 0xH -1 ERRNO"
//   gb:H:TYPE:EP:ACTUAL:PACKETS
//                         usb_vhci_giveback of handle H (hex), URB type, endpoint
//                         (hex), buffer_actual bytes and PACKETS descriptors:
//                         "giveback 0xH 0" | "giveback 0xH -1 ERRNO"
//   close                 usb_vhci_close           "close 0" | "close -1 ERRNO"
//   wait                  prints "waiting", then waits for SIGUSR1
#include "libusb_vhci.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& step)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = step.find(':', start);
        parts.push_back(step.substr(start, colon - start));
        if (colon == std::string::npos)
            return parts;
        start = colon + 1;
    }
}

uint64_t fnv1a(uint64_t hash, const void* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        hash = (hash ^ static_cast<const uint8_t*>(bytes)[i]) * 0x100000001b3ull;
    return hash;
}

// Reads a fetched URB's descriptors and OUT data and says what came.
void print_data(int fd, usb_vhci_urb& urb)
{
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max(urb.buffer_length, 0)));
    std::vector<usb_vhci_iso_packet> packets(static_cast<size_t>(std::max(urb.packet_count, 0)));
    urb.buffer = buffer.data();
    urb.iso_packets = packets.data();
    if (usb_vhci_fetch_data(fd, &urb) < 0) {
        printf("urb 0x%llx data -1 %d\n", static_cast<unsigned long long>(urb.handle), errno);
        return;
    }
    uint64_t hash = fnv1a(0xcbf29ce484222325ull, packets.data(), packets.size() * sizeof(usb_vhci_iso_packet));
    hash = fnv1a(hash, buffer.data(), buffer.size());
    printf("urb 0x%llx data %zu %zu %016llx\n", static_cast<unsigned long long>(urb.handle), buffer.size(),
           packets.size(), static_cast<unsigned long long>(hash));
}

void fetch_data_into(int fd, const std::vector<std::string>& p)
{
    usb_vhci_urb urb {};
    urb.handle = strtoull(p[1].c_str(), nullptr, 16);
    std::vector<uint8_t> buffer(strtoul(p[2].c_str(), nullptr, 10) + 1);
    urb.buffer = buffer.data();
    urb.buffer_length = static_cast<int32_t>(buffer.size() - 1);
    if (usb_vhci_fetch_data(fd, &urb) < 0)
        printf("data 0x%llx -1 %d\n", static_cast<unsigned long long>(urb.handle), errno);
    else
        printf("data 0x%llx 0\n", static_cast<unsigned long long>(urb.handle));
}

// One fetch; true when it brought a URB to process.
bool fetch(int fd, bool read_data = false)
{
    usb_vhci_work work {};
    int fetched = usb_vhci_fetch_work(fd, &work);
    if (fetched < 0) {
        printf("none %d\n", errno);
        return false;
    }
    switch (work.type) {
    case USB_VHCI_WORK_TYPE_PROCESS_URB:
        if (read_data && fetched == 1)
            print_data(fd, work.work.urb);
        else
            printf("urb 0x%llx\n", static_cast<unsigned long long>(work.work.urb.handle));
        return true;
    case USB_VHCI_WORK_TYPE_CANCEL_URB:
        printf("cancel 0x%llx\n", static_cast<unsigned long long>(work.work.handle));
        return false;
    case USB_VHCI_WORK_TYPE_PORT_STAT:
        printf("port %u\n", work.work.port_stat.index);
        return false;
    default:
        printf("work %d\n", work.type);
        return false;
    }
}

void giveback(int fd, const std::vector<std::string>& p)
{
    usb_vhci_urb urb {};
    urb.handle = strtoull(p[1].c_str(), nullptr, 16);
    urb.type = static_cast<uint8_t>(atoi(p[2].c_str()));
    urb.epadr = static_cast<uint8_t>(strtoul(p[3].c_str(), nullptr, 16));
    urb.buffer_actual = atoi(p[4].c_str());
    urb.packet_count = atoi(p[5].c_str());
    urb.status = USB_VHCI_STATUS_SUCCESS;
    std::vector<uint8_t> data(static_cast<size_t>(std::max(urb.buffer_actual, 0)), 'i');
    std::vector<usb_vhci_iso_packet> packets(static_cast<size_t>(std::max(urb.packet_count, 0)));
    urb.buffer = data.data();
    urb.buffer_length = urb.buffer_actual;
    urb.iso_packets = packets.data();
    int result = usb_vhci_giveback(fd, &urb);
    if (result < 0)
        printf("giveback 0x%llx -1 %d\n", static_cast<unsigned long long>(urb.handle), errno);
    else
        printf("giveback 0x%llx %d\n", static_cast<unsigned long long>(urb.handle), result);
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    int fd = -1;
    for (int i = 1; i < argc; ++i) {
        auto p = split(argv[i]);
        if (p[0] == "open" && p.size() == 2) {
            fd = usb_vhci_open(static_cast<uint8_t>(atoi(p[1].c_str())), nullptr, nullptr, nullptr);
            if (fd < 0)
                printf("open -1 %d\n", errno);
            else
                printf("open ok\n");
        } else if (p[0] == "fetch") {
            fetch(fd);
        } else if ((p[0] == "fetch-urbs" || p[0] == "fetch-data") && p.size() == 2) {
            int got = 0;
            for (int n = 0; got < atoi(p[1].c_str()) && n < 1000; ++n)
                got += fetch(fd, p[0] == "fetch-data") ? 1 : 0;
        } else if (p[0] == "data" && p.size() == 3) {
            fetch_data_into(fd, p);
        } else if (p[0] == "gb" && p.size() == 6) {
            giveback(fd, p);
        } else if (p[0] == "close") {
            int result = usb_vhci_close(fd);
            if (result < 0)
                printf("close -1 %d\n", errno);
            else
                printf("close %d\n", result);
        } else if (p[0] == "wait") {
            printf("waiting\n");
            int sig = 0;
            sigwait(&usr1, &sig);
        } else {
            fprintf(stderr, "tov-vhci-probe: bad step %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}
