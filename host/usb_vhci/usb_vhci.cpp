// libusb_vhci stand-in: see libusb_vhci.h for what it chose, and
// usb_vhci_proto.h for the requests and replies it exchanges with the
// controller. Besides its caller's arguments it judges only its table of open hubs.
#include "libusb_vhci.h"
#include "usb_vhci_proto.h"
#include "usbip_hub.h"
#include "usbip_sysfs.h"

#include "common/io.h"
#include "common/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <vector>

namespace {

using namespace usb_vhci_proto;

// One open hub. Its sockets are closed when the last call using the hub lets
// go of it, never while another thread may still be inside a call.
struct Hub {
    tovhost::UniqueFd command_fd;
    tovhost::UniqueFd work_fd;
    std::mutex command_mutex; // one request and its reply at a time on each connection
    std::mutex work_mutex;
    std::atomic<bool> closed {false};
};

std::mutex table_mutex;
std::map<int, std::shared_ptr<Hub>> hubs; // by the command socket's descriptor

// A hub's connection, held for one call: EBADF (false) for no open hub.
struct Connection {
    std::shared_ptr<Hub> hub;
    std::unique_lock<std::mutex> lock;
    int fd = -1;
};

bool take_connection(int hub_fd, bool work, Connection& c)
{
    {
        std::lock_guard lock(table_mutex);
        auto it = hubs.find(hub_fd);
        if (it != hubs.end())
            c.hub = it->second;
    }
    if (c.hub)
        c.lock = std::unique_lock(work ? c.hub->work_mutex : c.hub->command_mutex);
    if (!c.hub || c.hub->closed) {
        errno = EBADF;
        return false;
    }
    c.fd = work ? c.hub->work_fd.get() : c.hub->command_fd.get();
    return true;
}

// Sends a request and reads the fixed part of its reply: 0, or -1 with errno
// set to the reply's error, or to EIO when the connection failed or answered
// out of step (longer than reply_size only when a tail follows a success).
// Such a connection is shut down, so no later call reads the rest as its own.
int exchange(int fd, iovec* request, int parts, void* reply, size_t reply_size, Op op, bool tail = false)
{
    Reply head {};
    bool ok = tovhost::write_iov_full(fd, request, parts) &&
              tovhost::read_full(fd, reply, reply_size) == tovhost::IoResult::ok;
    if (ok)
        memcpy(&head, reply, sizeof(head));
    uint32_t length = head.header.length;
    if (!ok || head.header.op != op || length < reply_size || length > max_message ||
        (length != reply_size && (!tail || head.error != 0))) {
        shutdown(fd, SHUT_RDWR);
        errno = EIO;
        return -1;
    }
    if (head.error == 0)
        return 0;
    errno = head.error;
    return -1;
}

// A request answered by a plain Reply.
int simple_call(int fd, void* request, size_t size, Op op)
{
    iovec iov {request, size};
    Reply reply {};
    return exchange(fd, &iov, 1, &reply, sizeof(reply), op);
}

// -1; a connection that failed because another thread closed the hub is EBADF.
int failed(const Connection& c)
{
    if (errno == EIO && c.hub->closed)
        errno = EBADF;
    return -1;
}

int port_call(int fd, PortCommand command, uint8_t port, uint8_t value)
{
    if (usbip::owns(fd))
        return usbip::hub_port(fd, command, port, value);
    PortRequest request {header_of(sizeof(PortRequest), op_port), command, port, value};
    Connection c;
    if (!take_connection(fd, false, c))
        return -1;
    return simple_call(c.fd, &request, sizeof(request), op_port) == 0 ? 0 : failed(c);
}

// A new connection to the controller whose first request got its reply; not
// ok() (errno set) on failure.
tovhost::UniqueFd connect_with(void* request, size_t size, Op op, void* reply, size_t reply_size)
{
    tovhost::UniqueFd fd(tovhost::connect_unix(USB_VHCI_DEVICE_NODE));
    iovec iov {request, size};
    if (fd.ok() && exchange(fd.get(), &iov, 1, reply, reply_size, op) != 0)
        fd.reset();
    return fd;
}

// The work reply as the caller's record; 1 when data waits for fetch_data.
int fill_work(usb_vhci_work& work, const WorkReply& reply)
{
    work.type = reply.kind;
    if (reply.kind == USB_VHCI_WORK_TYPE_PROCESS_URB) {
        work.work.urb = reply.urb;
        work.work.urb.buffer = nullptr;
        work.work.urb.iso_packets = nullptr;
        return reply.has_data ? 1 : 0;
    }
    if (reply.kind == USB_VHCI_WORK_TYPE_CANCEL_URB)
        work.work.handle = reply.urb.handle;
    else
        work.work.port_stat = reply.port_stat;
    return 0;
}

// Reads the descriptors and data behind a DataReply into the caller's record.
// The controller sends no more than the request said there is room for.
bool read_data_tail(int fd, const DataReply& reply, const usb_vhci_urb& urb, size_t packet_room, size_t data_room)
{
    if (reply.packet_count < 0 || reply.data_length < 0 ||
        static_cast<size_t>(reply.packet_count) > packet_room || static_cast<size_t>(reply.data_length) > data_room ||
        reply.header.length != sizeof(reply) + sizeof(usb_vhci_iso_packet) * static_cast<size_t>(reply.packet_count) +
                                    static_cast<size_t>(reply.data_length))
        return false;
    size_t packets = sizeof(usb_vhci_iso_packet) * static_cast<size_t>(reply.packet_count);
    return (packets == 0 || tovhost::read_full(fd, urb.iso_packets, packets) == tovhost::IoResult::ok) &&
           (reply.data_length == 0 ||
            tovhost::read_full(fd, urb.buffer, static_cast<size_t>(reply.data_length)) == tovhost::IoResult::ok);
}

// The sizes of what a give-back carries: descriptors of an isochronous URB,
// data of an IN URB. False with errno set when the record cannot be sent.
bool giveback_sizes(const usb_vhci_urb* urb, size_t& packets, size_t& data)
{
    if (!urb) {
        errno = EINVAL;
        return false;
    }
    bool iso = urb->type == USB_VHCI_URB_TYPE_ISO;
    bool in = (urb->epadr & 0x80) != 0;
    packets = iso && urb->packet_count > 0 ? static_cast<size_t>(urb->packet_count) : 0;
    data = in && urb->buffer_actual > 0 ? static_cast<size_t>(urb->buffer_actual) : 0;
    if ((packets && !urb->iso_packets) || (data && !urb->buffer)) {
        errno = EFAULT;
        return false;
    }
    if (data > USB_VHCI_MAX_DATA || packets > max_iso_packets) {
        errno = EMSGSIZE;
        return false;
    }
    return true;
}

} // namespace

