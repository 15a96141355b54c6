#include "vhci_controller.h"

#include "common/io.h"
#include "usb_vhci_proto.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <new>
#include <cstring>
#include <poll.h>
#include <random>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace tovsim {

using namespace usb_vhci_proto;

namespace {

constexpr uint16_t SPEED_BITS = USB_VHCI_PORT_STAT_LOW_SPEED | USB_VHCI_PORT_STAT_HIGH_SPEED;

template <typename T> bool parse(const std::string& message, T& out)
{
    if (message.size() < sizeof(T))
        return false;
    memcpy(&out, message.data(), sizeof(T));
    return true;
}

template <typename T> std::string bytes_of(const T& value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

template <typename T> void set_header(T& message, Op op, size_t length)
{
    message.header = Header {static_cast<uint32_t>(length), op};
}

std::string simple_reply(Op op, int error)
{
    Reply reply {};
    set_header(reply, op, sizeof(reply));
    reply.error = error;
    return bytes_of(reply);
}

// One whole message (header included), or false at the end of the connection
// or on a message that breaks the framing.
bool read_message(int fd, std::string& message)
{
    Header header;
    if (tovhost::read_full(fd, &header, sizeof(header)) != tovhost::IoResult::ok)
        return false;
    if (header.length < sizeof(header) || header.length > max_message)
        return false;
    message.assign(reinterpret_cast<const char*>(&header), sizeof(header));
    message.resize(header.length);
    return tovhost::read_full(fd, message.data() + sizeof(header), header.length - sizeof(header)) ==
           tovhost::IoResult::ok;
}

// What a port command does to the port's status and change bits.
void apply_port_command(const PortRequest& request, uint16_t& status, uint16_t& change)
{
    switch (request.command) {
    case port_connect:
        status = USB_VHCI_PORT_STAT_POWER | USB_VHCI_PORT_STAT_CONNECTION |
                 (request.value == USB_VHCI_DATA_RATE_LOW    ? USB_VHCI_PORT_STAT_LOW_SPEED
                  : request.value == USB_VHCI_DATA_RATE_HIGH ? USB_VHCI_PORT_STAT_HIGH_SPEED
                                                             : 0);
        change |= USB_VHCI_PORT_STAT_C_CONNECTION;
        break;
    case port_disconnect:
        status &= static_cast<uint16_t>(~(USB_VHCI_PORT_STAT_CONNECTION | USB_VHCI_PORT_STAT_ENABLE |
                                          USB_VHCI_PORT_STAT_SUSPEND | USB_VHCI_PORT_STAT_RESET | SPEED_BITS));
        change |= USB_VHCI_PORT_STAT_C_CONNECTION;
        break;
    case port_disable:
        status &= static_cast<uint16_t>(~USB_VHCI_PORT_STAT_ENABLE);
        change |= USB_VHCI_PORT_STAT_C_ENABLE;
        break;
    case port_resumed:
        status &= static_cast<uint16_t>(~USB_VHCI_PORT_STAT_SUSPEND);
        change |= USB_VHCI_PORT_STAT_C_SUSPEND;
        break;
    case port_overcurrent:
        status = request.value ? (status | USB_VHCI_PORT_STAT_OVERCURRENT)
                               : (status & static_cast<uint16_t>(~USB_VHCI_PORT_STAT_OVERCURRENT));
        change |= USB_VHCI_PORT_STAT_C_OVERCURRENT;
        break;
    case port_reset_done:
        status &= static_cast<uint16_t>(~USB_VHCI_PORT_STAT_RESET);
        if (request.value)
            status |= USB_VHCI_PORT_STAT_ENABLE;
        change |= USB_VHCI_PORT_STAT_C_RESET;
        break;
    }
}

uint64_t random_token()
{
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

bool is_in(const VhciUrb& urb) { return (urb.epadr & 0x80) != 0; }

// Appends what travels behind a URB's work: its descriptors (pending), then OUT data.
void append_urb_tail(std::string& out, const VhciUrb& urb)
{
    if (urb.type == USB_VHCI_URB_TYPE_ISO)
        for (const auto& packet : urb.iso)
            out += bytes_of(usb_vhci_iso_packet {packet.offset, packet.length, 0, USB_VHCI_STATUS_PENDING});
    if (!is_in(urb))
        out += urb.out_data;
}

// Work replies carry URB data: room for the replies of the fetches the
// library asks for ahead, so the serving thread seldom waits in a write.
// Best effort: the kernel caps it.
constexpr int SEND_BUFFER_BYTES = 4 << 20;

// The largest tail a thread queueing work writes itself, holding the lock:
// the library asks for at most 16 fetches ahead, so what waits unread stays
// well inside the work ring, or the widened send buffer, and the write never
// waits.
constexpr size_t DIRECT_REPLY_MAX = 128 * 1024;

// Sends a reply with two descriptors riding on its first byte (none: fds[0] < 0).
bool send_with_fds(int socket, const std::string& reply, const int (&fds)[2])
{
    if (fds[0] < 0)
        return tovhost::write_full(socket, reply.data(), reply.size());
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(fds))] = {};
    iovec iov {const_cast<char*>(reply.data()), 1};
    msghdr message {};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(fds));
    memcpy(CMSG_DATA(c), fds, sizeof(fds));
    ssize_t sent;
    do
        sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == 1 && tovhost::write_full(socket, reply.data() + 1, reply.size() - 1);
}

