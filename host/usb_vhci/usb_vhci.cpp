// libusb_vhci stand-in: see libusb_vhci.h for what it chose.
#include "libusb_vhci.h"
#include "usb_vhci_proto.h"
#include "usb_vhci_ring.h"

#include "common/io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <atomic>
#include <ctime>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

using namespace usb_vhci_proto;

// What a give-back of a fetched URB is judged against: the shape the
// controller gave it when it was fetched.
struct FetchedUrb {
    int32_t buffer_length;
    int32_t packet_count;
    uint8_t type;
};

// Reads the work connection through a buffer: while work flows, the answers
// of several fetches asked for ahead wait in the socket, and one read takes
// them all. Large tails go straight into the caller's buffer.
class ChannelReader {
public:
    bool read(int fd, void* place, size_t n)
    {
        auto* to = static_cast<char*>(place);
        size_t have = std::min(n, end_ - start_);
        memcpy(to, buffer_ + start_, have);
        start_ += have;
        to += have;
        n -= have;
        if (n >= sizeof(buffer_) / 2)
            return tovhost::read_full(fd, to, n) == tovhost::IoResult::ok;
        while (n > 0) {
            if (!fill(fd))
                return false;
            size_t chunk = std::min(n, end_ - start_);
            memcpy(to, buffer_ + start_, chunk);
            start_ += chunk;
            to += chunk;
            n -= chunk;
        }
        return true;
    }

    bool skip(int fd, size_t n)
    {
        size_t have = std::min(n, end_ - start_);
        start_ += have;
        n -= have;
        char scratch[4096];
        while (n > 0) {
            size_t chunk = std::min(n, sizeof(scratch));
            if (tovhost::read_full(fd, scratch, chunk) != tovhost::IoResult::ok)
                return false;
            n -= chunk;
        }
        return true;
    }

private:
    bool fill(int fd)
    {
        start_ = end_ = 0;
        ssize_t got;
        do
            got = ::read(fd, buffer_, sizeof(buffer_));
        while (got < 0 && errno == EINTR);
        if (got <= 0)
            return false;
        end_ = static_cast<size_t>(got);
        return true;
    }

    char buffer_[16384];
    size_t start_ = 0;
    size_t end_ = 0;
};

// The controller's answers to fetches, one after another: from the work ring
// when the controller shared one, else from the work connection. The caller
// holds the hub's work lock.
class WorkAnswers {
public:
    usb_vhci_ring::Control* ring = nullptr;
    const std::atomic<bool>* closing = nullptr;

    bool read(int fd, void* place, size_t n)
    {
        if (!ring)
            return channel_.read(fd, place, n);
        auto* to = static_cast<char*>(place);
        while (n > 0) {
            if (at_ == length_ && !next(fd))
                return false;
            size_t chunk = std::min<size_t>(n, length_ - at_);
            memcpy(to, message_ + at_, chunk);
            at_ += static_cast<uint32_t>(chunk);
            to += chunk;
            n -= chunk;
        }
        return true;
    }

    bool skip(int fd, size_t n)
    {
        if (!ring)
            return channel_.skip(fd, n);
        while (n > 0) {
            if (at_ == length_ && !next(fd))
                return false;
            size_t chunk = std::min<size_t>(n, length_ - at_);
            at_ += static_cast<uint32_t>(chunk);
            n -= chunk;
        }
        return true;
    }

private:
    // Frees the answer read and makes the next one current, waiting for it
    // (the controller wakes this thread only while it says it sleeps).
    bool next(int fd)
    {
        if (in_ring_)
            usb_vhci_ring::release(ring, length_);
        in_ring_ = false;
        message_ = nullptr;
        length_ = at_ = 0;
        for (;;) {
            ring->reader_waiting = 1;
            uint32_t seen = ring->seq.load();
            uint32_t length = 0;
            bool broken = false;
            const char* entry = usb_vhci_ring::peek(ring, length, broken);
            if (entry) {
                ring->reader_waiting = 0;
                return take(fd, entry, length);
            }
            if (broken || ring->closed || closing->load())
                return false;
            timespec deadline {};
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_sec += 1; // a bound, in case a wake-up went astray
            usb_vhci_ring::sleep_while(ring, seen, deadline, usb_vhci_ring::wake_reader);
        }
    }

