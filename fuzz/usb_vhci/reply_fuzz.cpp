// libFuzzer target over the libusb_vhci stand-in's readers of the
// controller's replies: open, attach, work (with the URB data and
// descriptors behind it), give-back and port replies. The input holds what
// the controller sends on the command connection, what it sends on the work
// connection, and a script of calls: a 2-byte length and the bytes for each
// connection, then one byte per call. The bridge's own use is followed:
// fetch a URB, read its data into a record of the size it announced, give it
// back. Checks: the open's results are the reply's, every call answers 0, 1
// or -1 with errno set, and a closed hub refuses every later call.
#include "libusb_vhci.h"
#include "usb_vhci_proto.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vhci_fuzz {
extern int offered[2];
extern unsigned connects;
} // namespace vhci_fuzz

namespace {

constexpr size_t kMostCalls = 64;
constexpr int32_t kLargestBuffer = 64 << 10;
constexpr int32_t kMostPackets = 1024;

struct Cursor {
    const uint8_t* at;
    size_t left;

    // The next length-prefixed part (cut to what is there).
    std::vector<uint8_t> part()
    {
        uint16_t length = 0;
        if (left >= 2) {
            memcpy(&length, at, 2);
            at += 2;
            left -= 2;
        }
        size_t n = length < left ? length : left;
        std::vector<uint8_t> bytes(at, at + n);
        at += n;
        left -= n;
        return bytes;
    }
};

// A connection whose peer has said everything; a thread reads what the
// library writes until the library closes its end.
struct Channel {
    int library = -1;
    int controller = -1;
    std::thread drain;

    explicit Channel(const std::vector<uint8_t>& answers)
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
            abort();
        library = ends[0];
        controller = ends[1];
        if (!answers.empty() && write(controller, answers.data(), answers.size()) != static_cast<ssize_t>(answers.size()))
            abort();
        shutdown(controller, SHUT_WR);
        drain = std::thread([fd = controller] {
            char scratch[4096];
            while (read(fd, scratch, sizeof(scratch)) > 0) {
            }
        });
    }
    ~Channel()
    {
        drain.join();
        close(controller);
    }
};

void check_result(int result, bool may_be_one)
{
    if (result < -1 || result > (may_be_one ? 1 : 0) || (result == -1 && errno == 0))
        __builtin_trap();
}

// Fetches work; a URB with data is read into a record of its own size and
// given back complete.
void fetch_and_give_back(int fd)
{
    usb_vhci_work work {};
    errno = 0;
    int fetched = usb_vhci_fetch_work(fd, &work);
    check_result(fetched, true);
    if (fetched < 0 || work.type != USB_VHCI_WORK_TYPE_PROCESS_URB)
        return;
    usb_vhci_urb urb = work.work.urb;
    if (urb.buffer_length > kLargestBuffer || urb.packet_count > kMostPackets)
        return; // the bridge would allocate it; here only the fuzzer slows down
    std::vector<uint8_t> buffer(urb.buffer_length > 0 ? static_cast<size_t>(urb.buffer_length) : 0);
    std::vector<usb_vhci_iso_packet> packets(urb.packet_count > 0 ? static_cast<size_t>(urb.packet_count) : 0);
    urb.buffer = buffer.empty() ? nullptr : buffer.data();
    urb.iso_packets = packets.empty() ? nullptr : packets.data();
    if (fetched == 1) {
        errno = 0;
        check_result(usb_vhci_fetch_data(fd, &urb), false);
    }
    urb.status = USB_VHCI_STATUS_SUCCESS;
    urb.buffer_actual = urb.buffer_length > 0 ? urb.buffer_length : 0;
    errno = 0;
    check_result(usb_vhci_giveback(fd, &urb), false);
}

void port_call(int fd, uint8_t choice)
{
    uint8_t port = static_cast<uint8_t>(choice >> 3);
    errno = 0;
    int result = -2;
    switch (choice & 7) {
    case 0: result = usb_vhci_port_connect(fd, port, choice & 3); break;
    case 1: result = usb_vhci_port_disconnect(fd, port); break;
    case 2: result = usb_vhci_port_disable(fd, port); break;
    case 3: result = usb_vhci_port_resumed(fd, port); break;
    case 4: result = usb_vhci_port_overcurrent(fd, port, 1); break;
    default: result = usb_vhci_port_reset_done(fd, port, 1); break;
    }
    check_result(result, false);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    Cursor cursor {input, size};
    std::vector<uint8_t> command_answers = cursor.part();
    std::vector<uint8_t> work_answers = cursor.part();
    {
        Channel command(command_answers);
        Channel work(work_answers);
        vhci_fuzz::offered[0] = command.library;
        vhci_fuzz::offered[1] = work.library;
        vhci_fuzz::connects = 0;

        int32_t id = -1, busnum = -1;
        char* bus_id = nullptr;
        errno = 0;
        int fd = usb_vhci_open(static_cast<uint8_t>(1 + (size % USB_VHCI_MAX_PORTS)), &id, &busnum, &bus_id);
        for (int& unused : vhci_fuzz::offered) {
            if (unused >= 0)
                close(unused); // not asked for: the open ended before
            unused = -1;
        }
        if (fd < 0) {
            if (errno == 0 || bus_id)
                __builtin_trap();
            return 0;
        }
        usb_vhci_proto::OpenReply reply;
        if (fd != command.library || command_answers.size() < sizeof(reply))
            __builtin_trap();
        memcpy(&reply, command_answers.data(), sizeof(reply));
        if (id != reply.id || busnum != reply.busnum || !bus_id ||
            strncmp(bus_id, reply.bus_id, usb_vhci_proto::bus_id_size) != 0 ||
            strlen(bus_id) > usb_vhci_proto::bus_id_size)
            __builtin_trap();
        free(bus_id);

        for (size_t call = 0; call < kMostCalls && cursor.left > 0; ++call, ++cursor.at, --cursor.left) {
            uint8_t choice = *cursor.at;
            if (choice & 0x80)
                port_call(fd, choice & 0x7F);
            else
                fetch_and_give_back(fd);
        }
        errno = 0;
        check_result(usb_vhci_close(fd), false);
        usb_vhci_work after {};
        errno = 0;
        if (usb_vhci_fetch_work(fd, &after) != -1 || errno != EBADF || usb_vhci_close(fd) != -1 ||
            usb_vhci_port_disconnect(fd, 1) != -1 || errno != EBADF)
            __builtin_trap();
    }
    return 0;
}