// A ring in a memory file of its own, to be shared with the library; nullptr
// when it cannot be made.
usb_vhci_ring::Control* make_ring_file(int& fd)
{
    fd = memfd_create("usb-vhci-ring", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    void* place = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(usb_vhci_ring::mapping_bytes)) == 0)
        place = mmap(nullptr, usb_vhci_ring::mapping_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (place == MAP_FAILED) {
        close(fd);
        fd = -1;
        return nullptr;
    }
    auto* ring = new (place) usb_vhci_ring::Control {};
    ring->magic = usb_vhci_ring::magic;
    ring->data_bytes = usb_vhci_ring::data_bytes;
    return ring;
}

// Room kept free in the work ring behind every answer, so the entries that
// announce answers sent on the connection always fit (at most one per fetch
// asked for ahead).
constexpr uint64_t WORK_RING_SPARE = 1024;

timespec monotonic_after(int ms)
{
    timespec at {};
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += ms / 1000;
    at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

bool passed(const timespec& at)
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > at.tv_sec || (now.tv_sec == at.tv_sec && now.tv_nsec >= at.tv_nsec);
}

void widen_send_buffer(int fd)
{
    int size = SEND_BUFFER_BYTES;
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

} // namespace

// Reads whole messages from a connection through a buffer: the library asks
// for several fetches in one write, and they are taken in one read.
class MessageReader {
public:
    explicit MessageReader(int fd) : fd_(fd) {}

    // The next whole message, or false at the end of the connection or on a
    // message that breaks the framing.
    bool next(std::string& message)
    {
        while (!has_whole_message()) {
            if (buffered_.size() - start_ >= sizeof(Header) && framing_broken())
                return false;
            if (!fill())
                return false;
        }
        Header header;
        memcpy(&header, buffered_.data() + start_, sizeof(header));
        message.assign(buffered_, start_, header.length);
        start_ += header.length;
        return true;
    }

    bool has_whole_message() const
    {
        if (buffered_.size() - start_ < sizeof(Header))
            return false;
        Header header;
        memcpy(&header, buffered_.data() + start_, sizeof(header));
        return header.length >= sizeof(header) && buffered_.size() - start_ >= header.length;
    }

private:
    bool framing_broken() const
    {
        Header header;
        memcpy(&header, buffered_.data() + start_, sizeof(header));
        return header.length < sizeof(header) || header.length > max_message;
    }

    bool fill()
    {
        buffered_.erase(0, start_);
        start_ = 0;
        size_t had = buffered_.size();
        buffered_.resize(had + 4096);
        ssize_t got;
        do
            got = read(fd_, buffered_.data() + had, 4096);
        while (got < 0 && errno == EINTR);
        buffered_.resize(had + static_cast<size_t>(got > 0 ? got : 0));
        return got > 0;
    }

    int fd_;
    std::string buffered_;
    size_t start_ = 0;
};

VhciController::VhciController(std::string path) : path_(std::move(path))
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(address.sun_path) || pipe2(stop_pipe_, O_CLOEXEC) != 0)
        return;
    strcpy(address.sun_path, path_.c_str());
    unlink(path_.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return;
    }
    listen_fd_ = fd;
    acceptor_ = std::thread([this] { accept_loop(); });
}

VhciController::~VhciController()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& connection : connections_)
            if (connection.fd >= 0)
                shutdown(connection.fd, SHUT_RDWR);
    }
    changed_.notify_all();
    work_ready_.notify_all();
    if (stop_pipe_[1] >= 0)
        (void)!write(stop_pipe_[1], "x", 1);
    if (acceptor_.joinable())
        acceptor_.join();
    // No new connection comes now; those still served end on their shut-down socket.
    for (auto& connection : connections_)
        if (connection.thread.joinable())
            connection.thread.join();
    for (auto& hub : hubs_)
        stop_drainer(*hub); // already stopped when its command connection ended
    for (auto& connection : connections_)
        if (connection.fd >= 0)
            close(connection.fd);
    for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0)
            close(fd);
    if (listen_fd_ >= 0)
        unlink(path_.c_str());
}