    bool take(int fd, const char* entry, uint32_t length)
    {
        Header header;
        memcpy(&header, entry, sizeof(header));
        if (header.op != usb_vhci_ring::op_work_on_channel) {
            message_ = entry;
            length_ = length;
            in_ring_ = true;
            return true;
        }
        // Too large for the ring: this answer comes on the connection.
        usb_vhci_ring::release(ring, length);
        if (!channel_.read(fd, &header, sizeof(header)) || header.length < sizeof(header) || header.length > max_message)
            return false;
        spilled_.resize(header.length);
        memcpy(spilled_.data(), &header, sizeof(header));
        if (!channel_.read(fd, spilled_.data() + sizeof(header), header.length - sizeof(header)))
            return false;
        message_ = spilled_.data();
        length_ = header.length;
        return true;
    }

    ChannelReader channel_;
    const char* message_ = nullptr; // the current answer, in the ring or in spilled_
    uint32_t length_ = 0;
    uint32_t at_ = 0;
    bool in_ring_ = false;
    std::string spilled_;
};

// One open hub. The sockets are closed when the last call using the hub lets
// go of it, never while another thread may still be inside a call.
struct Hub {
    int command_fd = -1;
    int work_fd = -1;
    std::mutex command_mutex; // one request at a time on each channel
    std::mutex work_mutex;
    // The give-back ring the controller shared at the open, or none; and
    // whether the hub was closed (both under command_mutex once the hub is
    // in the table).
    usb_vhci_ring::Control* ring = nullptr;
    bool closed = false;
    usb_vhci_ring::Control* work_ring = nullptr; // answers to fetches, or none
    std::atomic<bool> closing {false};           // usb_vhci_close was called
    // Work channel state (under work_mutex).
    WorkAnswers work_reader;
    int fetches_pending = 0; // fetch requests on their way
    bool tail_pending = false;  // descriptors and data of the last URB wait unread
    uint64_t tail_handle = 0;
    size_t tail_packets = 0;
    size_t tail_data = 0;
    // URBs fetched and not yet given back (under fetched_mutex, held only
    // for a look-up or an insertion, so fetching and giving back on two
    // threads never wait for each other's socket).
    std::mutex fetched_mutex;
    std::unordered_map<uint64_t, FetchedUrb> fetched;
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;
    Hub() = default;
    ~Hub()
    {
        for (auto* mapped : {ring, work_ring})
            if (mapped)
                munmap(mapped, usb_vhci_ring::mapping_bytes);
        if (command_fd >= 0)
            close(command_fd);
        if (work_fd >= 0)
            close(work_fd);
    }
};

std::mutex table_mutex;
std::map<int, std::shared_ptr<Hub>> hubs; // by the command socket's descriptor

std::shared_ptr<Hub> find_hub(int fd)
{
    std::lock_guard lock(table_mutex);
    auto it = hubs.find(fd);
    if (it == hubs.end()) {
        errno = EBADF;
        return nullptr;
    }
    return it->second;
}

Header header_of(uint32_t length, Op op) { return Header{length, op}; }

bool send_all(int fd, iovec* iov, int count)
{
    return tovhost::write_iov_full(fd, iov, count);
}

// Reads a reply of exactly the expected fixed size and operation.
bool read_reply(int fd, void* reply, size_t size, Op op)
{
    if (tovhost::read_full(fd, reply, size) != tovhost::IoResult::ok)
        return false;
    Header header;
    memcpy(&header, reply, sizeof(header));
    return header.op == op && header.length >= size;
}

// A request answered by a plain Reply; the caller holds the channel's lock.
int simple_call(int fd, const void* request, size_t size, Op op)
{
    iovec iov {const_cast<void*>(request), size};
    Reply reply {};
    if (!send_all(fd, &iov, 1) || !read_reply(fd, &reply, sizeof(reply), op)) {
        errno = EIO;
        return -1;
    }
    if (reply.error != 0) {
        errno = reply.error;
        return -1;
    }
    return 0;
}