extern "C" {

int usb_vhci_open(uint8_t port_count, int32_t* id, int32_t* usb_busnum, char** bus_id)
{
    // The emulated controller serves a socket at the node; anything else is
    // a host without it, where the kernel's USB/IP controller serves.
    struct stat node {};
    if (stat(USB_VHCI_DEVICE_NODE, &node) != 0 || !S_ISSOCK(node.st_mode))
        return usbip::kernel_hub_open(usbip::sysfs_root, port_count, id, usb_busnum, bus_id);
    OpenRequest open_request {header_of(sizeof(OpenRequest), op_open), port_count};
    OpenReply reply {};
    auto hub = std::make_shared<Hub>();
    // Closed with the record on failure: the controller closes the hub with it.
    hub->command_fd = connect_with(&open_request, sizeof(open_request), op_open, &reply, sizeof(reply));
    if (!hub->command_fd.ok())
        return -1;
    AttachRequest attach {header_of(sizeof(AttachRequest), op_attach), reply.token};
    Reply attached {};
    hub->work_fd = connect_with(&attach, sizeof(attach), op_attach, &attached, sizeof(attached));
    if (!hub->work_fd.ok())
        return -1;
    char* text = bus_id ? strndup(reply.bus_id, bus_id_size) : nullptr;
    if (bus_id && !text) {
        errno = ENOMEM;
        return -1;
    }
    {
        std::lock_guard lock(table_mutex);
        hubs[hub->command_fd.get()] = hub;
    }
    if (id)
        *id = reply.id;
    if (usb_busnum)
        *usb_busnum = reply.busnum;
    if (bus_id)
        *bus_id = text;
    return hub->command_fd.get();
}

int usb_vhci_close(int fd)
{
    if (usbip::owns(fd))
        return usbip::hub_close(fd);
    Connection c;
    if (!take_connection(fd, false, c))
        return -1;
    {
        std::lock_guard lock(table_mutex);
        hubs.erase(fd);
    }
    c.hub->closed = true; // every later call, and one waiting for this connection, fails with EBADF
    Header request = header_of(sizeof(Header), op_close);
    (void)simple_call(c.fd, &request, sizeof(request), op_close);
    // Ends a fetch that another thread may be waiting in.
    shutdown(c.hub->command_fd.get(), SHUT_RDWR);
    shutdown(c.hub->work_fd.get(), SHUT_RDWR);
    return 0;
}

int usb_vhci_fetch_work(int fd, usb_vhci_work* work)
{
    if (usbip::owns(fd))
        return usbip::hub_fetch_work(fd, work);
    FetchWorkRequest request {header_of(sizeof(FetchWorkRequest), op_fetch_work), USB_VHCI_FETCH_WAIT_MS};
    iovec iov {&request, sizeof(request)};
    WorkReply reply {};
    Connection c;
    if (!work) {
        errno = EINVAL;
        return -1;
    }
    if (!take_connection(fd, true, c))
        return -1;
    if (exchange(c.fd, &iov, 1, &reply, sizeof(reply), op_fetch_work) != 0)
        return failed(c);
    return fill_work(*work, reply);
}

int usb_vhci_fetch_data(int fd, const usb_vhci_urb* urb)
{
    if (usbip::owns(fd))
        return usbip::hub_fetch_data(fd, urb);
    Connection c;
    if (!urb) {
        errno = EINVAL;
        return -1;
    }
    size_t packet_room = urb->iso_packets && urb->packet_count > 0 ? static_cast<size_t>(urb->packet_count) : 0;
    size_t data_room = urb->buffer && urb->buffer_length > 0 ? static_cast<size_t>(urb->buffer_length) : 0;
    FetchDataRequest request {header_of(sizeof(FetchDataRequest), op_fetch_data), urb->handle,
                              static_cast<uint32_t>(packet_room), static_cast<uint32_t>(data_room)};
    iovec iov {&request, sizeof(request)};
    DataReply reply {};
    if (!take_connection(fd, true, c))
        return -1;
    if (exchange(c.fd, &iov, 1, &reply, sizeof(reply), op_fetch_data, true) != 0)
        return failed(c);
    if (!read_data_tail(c.fd, reply, *urb, packet_room, data_room)) {
        shutdown(c.fd, SHUT_RDWR);
        errno = EIO;
        return failed(c);
    }
    return 0;
}

int usb_vhci_giveback(int fd, const usb_vhci_urb* urb)
{
    if (usbip::owns(fd))
        return usbip::hub_giveback(fd, urb);
    size_t packets = 0, data = 0;
    if (!giveback_sizes(urb, packets, data))
        return -1;
    std::vector<IsoResult> results(packets);
    for (size_t i = 0; i < packets; ++i)
        results[i] = IsoResult {urb->iso_packets[i].packet_actual,
                                usb_vhci_status_to_errno(urb->iso_packets[i].status, 0)};
    GivebackRequest request {header_of(sizeof(GivebackRequest) + packets * sizeof(IsoResult) + data, op_giveback),
                             urb->handle,
                             usb_vhci_status_to_errno(urb->status, urb->type == USB_VHCI_URB_TYPE_ISO),
                             urb->buffer_actual,
                             urb->packet_count,
                             urb->error_count,
                             static_cast<int32_t>(packets),
                             static_cast<int32_t>(data)};
    iovec iov[3] = {{&request, sizeof(request)}, {results.data(), packets * sizeof(IsoResult)}, {urb->buffer, data}};
    Reply reply {};
    Connection c;
    if (!take_connection(fd, false, c))
        return -1;
    if (exchange(c.fd, iov, 3, &reply, sizeof(reply), op_giveback) != 0)
        return failed(c);
    return 0;
}

int usb_vhci_port_connect(int fd, uint8_t port, uint8_t data_rate)
{
    return port_call(fd, port_connect, port, data_rate);
}

int usb_vhci_port_disconnect(int fd, uint8_t port) { return port_call(fd, port_disconnect, port, 0); }
int usb_vhci_port_disable(int fd, uint8_t port) { return port_call(fd, port_disable, port, 0); }
int usb_vhci_port_resumed(int fd, uint8_t port) { return port_call(fd, port_resumed, port, 0); }

int usb_vhci_port_overcurrent(int fd, uint8_t port, uint8_t set)
{
    return port_call(fd, port_overcurrent, port, set);
}

int usb_vhci_port_reset_done(int fd, uint8_t port, uint8_t enable)
{
    return port_call(fd, port_reset_done, port, enable);
}

} // extern "C"