void VhciController::accept_loop()
{
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        widen_send_buffer(fd);
        std::lock_guard lock(mutex_);
        if (stopping_) {
            close(fd);
            return;
        }
        connections_.push_back(Connection {fd, {}});
        Connection& connection = connections_.back();
        connection.thread = std::thread([this, fd, &connection] {
            serve(fd);
            std::lock_guard inner(mutex_);
            close(connection.fd);
            connection.fd = -1;
        });
    }
}

// The first message of a connection makes it a hub's command or work channel.
void VhciController::serve(int fd)
{
    std::string message;
    int hub = -1;
    bool work_channel = false;
    while (read_message(fd, message)) {
        Header header;
        memcpy(&header, message.data(), sizeof(header));
        bool ok = true;
        if (hub < 0 && header.op == op_open) {
            std::string reply = open_hub(message, hub);
            int rings[2] = {-1, -1};
            std::unique_lock lock(mutex_);
            if (hub >= 0)
                rings[0] = hubs_[static_cast<size_t>(hub)]->ring_fd, rings[1] = hubs_[static_cast<size_t>(hub)]->work_ring_fd;
            lock.unlock();
            ok = send_with_fds(fd, reply, rings);
        } else if (hub < 0 && header.op == op_attach) {
            hub = attach(message);
            work_channel = hub >= 0;
            ok = tovhost::write_full(fd, simple_reply(op_attach, hub >= 0 ? 0 : EINVAL).data(), sizeof(Reply));
            if (ok && work_channel) {
                serve_work(fd, hub);
                break;
            }
        } else if (hub < 0 || work_channel) {
            ok = false;
        } else {
            ok = serve_command(fd, message, hub);
        }
        if (!ok)
            break;
    }
    // The hub lives as long as its command connection, as a hub in the
    // kernel lives as long as the descriptor of the device node.
    if (hub >= 0 && !work_channel)
        close_hub(hub);
}

bool VhciController::serve_command(int fd, const std::string& message, int& hub)
{
    Header header;
    memcpy(&header, message.data(), sizeof(header));
    std::string reply;
    switch (header.op) {
    case op_close: {
        std::unique_lock lock(mutex_);
        bool open = hubs_[static_cast<size_t>(hub)]->info.open;
        lock.unlock();
        close_hub(hub);
        reply = simple_reply(op_close, open ? 0 : EBADF);
        break;
    }
    case op_giveback:
        reply = simple_reply(op_giveback, giveback(hub, message));
        break;
    case op_giveback_posted:
        (void)giveback(hub, message); // judged alike; the library answered its caller
        return true;
    case op_port:
        reply = simple_reply(op_port, port_command(hub, message));
        break;
    default:
        return false;
    }
    return tovhost::write_full(fd, reply.data(), reply.size());
}

std::string VhciController::open_hub(const std::string& message, int& hub)
{
    OpenRequest request;
    OpenReply reply {};
    set_header(reply, op_open, sizeof(reply));
    std::lock_guard lock(mutex_);
    if (!parse(message, request) || request.port_count < 1 || request.port_count > USB_VHCI_MAX_PORTS)
        reply.error = EINVAL;
    else if (refuse_error_ != 0)
        reply.error = refuse_error_;
    if (reply.error != 0)
        return bytes_of(reply);
    auto created = std::make_unique<Hub>();
    created->info = VhciHubInfo {next_id_++, next_busnum_++, static_cast<uint8_t>(request.port_count), {}, true};
    created->info.bus_id = "usb_vhci_hcd." + std::to_string(created->info.id);
    created->token = random_token();
    created->status.assign(request.port_count + 1u, 0);
    created->change.assign(request.port_count + 1u, 0);
    if (!make_rings(*created)) {
        reply.error = ENOMEM;
        return bytes_of(reply);
    }
    reply.id = created->info.id;
    reply.busnum = created->info.busnum;
    reply.token = created->token;
    snprintf(reply.bus_id, sizeof(reply.bus_id), "%s", created->info.bus_id.c_str());
    hub = static_cast<int>(hubs_.size());
    Hub& opened = *created;
    hubs_.push_back(std::move(created));
    opened.drainer = std::thread([this, &opened] { drain_loop(opened); });
    changed_.notify_all();
    return bytes_of(reply);
}

int VhciController::attach(const std::string& message)
{
    AttachRequest request;
    if (!parse(message, request))
        return -1;
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < hubs_.size(); ++i)
        if (hubs_[i]->info.open && hubs_[i]->token == request.token) {
            hubs_[i]->work_ring_used = (request.flags & attach_work_ring) != 0;
            return static_cast<int>(i);
        }
    return -1;
}