int port_call(int fd, PortCommand command, uint8_t port, uint8_t value)
{
    auto hub = find_hub(fd);
    if (!hub)
        return -1;
    PortRequest request {header_of(sizeof(PortRequest), op_port), command, port, value};
    std::lock_guard lock(hub->command_mutex);
    if (hub->closed) {
        errno = EBADF;
        return -1;
    }
    return simple_call(hub->command_fd, &request, sizeof(request), op_port);
}

void close_quietly(int fd)
{
    if (fd >= 0)
        close(fd);
}

// Maps the give-back ring the controller sent with its reply to op_open;
// nullptr (give-backs then go by the socket) when it is not one.
usb_vhci_ring::Control* map_ring(int fd)
{
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<uint64_t>(status.st_size) != usb_vhci_ring::mapping_bytes)
        return nullptr;
    void* place = mmap(nullptr, usb_vhci_ring::mapping_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (place == MAP_FAILED)
        return nullptr;
    auto* ring = static_cast<usb_vhci_ring::Control*>(place);
    if (ring->magic != usb_vhci_ring::magic || ring->data_bytes != usb_vhci_ring::data_bytes) {
        munmap(place, usb_vhci_ring::mapping_bytes);
        return nullptr;
    }
    return ring;
}

// Reads the reply to op_open and the ring descriptors that may come with its
// first bytes (give-back ring, work ring); -1 for those that did not come.
bool read_open_reply(int fd, OpenReply& reply, int (&ring_fds)[2])
{
    ring_fds[0] = ring_fds[1] = -1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ring_fds))];
    iovec iov {&reply, sizeof(reply)};
    msghdr message {};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t got;
    do
        got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int)))
            memcpy(ring_fds, CMSG_DATA(c), std::min(sizeof(ring_fds), c->cmsg_len - CMSG_LEN(0)));
    size_t have = static_cast<size_t>(got);
    if (have < sizeof(reply) &&
        tovhost::read_full(fd, reinterpret_cast<char*>(&reply) + have, sizeof(reply) - have) != tovhost::IoResult::ok)
        return false;
    Header header;
    memcpy(&header, &reply, sizeof(header));
    return header.op == op_open && header.length >= sizeof(reply);
}

// Opens the command connection and the hub; -1 with errno set on failure.
// rings: the give-back ring and the work ring, nullptr for one not shared.
int open_hub(uint8_t port_count, OpenReply& reply, usb_vhci_ring::Control* (&rings)[2])
{
    rings[0] = rings[1] = nullptr;
    int fd = tovhost::connect_unix(USB_VHCI_DEVICE_NODE);
    if (fd < 0)
        return -1;
    OpenRequest request {header_of(sizeof(OpenRequest), op_open), port_count};
    iovec iov {&request, sizeof(request)};
    int ring_fds[2] = {-1, -1};
    bool replied = send_all(fd, &iov, 1) && read_open_reply(fd, reply, ring_fds);
    for (int i = 0; i < 2; ++i)
        if (ring_fds[i] >= 0) {
            if (replied && reply.error == 0)
                rings[i] = map_ring(ring_fds[i]);
            close(ring_fds[i]);
        }
    if (!replied) {
        close(fd);
        errno = EIO;
        return -1;
    }
    if (reply.error != 0) {
        close(fd);
        errno = reply.error;
        return -1;
    }
    return fd;
}

