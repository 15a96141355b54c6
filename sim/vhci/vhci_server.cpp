// The emulated controller's socket server: one thread per connection reads a
// request, lets the hub model judge it under the controller's lock, and
// writes the reply (usb_vhci_proto.h). A connection's first message makes it
// a hub's command connection (op_open) or work connection (op_attach).
#include "vhci_controller.h"

#include "common/io.h"
#include "common/unique_fd.h"
#include "usb_vhci_proto.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovsim {

using namespace usb_vhci_proto;

namespace {

// A request's fixed part; false unless the message is exactly that long.
template <typename T> bool parse(const std::string& message, T& out)
{
    if (message.size() != sizeof(T))
        return false;
    memcpy(&out, message.data(), sizeof(T));
    return true;
}

bool send_reply(int fd, Op op, int error)
{
    Reply reply {header_of(sizeof(reply), op), error};
    return tovhost::write_full(fd, &reply, sizeof(reply));
}

Op op_of(const std::string& message)
{
    Header header;
    memcpy(&header, message.data(), sizeof(header));
    return static_cast<Op>(header.op);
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

} // namespace

VhciController::VhciController(std::string path) : path_(std::move(path))
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(address.sun_path))
        return;
    strcpy(address.sun_path, path_.c_str());
    unlink(path_.c_str());
    tovhost::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.ok() || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd.get(), 16) != 0)
        return;
    listen_fd_ = std::move(fd);
    acceptor_ = std::thread([this] { accept_loop(); });
}

VhciController::~VhciController()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Ends the acceptor's accept and every connection's read.
        if (listen_fd_.ok())
            shutdown(listen_fd_.get(), SHUT_RDWR);
        for (auto& connection : connections_)
            if (connection.fd >= 0)
                shutdown(connection.fd, SHUT_RDWR);
    }
    changed_.notify_all();
    if (acceptor_.joinable())
        acceptor_.join();
    // No new connection comes now; those still served end on their shut-down socket.
    for (auto& connection : connections_)
        if (connection.thread.joinable())
            connection.thread.join();
    if (listen_fd_.ok())
        unlink(path_.c_str());
}

void VhciController::accept_loop()
{
    for (;;) {
        int fd = accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex_);
        if (stopping_) {
            if (fd >= 0)
                close(fd);
            return;
        }
        if (fd < 0)
            continue;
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

void VhciController::serve(int fd)
{
    std::string message;
    if (!read_message(fd, message))
        return;
    if (op_of(message) == op_attach) {
        VhciHub* hub = attach(message);
        if (send_reply(fd, op_attach, hub ? 0 : EINVAL) && hub)
            serve_work(fd, *hub);
        return;
    }
    if (op_of(message) != op_open)
        return;
    VhciHub* hub = nullptr;
    OpenReply reply = open_hub(message, hub);
    if (tovhost::write_full(fd, &reply, sizeof(reply)) && hub)
        while (read_message(fd, message) && serve_command(fd, message, *hub)) {
        }
    // The hub lives as long as its command connection, as a hub in the
    // kernel lives as long as the descriptor of the device node.
    if (hub) {
        std::lock_guard lock(mutex_);
        hub_close(*hub);
        changed_.notify_all();
    }
}

// One request on a command connection; false ends the connection.
bool VhciController::serve_command(int fd, const std::string& message, VhciHub& hub)
{
    std::unique_lock lock(mutex_);
    int error = 0;
    PortRequest port {};
    Op op = op_of(message);
    if (op == op_close && message.size() == sizeof(Header)) {
        error = hub.info.open ? 0 : EBADF;
        hub_close(hub);
    } else if (op == op_giveback) {
        error = hub_giveback(hub, message.data(), message.size(), recording_);
    } else if (op == op_port && parse(message, port)) {
        error = hub_port_command(hub, port, enumeration_);
    } else {
        return false;
    }
    changed_.notify_all();
    lock.unlock();
    return send_reply(fd, op, error);
}

void VhciController::serve_work(int fd, VhciHub& hub)
{
    std::string message;
    bool ok = true;
    while (ok && read_message(fd, message)) {
        if (op_of(message) == op_fetch_work)
            ok = fetch_work(fd, hub, message);
        else if (op_of(message) == op_fetch_data)
            ok = fetch_data(fd, hub, message);
        else
            ok = false;
    }
}

// Answers a fetch with the next work, waiting for it at most the request's
// time: "no work" (ETIMEDOUT) only when none came within it.
bool VhciController::fetch_work(int fd, VhciHub& hub, const std::string& message)
{
    FetchWorkRequest request {};
    WorkReply reply {};
    reply.header = header_of(sizeof(reply), op_fetch_work);
    if (!parse(message, request))
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.wait_ms);
    std::unique_lock lock(mutex_);
    ++hub.waiting;
    for (;;) {
        if (stopping_ || !hub.info.open) {
            reply.error = EBADF;
            break;
        }
        if (hub_take_work(hub, reply))
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            reply.error = ETIMEDOUT;
            ++hub.timeouts;
            break;
        }
        changed_.wait_until(lock, deadline);
    }
    --hub.waiting;
    ++hub.fetches;
    lock.unlock();
    return tovhost::write_full(fd, &reply, sizeof(reply));
}

// Answers a data fetch with the URB's descriptors and OUT data.
bool VhciController::fetch_data(int fd, VhciHub& hub, const std::string& message)
{
    FetchDataRequest request {};
    DataReply reply {};
    if (!parse(message, request))
        return false;
    std::string tail;
    {
        std::lock_guard lock(mutex_);
        reply.error = hub_fetch_data(hub, request, reply, tail);
    }
    reply.header = header_of(sizeof(reply) + tail.size(), op_fetch_data);
    iovec iov[2] = {{&reply, sizeof(reply)}, {tail.data(), tail.size()}};
    return tovhost::write_iov_full(fd, iov, 2);
}

OpenReply VhciController::open_hub(const std::string& message, VhciHub*& opened)
{
    OpenRequest request {};
    OpenReply reply {};
    reply.header = header_of(sizeof(reply), op_open);
    std::lock_guard lock(mutex_);
    if (!parse(message, request) || request.port_count < 1 || request.port_count > USB_VHCI_MAX_PORTS)
        reply.error = EINVAL;
    else if (refuse_error_ != 0)
        reply.error = refuse_error_;
    if (reply.error == 0) {
        auto hub = std::make_unique<VhciHub>();
        VhciHubInfo& info = hub->info;
        info = VhciHubInfo {next_id_++, next_busnum_++, static_cast<uint8_t>(request.port_count), {}, true};
        info.bus_id = "usb_vhci_hcd." + std::to_string(info.id);
        std::random_device random;
        hub->token = static_cast<uint64_t>(random()) << 32 ^ random();
        reply.id = info.id;
        reply.busnum = info.busnum;
        reply.token = hub->token;
        snprintf(reply.bus_id, sizeof(reply.bus_id), "%s", info.bus_id.c_str());
        opened = hub.get();
        hubs_.push_back(std::move(hub));
        changed_.notify_all();
    }
    return reply;
}

// The open hub whose token the request names, or null.
VhciHub* VhciController::attach(const std::string& message)
{
    AttachRequest request {};
    if (!parse(message, request))
        return nullptr;
    std::lock_guard lock(mutex_);
    for (auto& hub : hubs_)
        if (hub->info.open && hub->token == request.token)
            return hub.get();
    return nullptr;
}

} // namespace tovsim