void VhciController::close_hub(int index)
{
    std::unique_lock lock(mutex_);
    Hub& hub = *hubs_[static_cast<size_t>(index)];
    drain_locked(hub); // give-backs made before the close are judged with the hub open
    hub.info.open = false;
    hub.queue.clear();
    changed_.notify_all();
    work_ready_.notify_all();
    lock.unlock();
    stop_drainer(hub);
}

// ---- the give-back ring ----------------------------------------------------

VhciController::Hub::~Hub()
{
    for (auto* mapped : {ring, work_ring})
        if (mapped)
            munmap(mapped, usb_vhci_ring::mapping_bytes);
    for (int fd : {ring_fd, work_ring_fd})
        if (fd >= 0)
            close(fd);
}

bool VhciController::make_rings(Hub& hub)
{
    hub.ring = make_ring_file(hub.ring_fd);
    hub.work_ring = make_ring_file(hub.work_ring_fd);
    return hub.ring && hub.work_ring;
}

// Judges and records every give-back the library has put in the ring.
void VhciController::drain_locked(Hub& hub)
{
    if (!hub.ring)
        return;
    uint32_t seen = hub.ring->seq.load();
    bool sound = usb_vhci_ring::drain(hub.ring, [&](const char* message, size_t size) {
        Header header;
        memcpy(&header, message, sizeof(header));
        if (header.op == op_giveback_posted)
            (void)giveback_locked(hub, message, size);
    });
    if (!sound) // not the library's writing: read nothing more from it
        hub.ring->tail.store(hub.ring->head.load());
    hub.drained_seq = seen;
}

// Drains the ring for give-backs nobody waits for. While give-backs flow it
// looks every millisecond without asking the library to wake it, so a
// thread that waits for give-backs (and drains them itself) is not joined by
// a second wake-up for each one; after a quiet spell it sleeps until the
// library wakes it.
void VhciController::drain_loop(Hub& hub)
{
    constexpr int QUIET_LOOKS = 100; // looks without a give-back before it sleeps
    usb_vhci_ring::Control* ring = hub.ring;
    int quiet = QUIET_LOOKS;
    uint32_t last = ring->seq.load();
    for (;;) {
        uint32_t seen = ring->seq.load();
        if (hub.drainer_stop)
            return;
        if (seen != last) {
            quiet = 0;
            last = seen;
        }
        if (seen != hub.drained_seq && ring->waiters == 0) { // a waiter drains for itself
            std::lock_guard lock(mutex_);
            drain_locked(hub);
            continue;
        }
        if (quiet < QUIET_LOOKS) {
            ++quiet;
            ring->reader_waiting = 0;
            usb_vhci_ring::sleep_while(ring, seen, monotonic_after(1), usb_vhci_ring::wake_reader);
            continue;
        }
        ring->reader_waiting = 1;
        if (ring->seq.load() != seen)
            continue; // came while it said so
        usb_vhci_ring::sleep_while(ring, seen, monotonic_after(1000), usb_vhci_ring::wake_reader);
    }
}

void VhciController::stop_drainer(Hub& hub)
{
    if (!hub.drainer.joinable())
        return;
    hub.drainer_stop = true;
    hub.ring->closed = 1;
    hub.ring->seq.fetch_add(1);
    usb_vhci_ring::wake(hub.ring, usb_vhci_ring::wake_reader | usb_vhci_ring::wake_waiters);
    hub.drainer.join();
}

// Waits for pred, draining the ring itself whenever the library wakes it: a
// give-back reaches the thread that waits for it without another thread
// in between, as the driver completes a URB from the caller's context.
bool VhciController::wait_ring(Hub& hub, const std::function<bool()>& pred, int timeout_ms)
{
    usb_vhci_ring::Control* ring = hub.ring;
    timespec deadline = monotonic_after(timeout_ms);
    ring->waiters.fetch_add(1);
    bool met = false;
    for (;;) {
        uint32_t seen = ring->seq.load();
        {
            std::lock_guard lock(mutex_);
            drain_locked(hub);
            met = pred();
        }
        if (met || hub.drainer_stop || passed(deadline))
            break;
        usb_vhci_ring::sleep_while(ring, seen, deadline, usb_vhci_ring::wake_waiters);
    }
    ring->waiters.fetch_sub(1);
    // What the library put in while this thread still counted as waiting
    // woke no drainer: this thread takes it.
    if (ring->seq.load() != hub.drained_seq) {
        std::lock_guard lock(mutex_);
        drain_locked(hub);
    }
    return met;
}