int attach_work_channel(uint64_t token, bool work_ring)
{
    int fd = tovhost::connect_unix(USB_VHCI_DEVICE_NODE);
    if (fd < 0)
        return -1;
    AttachRequest request {header_of(sizeof(AttachRequest), op_attach), token, work_ring ? attach_work_ring : 0};
    if (simple_call(fd, &request, sizeof(request), op_attach) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

void fill_urb(usb_vhci_urb& urb, const UrbFields& fields)
{
    urb = usb_vhci_urb {};
    urb.handle = fields.handle;
    urb.buffer_length = fields.buffer_length;
    urb.packet_count = fields.packet_count;
    urb.interval = fields.interval;
    urb.flags = fields.flags;
    urb.wValue = fields.wValue;
    urb.wIndex = fields.wIndex;
    urb.wLength = fields.wLength;
    urb.bmRequestType = fields.bmRequestType;
    urb.bRequest = fields.bRequest;
    urb.devadr = fields.devadr;
    urb.epadr = fields.epadr;
    urb.type = fields.type;
    urb.status = USB_VHCI_STATUS_PENDING;
}

struct StatusEntry {
    int32_t status;
    int error;     // as the status of a non-isochronous URB or of a packet
    int iso_error; // as the status of an isochronous URB
};

constexpr StatusEntry status_table[] = {
    {USB_VHCI_STATUS_SUCCESS, 0, 0},
    {USB_VHCI_STATUS_PENDING, -EINPROGRESS, -EINPROGRESS},
    {USB_VHCI_STATUS_SHORT_PACKET, -EREMOTEIO, -EREMOTEIO},
    {USB_VHCI_STATUS_CANCELED, -ECONNRESET, -ECONNRESET},
    {USB_VHCI_STATUS_TIMEDOUT, -ETIMEDOUT, -ETIMEDOUT},
    {USB_VHCI_STATUS_DEVICE_DISABLED, -ESHUTDOWN, -ESHUTDOWN},
    {USB_VHCI_STATUS_DEVICE_DISCONNECTED, -ENODEV, -ENODEV},
    {USB_VHCI_STATUS_BIT_STUFF, -EPROTO, -EPROTO},
    {USB_VHCI_STATUS_CRC, -EILSEQ, -EILSEQ},
    {USB_VHCI_STATUS_NO_RESPONSE, -ETIME, -ETIME},
    {USB_VHCI_STATUS_BABBLE, -EOVERFLOW, -EOVERFLOW},
    {USB_VHCI_STATUS_BUFFER_OVERRUN, -ECOMM, -ECOMM},
    {USB_VHCI_STATUS_BUFFER_UNDERRUN, -ENOSR, -ENOSR},
    {USB_VHCI_STATUS_STALL, -EPIPE, -EPIPE},
    {USB_VHCI_STATUS_ISO_INVALID, -EPROTO, -EINVAL},
    {USB_VHCI_STATUS_ISO_PARTIAL, -EPROTO, -EXDEV},
};

} // namespace

extern "C" {

int usb_vhci_status_to_errno(int32_t status, int iso)
{
    for (const auto& entry : status_table)
        if (entry.status == status)
            return iso ? entry.iso_error : entry.error;
    return -EPROTO;
}

int32_t usb_vhci_errno_to_status(int error)
{
    if (error == -EINVAL)
        return USB_VHCI_STATUS_ISO_INVALID;
    if (error == -EXDEV)
        return USB_VHCI_STATUS_ISO_PARTIAL;
    for (const auto& entry : status_table)
        if (entry.error == error)
            return entry.status;
    return USB_VHCI_STATUS_BIT_STUFF;
}

int usb_vhci_open(uint8_t port_count, int32_t* id, int32_t* usb_busnum, char** bus_id)
{
    OpenReply reply {};
    usb_vhci_ring::Control* rings[2] = {nullptr, nullptr};
    int command_fd = open_hub(port_count, reply, rings);
    if (command_fd < 0)
        return -1;
    int work_fd = attach_work_channel(reply.token, rings[1] != nullptr);
    char* text = bus_id ? strndup(reply.bus_id, bus_id_size) : nullptr;
    if (work_fd < 0 || (bus_id && !text)) {
        int saved = work_fd < 0 ? errno : ENOMEM;
        for (auto* mapped : rings)
            if (mapped)
                munmap(mapped, usb_vhci_ring::mapping_bytes);
        close_quietly(work_fd);
        close(command_fd); // the controller closes the hub with its command connection
        free(text);
        errno = saved;
        return -1;
    }
    auto hub = std::make_shared<Hub>();
    hub->command_fd = command_fd;
    hub->work_fd = work_fd;
    hub->ring = rings[0];
    hub->work_ring = rings[1];
    hub->work_reader.ring = rings[1];
    hub->work_reader.closing = &hub->closing;
    {
        std::lock_guard lock(table_mutex);
        hubs[command_fd] = hub;
    }
    if (id)
        *id = reply.id;
    if (usb_busnum)
        *usb_busnum = reply.busnum;
    if (bus_id)
        *bus_id = text;
    return command_fd;
}

int usb_vhci_close(int fd)
{
    std::shared_ptr<Hub> hub;
    {
        std::lock_guard lock(table_mutex);
        auto it = hubs.find(fd);
        if (it == hubs.end()) {
            errno = EBADF;
            return -1;
        }
        hub = std::move(it->second);
        hubs.erase(it);
    }
    {
        std::lock_guard lock(hub->command_mutex);
        hub->closed = true; // a give-back already past the table look-up finds it closed
        Header request = header_of(sizeof(Header), op_close);
        (void)simple_call(hub->command_fd, &request, sizeof(request), op_close);
        shutdown(hub->command_fd, SHUT_RDWR);
    }
    // Ends a fetch that another thread may be waiting in.
    hub->closing = true;
    if (hub->work_ring) {
        hub->work_ring->seq.fetch_add(1); // so a fetch about to sleep does not
        usb_vhci_ring::wake(hub->work_ring, usb_vhci_ring::wake_reader);
    }
    shutdown(hub->work_fd, SHUT_RDWR);
    return 0;
}

namespace {

// While work flows, this many fetches are asked for ahead, so the answers
// wait in the socket when the caller comes back; when none came, one.
constexpr int FETCH_WINDOW = 16;

bool request_work(Hub& hub, int up_to, uint32_t wait_ms = USB_VHCI_FETCH_WAIT_MS)
{
    FetchWorkRequest requests[FETCH_WINDOW];
    int n = std::max(0, std::min(up_to, FETCH_WINDOW) - hub.fetches_pending);
    if (n == 0)
        return true;
    for (int i = 0; i < n; ++i)
        requests[i] = FetchWorkRequest {header_of(sizeof(FetchWorkRequest), op_fetch_work), wait_ms};
    iovec iov {requests, sizeof(FetchWorkRequest) * static_cast<size_t>(n)};
    if (!send_all(hub.work_fd, &iov, 1))
        return false;
    hub.fetches_pending += n;
    return true;
}

bool valid_work_reply(const WorkReply& reply)
{
    return reply.tail_packets >= 0 && reply.tail_data >= 0 &&
           reply.header.length == sizeof(reply) + sizeof(usb_vhci_iso_packet) * static_cast<uint64_t>(reply.tail_packets) +
                                      static_cast<uint64_t>(reply.tail_data);
}

// The answer to this call's fetch (the caller holds work_mutex). Fetches
// asked for ahead were timed by the controller from when they were sent:
// after an idle spell their "no work" answers are stale. Only the answer of
// the last fetch on its way tells that no work waits; the earlier ones are
// read past, and when this call's wait is not over, one more fetch asks for
// the rest of it. So the call never reports no work while work waits, and
// never waits longer than USB_VHCI_FETCH_WAIT_MS. False when the channel failed.
bool await_work(Hub& hub, WorkReply& reply)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(USB_VHCI_FETCH_WAIT_MS);
    uint32_t wait_ms = USB_VHCI_FETCH_WAIT_MS;
    for (;;) {
        if (!request_work(hub, 1, wait_ms) || !hub.work_reader.read(hub.work_fd, &reply, sizeof(reply)) ||
            reply.header.op != op_fetch_work || !valid_work_reply(reply))
            return false;
        --hub.fetches_pending;
        if (reply.error != ETIMEDOUT)
            return true;
        if (hub.fetches_pending > 0)
            continue; // a stale answer: the next one is newer
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return true;
        wait_ms = static_cast<uint32_t>(left.count());
    }
}

// Reads count items of size into place when they fit in room, else skips them.
bool read_tail(Hub& hub, void* place, size_t room, size_t count, size_t size, bool& fitted)
{
    size_t bytes = count * size;
    if (place && count <= room)
        return hub.work_reader.read(hub.work_fd, place, bytes);
    fitted = fitted && bytes == 0;
    return hub.work_reader.skip(hub.work_fd, bytes);
}

// A give-back of a URB that this library fetched, that is well formed and
// whose data and descriptors fit the URB as fetched, is one the controller
// accepts: the URB cannot have left its table since (only this give-back or
// a cancel removes it, and a cancelled URB's give-back succeeds too), and
// the hub stays open until this library closes it. Such a give-back is
// judged here, and the URB leaves this library's table; every other one
// (unknown handles, a second give-back, data that does not fit, a URB the
// controller completed as cancelled before it was fetched) waits for the
// controller's verdict.
bool judged_here(Hub& hub, const GivebackRequest& request, size_t packets_sent)
{
    if (request.packet_count < 0 || static_cast<size_t>(request.packet_count) != packets_sent)
        return false; // malformed: the controller answers EINVAL
    std::lock_guard lock(hub.fetched_mutex);
    auto it = hub.fetched.find(request.handle);
    if (it == hub.fetched.end())
        return false;
    const FetchedUrb& urb = it->second;
    bool fits = request.data_length <= std::max(urb.buffer_length, 0) &&
                (urb.type != USB_VHCI_URB_TYPE_ISO || request.packet_count == urb.packet_count);
    if (!fits)
        return false;
    hub.fetched.erase(it);
    return true;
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

// A give-back judged here: into the ring, or sent on the channel without
// waiting when there is no ring or no room in it. Either way the controller
// comes to the same verdict, in order with every later call on the channel.
bool post_giveback(Hub& hub, GivebackRequest& request, iovec* iov)
{
    request.header.op = op_giveback_posted;
    std::lock_guard lock(hub.command_mutex);
    if (hub.closed) {
        errno = EBADF;
        return false;
    }
    usb_vhci_ring::Part parts[3] = {{iov[0].iov_base, iov[0].iov_len},
                                    {iov[1].iov_base, iov[1].iov_len},
                                    {iov[2].iov_base, iov[2].iov_len}};
    if (hub.ring && usb_vhci_ring::put(hub.ring, parts, 3))
        return true;
    if (!send_all(hub.command_fd, iov, 3)) {
        errno = EIO;
        return false;
    }
    return true;
}

// A give-back only the controller can judge: sent, and its verdict awaited.
bool controller_giveback(Hub& hub, uint64_t handle, iovec* iov)
{
    Reply reply {};
    {
        std::lock_guard lock(hub.command_mutex);
        if (hub.closed) {
            errno = EBADF;
            return false;
        }
        if (!send_all(hub.command_fd, iov, 3) || !read_reply(hub.command_fd, &reply, sizeof(reply), op_giveback)) {
            errno = EIO;
            return false;
        }
    }
    if (reply.error != 0 && reply.error != ECANCELED) {
        errno = reply.error;
        return false;
    }
    // Accepted (ECANCELED: the URB was cancelled and completed already): the
    // controller has forgotten the handle, so must this library.
    std::lock_guard fetched_lock(hub.fetched_mutex);
    hub.fetched.erase(handle);
    return true;
}

} // namespace

int usb_vhci_fetch_work(int fd, usb_vhci_work* work)
{
    if (!work) {
        errno = EINVAL;
        return -1;
    }
    auto hub = find_hub(fd);
    if (!hub)
        return -1;
    WorkReply reply {};
    std::lock_guard lock(hub->work_mutex);
    bool ok = true;
    if (hub->tail_pending) // the caller did not want the last URB's data
        ok = hub->work_reader.skip(hub->work_fd, hub->tail_packets * sizeof(usb_vhci_iso_packet) + hub->tail_data);
    hub->tail_pending = false;
    if (!ok || !await_work(*hub, reply)) {
        errno = find_hub(fd) ? EIO : EBADF;
        return -1;
    }
    if (reply.error != 0) {
        errno = reply.error;
        return -1;
    }
    hub->tail_pending = reply.tail_packets > 0 || reply.tail_data > 0;
    hub->tail_handle = reply.urb.handle;
    hub->tail_packets = static_cast<size_t>(reply.tail_packets);
    hub->tail_data = static_cast<size_t>(reply.tail_data);
    // The next answers travel while the caller works; asked for in batches,
    // so the controller reads several requests at once.
    if (hub->fetches_pending <= FETCH_WINDOW / 2)
        request_work(*hub, FETCH_WINDOW);
    work->type = reply.kind;
    if (reply.kind == USB_VHCI_WORK_TYPE_PROCESS_URB) {
        {
            uint64_t handle = reply.urb.handle; // a packed field: copied, never bound to a reference
            std::lock_guard fetched_lock(hub->fetched_mutex);
            hub->fetched[handle] = FetchedUrb {reply.urb.buffer_length, reply.urb.packet_count, reply.urb.type};
        }
        fill_urb(work->work.urb, reply.urb);
        return reply.has_data ? 1 : 0;
    }
    if (reply.kind == USB_VHCI_WORK_TYPE_CANCEL_URB)
        work->work.handle = reply.urb.handle;
    else
        work->work.port_stat = usb_vhci_port_stat {reply.port_status, reply.port_change, reply.port, reply.port_flags};
    return 0;
}

int usb_vhci_fetch_data(int fd, const usb_vhci_urb* urb)
{
    if (!urb) {
        errno = EINVAL;
        return -1;
    }
    auto hub = find_hub(fd);
    if (!hub)
        return -1;
    std::lock_guard lock(hub->work_mutex);
    if (!hub->tail_pending || hub->tail_handle != urb->handle) {
        errno = ENOENT; // no data waits for this URB
        return -1;
    }
    hub->tail_pending = false;
    bool fitted = true;
    size_t packet_room = urb->packet_count > 0 ? static_cast<size_t>(urb->packet_count) : 0;
    size_t data_room = urb->buffer_length > 0 ? static_cast<size_t>(urb->buffer_length) : 0;
    if (!read_tail(*hub, urb->iso_packets, packet_room, hub->tail_packets, sizeof(usb_vhci_iso_packet),
                   fitted) ||
        !read_tail(*hub, urb->buffer, data_room, hub->tail_data, 1, fitted)) {
        errno = find_hub(fd) ? EIO : EBADF;
        return -1;
    }
    if (!fitted) {
        errno = EINVAL; // the record has no room for what the URB carries
        return -1;
    }
    return 0;
}

int usb_vhci_giveback(int fd, const usb_vhci_urb* urb)
{
    size_t packets = 0, data = 0;
    if (!giveback_sizes(urb, packets, data))
        return -1;
    auto hub = find_hub(fd);
    if (!hub)
        return -1;
    std::vector<IsoResult> results(packets);
    for (size_t i = 0; i < packets; ++i)
        results[i] = IsoResult {urb->iso_packets[i].packet_actual,
                                usb_vhci_status_to_errno(urb->iso_packets[i].status, 0)};
    size_t length = sizeof(GivebackRequest) + packets * sizeof(IsoResult) + data;
    GivebackRequest request {header_of(static_cast<uint32_t>(length), op_giveback),
                             urb->handle,
                             usb_vhci_status_to_errno(urb->status, urb->type == USB_VHCI_URB_TYPE_ISO),
                             urb->buffer_actual,
                             urb->packet_count,
                             urb->error_count,
                             static_cast<int32_t>(data)};
    iovec iov[3] = {{&request, sizeof(request)}, {results.data(), packets * sizeof(IsoResult)}, {urb->buffer, data}};
    bool ok = judged_here(*hub, request, packets) ? post_giveback(*hub, request, iov)
                                                  : controller_giveback(*hub, request.handle, iov);
    if (!ok && errno == EIO && !find_hub(fd))
        errno = EBADF;
    return ok ? 0 : -1;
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
