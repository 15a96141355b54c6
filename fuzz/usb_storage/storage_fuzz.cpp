// libFuzzer target over the USB stick of the sample client: the input is a
// run of URBs a host queues (command wrappers, data, status reads, control
// requests), cancels and bus resets, on a fresh device over a small file in
// memory. Besides the sanitizers it checks what a host relies on: each URB
// is answered at most once, never after its cancel, never with more than
// its buffer, and a status wrapper is 13 bytes signed "USBS".
#include "usb_storage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr size_t BLOCKS = 16;

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
    std::string take(size_t k)
    {
        k = std::min(k, n);
        std::string s(reinterpret_cast<const char*>(p), k);
        p += k;
        n -= k;
        return s;
    }
};

void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "usb_storage_fuzz: %s\n", what);
        abort();
    }
}

// Pending URBs by handle: bulk IN ones with their length.
struct Host {
    std::map<uint64_t, COMMON_URB> pending;
    uint64_t next = 1;

    COMMON_URB urb(uint8_t type, uint8_t endpoint, int32_t length)
    {
        COMMON_URB u {};
        u.urb_type = type;
        u.handle = next++;
        u.epadr = endpoint;
        u.buffer_length = length;
        return u;
    }

    void judge(const std::vector<tovsim::StorageAnswer>& answers)
    {
        for (const auto& a : answers) {
            auto it = pending.find(uint64_t {a.urb.handle});
            check(it != pending.end(), "an answer to a URB not pending");
            check(a.actual >= 0 && a.actual <= it->second.buffer_length, "actual length outside the buffer");
            bool in = it->second.epadr & 0x80;
            check(!in || a.status != 0 || a.data.size() == static_cast<size_t>(a.actual), "IN data of another length");
            check(in || a.data.empty(), "data on an OUT answer");
            if (a.data.size() == tovsim::STORAGE_CSW_SIZE && it->second.epadr == tovsim::STORAGE_BULK_IN &&
                a.data.compare(0, 4, "USBS") == 0) {
                tovsim::StorageCsw csw;
                memcpy(&csw, a.data.data(), sizeof(csw));
                check(csw.status <= tovsim::CSW_PHASE_ERROR, "a status wrapper with an unknown status");
            }
            pending.erase(it);
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = memfd_create("storage", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, BLOCKS * tovsim::STORAGE_BLOCK_SIZE + (size & 0x1ff)) != 0)
        abort();
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    tovsim::Storage s;
    std::string why;
    if (tovsim::storage_open(s, path, size & 0x200, why) != 0) {
        fprintf(stderr, "%s\n", why.c_str());
        abort();
    }
    close(fd);
    Host host;
    Input in {data, size};
    std::vector<tovsim::StorageAnswer> answers;
    while (in.n) {
        answers.clear();
        uint8_t op = in.byte();
        COMMON_URB u {};
        std::string out;
        switch (op % 7) {
        case 0: // a command wrapper, signed as the host signs it
            out = "USBC" + in.take(27);
            u = host.urb(USB_VHCI_URB_TYPE_BULK, tovsim::STORAGE_BULK_OUT, static_cast<int32_t>(out.size()));
            break;
        case 1: // OUT data (a raw wrapper too)
            out = in.take(in.word() % 4096);
            u = host.urb(USB_VHCI_URB_TYPE_BULK, tovsim::STORAGE_BULK_OUT, static_cast<int32_t>(out.size()));
            break;
        case 2: // an IN URB
            u = host.urb(USB_VHCI_URB_TYPE_BULK, tovsim::STORAGE_BULK_IN, in.word() % 8192);
            break;
        case 3: { // a control request
            uint8_t rt = in.byte(), request = in.byte();
            uint16_t value = in.word(), index = in.word(), length = in.word() % 512;
            u = host.urb(USB_VHCI_URB_TYPE_CONTROL, rt & 0x80, (rt & 0x80) ? length : 0);
            u.bmRequestType = rt;
            u.bRequest = request;
            u.wValue = value;
            u.wIndex = index;
            u.wLength = (rt & 0x80) ? length : 0;
            break;
        }
        case 4: { // a cancel of a pending URB
            if (host.pending.empty())
                continue;
            auto it = host.pending.begin();
            std::advance(it, in.byte() % host.pending.size());
            check(tovsim::storage_cancel(s, it->first), "a pending URB the device does not hold");
            host.pending.erase(it);
            continue;
        }
        case 5:
            tovsim::storage_bus_reset(s);
            continue;
        default: // SET_CONFIGURATION 1, so that bulk URBs are served
            u = host.urb(USB_VHCI_URB_TYPE_CONTROL, 0, 0);
            u.bRequest = 9;
            u.wValue = 1;
            break;
        }
        uint64_t handle = u.handle; // a packed field: copied, never referenced
        host.pending[handle] = u;
        tovsim::storage_urb(s, u, out, answers);
        host.judge(answers);
    }
    return 0;
}