// The work channel. Fetch requests are read as they come and wait in the
// hub's list; the oldest is answered first - by this thread, or, for work
// that needs no large tail, by the thread that queues the work, right away,
// as the driver completes a waiting fetch from the submitter's context
// without another thread's wake-up.
void VhciController::serve_work(int fd, int index)
{
    std::unique_lock lock(mutex_);
    Hub& hub = *hubs_[static_cast<size_t>(index)];
    hub.work_fd = fd;
    lock.unlock();
    std::string reply; // built in one buffer kept across fetches
    MessageReader requests(fd);
    bool ok = true;
    while (ok) {
        ok = read_fetches(requests, hub);
        lock.lock();
        while (ok && !hub.waiting.empty()) {
            // A copy: the fetch may be answered and dropped while this waits.
            auto deadline = hub.waiting.front().deadline;
            if (hub.waiting.front().valid)
                work_ready_.wait_until(lock, deadline, [&] {
                    return stopping_ || !hub.info.open || !hub.queue.empty() || hub.waiting.empty();
                });
            if (hub.waiting.empty())
                break; // answered by those that queued work
            WaitingFetch front = hub.waiting.front();
            int error = !front.valid ? EINVAL : (stopping_ || !hub.info.open) ? EBADF : 0;
            if (error == 0 && !take_work_locked(hub, reply)) {
                if (std::chrono::steady_clock::now() < front.deadline)
                    continue; // only URBs cancelled while queued were there
                error = ETIMEDOUT;
                ++hub.timeouts;
            }
            if (error != 0)
                error_reply(reply, error);
            hub.waiting.pop_front();
            ++hub.fetches;
            hub.writing = true; // a large tail is written without the lock
            bool on_channel = ring_answer_locked(hub, reply);
            lock.unlock();
            if (on_channel)
                ok = tovhost::write_full(fd, reply.data(), reply.size());
            lock.lock();
            hub.writing = false;
        }
        lock.unlock();
    }
    lock.lock();
    hub.work_fd = -1;
    hub.waiting.clear();
    if (hub.work_ring_used) { // a fetch asleep on the ring learns that no answer comes
        hub.work_ring->closed = 1;
        hub.work_ring->seq.fetch_add(1);
        usb_vhci_ring::wake(hub.work_ring, usb_vhci_ring::wake_reader);
    }
}

// Reads a fetch request, then every other one that came with it, into the
// hub's list of waiting fetches; false at the end of the channel or on
// anything but a fetch request.
bool VhciController::read_fetches(MessageReader& requests, Hub& hub)
{
    std::string message;
    do {
        Header header {};
        if (!requests.next(message))
            return false;
        memcpy(&header, message.data(), sizeof(header));
        if (header.op != op_fetch_work)
            return false;
        FetchWorkRequest request {};
        bool valid = parse(message, request);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(valid ? request.wait_ms : 0);
        std::lock_guard lock(mutex_);
        hub.waiting.push_back(WaitingFetch {deadline, valid});
    } while (requests.has_whole_message());
    return true;
}

// Hands an answer to the library through the work ring when it reads its
// answers there; true when the caller must still write it on the work
// connection (the library does not use the ring, or the ring has no room for
// it: an entry then announces it, so the answers keep their order).
bool VhciController::ring_answer_locked(Hub& hub, const std::string& reply)
{
    if (!hub.work_ring_used)
        return true;
    usb_vhci_ring::Part answer {reply.data(), reply.size()};
    if (usb_vhci_ring::write_entry(hub.work_ring, &answer, 1, WORK_RING_SPARE)) {
        if (hub.defer_wake)
            hub.wake_due = true;
        else
            usb_vhci_ring::notify(hub.work_ring);
        return false;
    }
    Header announce {sizeof(Header), usb_vhci_ring::op_work_on_channel};
    usb_vhci_ring::Part part {&announce, sizeof(announce)};
    (void)usb_vhci_ring::put(hub.work_ring, &part, 1); // the spare room holds it
    return true;
}

void VhciController::error_reply(std::string& out, int error)
{
    WorkReply reply {};
    set_header(reply, op_fetch_work, sizeof(reply));
    reply.error = error;
    out = bytes_of(reply);
}

// The reply (with its tail) for the next work in the queue; false when the
// queue holds none. The caller holds mutex_.
bool VhciController::take_work_locked(Hub& hub, std::string& out)
{
    WorkReply reply {};
    out.assign(sizeof(reply), '\0'); // the reply's place; its tail follows
    for (;;) {
        if (hub.queue.empty())
            return false;
        Work work = hub.queue.front();
        hub.queue.pop_front();
        reply.kind = work.kind;
        if (work.kind != USB_VHCI_WORK_TYPE_PROCESS_URB && work.kind != USB_VHCI_WORK_TYPE_CANCEL_URB &&
            work.kind != USB_VHCI_WORK_TYPE_PORT_STAT)
            break; // the library passes kinds it does not know on as they are
        if (work.kind == USB_VHCI_WORK_TYPE_PORT_STAT) {
            reply.port = work.port_stat.index;
            reply.port_flags = work.port_stat.flags;
            reply.port_status = work.port_stat.status;
            reply.port_change = work.port_stat.change;
            break;
        }
        auto it = hub.urbs.find(work.handle);
        if (it == hub.urbs.end())
            continue; // completed as cancelled while it was queued
        reply.urb.handle = work.handle;
        if (work.kind == USB_VHCI_WORK_TYPE_CANCEL_URB)
            break;
        const VhciUrb& urb = it->second.urb;
        it->second.state = UrbState::fetched;
        append_urb_tail(out, urb);
        size_t tail = out.size() - sizeof(reply);
        reply.tail_packets = static_cast<int32_t>(urb.iso.size());
        reply.tail_data = static_cast<int32_t>(tail - urb.iso.size() * sizeof(usb_vhci_iso_packet));
        reply.urb = UrbFields {urb.handle,         urb.buffer_length, static_cast<int32_t>(urb.iso.size()),
                               urb.interval,       urb.flags,         urb.wValue,
                               urb.wIndex,         urb.wLength,       urb.bmRequestType,
                               urb.bRequest,       urb.devadr,        urb.epadr,
                               urb.type};
        reply.has_data = (!is_in(urb) && urb.buffer_length > 0) ||
                         (urb.type == USB_VHCI_URB_TYPE_ISO && !urb.iso.empty());
        break;
    }
    set_header(reply, op_fetch_work, out.size());
    memcpy(out.data(), &reply, sizeof(reply));
    return true;
}

// Bytes that the next work would carry behind its reply.
size_t VhciController::next_tail_size(const Hub& hub) const
{
    const Work& work = hub.queue.front();
    if (work.kind != USB_VHCI_WORK_TYPE_PROCESS_URB)
        return 0;
    auto it = hub.urbs.find(work.handle);
    if (it == hub.urbs.end())
        return 0;
    const VhciUrb& urb = it->second.urb;
    return urb.iso.size() * sizeof(usb_vhci_iso_packet) + (is_in(urb) ? 0 : urb.out_data.size());
}

// Called with mutex_ held after work was queued: answers waiting fetches at
// once while the work channel is free; wakes the channel's thread for what is
// left (large tails, or no fetch waiting any more).
void VhciController::work_queued_locked(Hub& hub)
{
    while (hub.work_fd >= 0 && !hub.writing && !hub.waiting.empty() && hub.waiting.front().valid &&
           !hub.queue.empty() && next_tail_size(hub) <= DIRECT_REPLY_MAX) {
        if (!take_work_locked(hub, hub.direct_reply))
            break;
        hub.waiting.pop_front();
        ++hub.fetches;
        if (ring_answer_locked(hub, hub.direct_reply) &&
            !tovhost::write_full(hub.work_fd, hub.direct_reply.data(), hub.direct_reply.size())) {
            shutdown(hub.work_fd, SHUT_RDWR); // the channel's thread ends it
            break;
        }
    }
    if (!hub.queue.empty() || hub.waiting.empty())
        work_ready_.notify_all();
}

int VhciController::giveback(int index, const std::string& message)
{
    std::lock_guard lock(mutex_);
    Hub& hub = *hubs_[static_cast<size_t>(index)];
    drain_locked(hub); // what the library put in the ring came first
    int error = giveback_locked(hub, message.data(), message.size());
    if (hub.ring && hub.ring->waiters > 0) { // they sleep on the ring
        hub.ring->seq.fetch_add(1);
        usb_vhci_ring::wake(hub.ring, usb_vhci_ring::wake_waiters);
    }
    return error;
}

int VhciController::giveback_locked(Hub& hub, const char* message, size_t size)
{
    GivebackRequest request {};
    if (size < sizeof(request))
        return EINVAL;
    memcpy(&request, message, sizeof(request));
    if (request.packet_count < 0 || request.data_length < 0 ||
        size != sizeof(request) + sizeof(IsoResult) * static_cast<size_t>(request.packet_count) +
                    static_cast<size_t>(request.data_length))
        return EINVAL;
    if (!hub.info.open)
        return EBADF;
    VhciGiveback record;
    record.handle = request.handle;
    record.status = request.status;
    record.buffer_actual = request.buffer_actual;
    record.packet_count = request.packet_count;
    record.error_count = request.error_count;
    const char* tail = message + sizeof(request);
    record.iso.resize(static_cast<size_t>(request.packet_count));
    if (!record.iso.empty())
        memcpy(record.iso.data(), tail, record.iso.size() * sizeof(IsoResult));
    bool recording = recording_;
    if (recording)
        record.data.assign(tail + record.iso.size() * sizeof(IsoResult), static_cast<size_t>(request.data_length));
    auto it = hub.urbs.find(request.handle);
    if (it != hub.urbs.end() && it->second.state != UrbState::queued) {
        const VhciUrb& urb = it->second.urb;
        // By the length sent, not the data kept: with recording off no data is kept.
        bool fits = request.data_length <= std::max(urb.buffer_length, 0) &&
                    (urb.type != USB_VHCI_URB_TYPE_ISO || record.iso.size() == urb.iso.size());
        record.error = fits ? 0 : EINVAL;
        if (fits)
            hub.urbs.erase(it);
    } else if (hub.cancelled.erase(request.handle)) {
        record.after_cancel = true;
        record.error = ECANCELED;
    } else {
        record.error = ENOENT;
    }
    ++hub.giveback_count;
    if (recording)
        hub.givebacks.push_back(std::move(record));
    if (record.error == 0)
        enumeration_giveback(hub, recording ? hub.givebacks.back() : record);
    changed_.notify_all();
    return record.error;
}

int VhciController::port_command(int index, const std::string& message)
{
    PortRequest request {};
    if (!parse(message, request))
        return EINVAL;
    std::lock_guard lock(mutex_);
    Hub& hub = *hubs_[static_cast<size_t>(index)];
    drain_locked(hub); // what the library put in the ring came first
    VhciPortCommand record {request.command, request.port, request.value, 0};
    if (!hub.info.open)
        record.error = EBADF;
    else if (request.port < 1 || request.port > hub.info.ports ||
             (request.command == port_connect && request.value > USB_VHCI_DATA_RATE_HIGH) ||
             request.command < port_connect || request.command > port_reset_done)
        record.error = EINVAL;
    if (record.error == 0)
        apply_port_command(request, hub.status[request.port], hub.change[request.port]);
    hub.commands.push_back(record);
    if (record.error == 0 && enumeration_) {
        if (request.command == port_connect)
            enumeration_connect(hub, request.port);
        else if (request.command == port_reset_done)
            enumeration_reset_done(hub, request.port, request.value != 0);
        else if (request.command == port_disconnect)
            enumeration_disconnect(hub, request.port);
    }
    changed_.notify_all();
    return record.error;
}

// ---- scripting -------------------------------------------------------------

VhciController::Hub* VhciController::find(size_t index)
{
    return index < hubs_.size() ? hubs_[index].get() : nullptr;
}

const VhciController::Hub* VhciController::find(size_t index) const
{
    return index < hubs_.size() ? hubs_[index].get() : nullptr;
}

bool VhciController::wait(const std::function<bool()>& pred, int timeout_ms) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
}

void VhciController::set_next_ids(int32_t id, int32_t busnum)
{
    std::lock_guard lock(mutex_);
    next_id_ = id;
    next_busnum_ = busnum;
}

void VhciController::refuse_opens(int error)
{
    std::lock_guard lock(mutex_);
    refuse_error_ = error;
}

size_t VhciController::hub_count() const
{
    std::lock_guard lock(mutex_);
    return hubs_.size();
}

bool VhciController::wait_for_hubs(size_t n, int timeout_ms) const
{
    return wait([&] { return hubs_.size() >= n; }, timeout_ms);
}

VhciHubInfo VhciController::hub(size_t index) const
{
    std::lock_guard lock(mutex_);
    const Hub* hub = find(index);
    return hub ? hub->info : VhciHubInfo {};
}

bool VhciController::wait_for_close(size_t index, int timeout_ms) const
{
    return wait([&] { const Hub* hub = find(index); return hub && !hub->info.open; }, timeout_ms);
}

uint64_t VhciController::queue_locked(Hub& hub, VhciUrb urb)
{
    if (urb.handle == 0) {
        do
            urb.handle = hub.next_handle += 0x100;
        while (hub.urbs.count(urb.handle) || hub.cancelled.count(urb.handle));
    } else if (hub.urbs.count(urb.handle)) {
        return 0;
    }
    if (!is_in(urb))
        urb.out_data.resize(static_cast<size_t>(std::max(urb.buffer_length, 0)));
    uint64_t handle = urb.handle;
    hub.urbs[handle] = Urb {std::move(urb), UrbState::queued};
    hub.queue.push_back(Work {USB_VHCI_WORK_TYPE_PROCESS_URB, handle, {}});
    work_queued_locked(hub);
    return handle;
}

uint64_t VhciController::queue_urb(size_t index, VhciUrb urb)
{
    std::unique_lock lock(mutex_);
    Hub* hub = find(index);
    if (!hub || !hub->info.open)
        return 0;
    // The fetch that takes the URB is woken after the lock is let go, so
    // it does not wake only to wait for it.
    hub->defer_wake = true;
    uint64_t handle = queue_locked(*hub, std::move(urb));
    hub->defer_wake = false;
    bool wake = std::exchange(hub->wake_due, false);
    lock.unlock();
    if (wake)
        usb_vhci_ring::notify(hub->work_ring);
    return handle;
}

void VhciController::queue_port_stat_locked(Hub& hub, uint8_t port)
{
    hub.queue.push_back(
        Work {USB_VHCI_WORK_TYPE_PORT_STAT, 0, usb_vhci_port_stat {hub.status[port], hub.change[port], port, 0}});
    work_queued_locked(hub);
}

bool VhciController::queue_port_stat(size_t index, uint8_t port, uint16_t status, uint16_t change, uint8_t flags)
{
    std::lock_guard lock(mutex_);
    Hub* hub = find(index);
    if (!hub || !hub->info.open)
        return false;
    hub->queue.push_back(Work {USB_VHCI_WORK_TYPE_PORT_STAT, 0, usb_vhci_port_stat {status, change, port, flags}});
    work_queued_locked(*hub);
    return true;
}

bool VhciController::queue_unknown_work(size_t index, int kind)
{
    std::lock_guard lock(mutex_);
    Hub* hub = find(index);
    if (!hub || !hub->info.open)
        return false;
    hub->queue.push_back(Work {kind, 0, {}});
    work_queued_locked(*hub);
    return true;
}

bool VhciController::cancel_locked(Hub& hub, uint64_t handle, bool at_once)
{
    auto it = hub.urbs.find(handle);
    if (it == hub.urbs.end())
        return false;
    if (it->second.state == UrbState::queued || at_once) {
        hub.urbs.erase(it); // its queue entry is skipped when fetched
        hub.cancelled.insert(handle);
    } else {
        it->second.state = UrbState::cancelling;
        hub.queue.push_back(Work {USB_VHCI_WORK_TYPE_CANCEL_URB, handle, {}});
        work_queued_locked(hub);
    }
    changed_.notify_all();
    return true;
}

bool VhciController::cancel_urb(size_t index, uint64_t handle, bool at_once)
{
    std::lock_guard lock(mutex_);
    Hub* hub = find(index);
    if (!hub || !hub->info.open)
        return false;
    return cancel_locked(*hub, handle, at_once);
}

// Queries of give-backs count what the library has put in the ring as made.
size_t VhciController::giveback_count(size_t index) const
{
    std::lock_guard lock(mutex_);
    Hub* hub = index < hubs_.size() ? hubs_[index].get() : nullptr;
    if (hub)
        self().drain_locked(*hub);
    return hub ? hub->giveback_count : 0;
}

std::vector<VhciGiveback> VhciController::givebacks(size_t index) const
{
    std::lock_guard lock(mutex_);
    Hub* hub = index < hubs_.size() ? hubs_[index].get() : nullptr;
    if (hub)
        self().drain_locked(*hub);
    return hub ? hub->givebacks : std::vector<VhciGiveback> {};
}

bool VhciController::wait_for_givebacks(size_t index, size_t n, int timeout_ms) const
{
    std::unique_lock lock(mutex_);
    Hub* hub = index < hubs_.size() ? hubs_[index].get() : nullptr;
    lock.unlock();
    auto enough = [&] { const Hub* h = find(index); return h && h->giveback_count >= n; };
    if (hub && hub->ring)
        return self().wait_ring(*hub, enough, timeout_ms);
    return wait(enough, timeout_ms);
}

std::vector<VhciPortCommand> VhciController::port_commands(size_t index) const
{
    std::lock_guard lock(mutex_);
    const Hub* hub = find(index);
    return hub ? hub->commands : std::vector<VhciPortCommand> {};
}

bool VhciController::wait_for_port_commands(size_t index, size_t n, int timeout_ms) const
{
    return wait([&] { const Hub* hub = find(index); return hub && hub->commands.size() >= n; }, timeout_ms);
}

size_t VhciController::fetches(size_t index) const
{
    std::lock_guard lock(mutex_);
    const Hub* hub = find(index);
    return hub ? hub->fetches : 0;
}

size_t VhciController::fetch_timeouts(size_t index) const
{
    std::lock_guard lock(mutex_);
    const Hub* hub = find(index);
    return hub ? hub->timeouts : 0;
}

size_t VhciController::waiting_fetches(size_t index) const
{
    std::lock_guard lock(mutex_);
    const Hub* hub = find(index);
    return hub ? hub->waiting.size() : 0;
}

size_t VhciController::pending_work(size_t index) const
{
    std::lock_guard lock(mutex_);
    const Hub* hub = find(index);
    return hub ? hub->queue.size() : 0;
}

uint16_t VhciController::port_status(size_t index, uint8_t port) const
{
    std::lock_guard lock(mutex_);
    const Hub* hub = find(index);
    return hub && port < hub->status.size() ? hub->status[port] : 0;
}

} // namespace tovsim
