// libusb_vhci on the kernel's USB/IP controller: see usbip_hub.h for the
// structure and libusb_vhci.h for what the caller sees.
#include "usbip_hub.h"
#include "usb_vhci_proto.h"
#include "usbip_sysfs.h"
#include "usbip_wire.h"

#include "common/io.h"
#include "common/unique_fd.h"

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace usbip {

namespace {

// Standard USB request number, placed in setup[1] of the request that reset_done makes.
constexpr uint8_t request_set_address = 5;
// hub_speed picks among these and connect passes the choice to Link::attach. They are kept apart
// from the library's USB_VHCI_DATA_RATE values, which need translating.
constexpr int speed_low = 1, speed_full = 2, speed_high = 3; // the kernel's numbers

// Guards log_sink and stays held while a line is written, so lines from several hubs' threads do
// not interleave.
std::mutex log_mutex;
std::function<void(const std::string&)> log_sink;

// connect leads to resetting, a successful reset_done to addressing, and the client's successful
// give-back of SET_ADDRESS to enabled. Failures lead to disabled and a disconnect leads back to
// empty. Kernel URBs that arrive before enabled wait in Port::held.
enum class PortState {
    empty,      // nothing attached
    resetting,  // attached; the client has not finished the port reset
    addressing, // the client has the SET_ADDRESS the library made
    enabled,    // the kernel's URBs go to the client
    disabled,   // the client's device is there, the kernel's is gone
};

// One hub port with its kernel socket. The fields are read and changed under the hub's lock, while
// write_mutex is held past that lock for the length of a write.
struct Port {
    PortState state = PortState::empty;
    uint16_t status = 0, change = 0;
    uint8_t address = 0;
    uint16_t generation = 0; // counts the port's attachments; part of every handle
    int fd = -1;             // our end of the kernel's socket; closed by the poller only
    bool closing = false;    // shut down; the poller closes it
    int kernel_port = -1;
    uint32_t devid = 0;
    Reader reader;
    std::deque<uint64_t> held; // submitted before the port was enabled
    std::mutex write_mutex;    // one reply at a time; taken under the hub's lock
};

// A URB not yet given back, keyed in Hub::urbs by its handle. It leaves the map on give-back, on
// an unlink before it was fetched, or when its port's URBs are dropped.
struct Urb {
    uint8_t port = 0;
    bool synthetic = false; // the SET_ADDRESS the library made
    // Set by hub_fetch_work. It decides how a URB ends early: an unfetched one can vanish
    // silently, a fetched one needs cancel work because the client already holds it.
    bool fetched = false;
    std::vector<uint32_t> unlinks; // CMD_UNLINK seqnums waiting for the client's answer
    Command command;
};

// One queue entry. Port status work uses stat, a snapshot from the moment of queuing; URB and
// cancel work use handle, which is looked up again at fetch time and may be stale by then.
struct Work {
    int kind = USB_VHCI_WORK_TYPE_PORT_STAT;
    uint64_t handle = 0;
    usb_vhci_port_stat stat {};
};

struct Hub {
    std::mutex mutex;
    std::condition_variable work_ready;
    tovhost::UniqueFd event_fd; // the hub's descriptor
    Link link;
    HubIdentity identity;
    uint8_t port_count = 0;
    // Sized once in the constructor. A Port holds a mutex and cannot be moved, so the vector must
    // not grow, and references to its elements stay valid for the hub's life.
    std::vector<Port> ports; // by port number; 0 unused
    std::deque<Work> queue;
    std::map<uint64_t, Urb> urbs;
    std::set<uint64_t> cancelled; // the kernel's side is gone; the client's give-back is taken as is
    uint8_t next_address = 1;
    // Set once by hub_close. The poller ends when it sees it, and calls that found the hub before
    // it left the table fail with EBADF.
    bool closed = false;
    std::thread poller;

    explicit Hub(uint8_t n) : ports(static_cast<size_t>(n) + 1) {}
};

// Guards the table of hubs. It is released before any hub's own lock is taken, so the two are not
// nested.
std::mutex table_mutex;
std::map<int, std::shared_ptr<Hub>> hubs;

// Returns a shared reference, which keeps the Hub alive for a call in progress even if another
// thread closes the hub meanwhile.
std::shared_ptr<Hub> find_hub(int fd)
{
    std::lock_guard lock(table_mutex);
    auto it = hubs.find(fd);
    return it == hubs.end() ? nullptr : it->second;
}

// Packs a handle: bit 63 marks the library's own request, the port starts at bit 48, the
// generation at bit 32, and the sequence number fills the low half. Port 3, generation 2, seqnum 7
// give 0x0003000200000007. The generation keeps a reattached port's URBs apart from those of its
// previous attachment, and bit 63 keeps a synthetic URB apart from a kernel seqnum of the same
// value.
uint64_t make_handle(uint8_t port, uint16_t generation, uint32_t seqnum, bool synthetic = false)
{
    return (synthetic ? 1ull << 63 : 0) | static_cast<uint64_t>(port) << 48 | static_cast<uint64_t>(generation) << 32 |
           seqnum;
}

// Makes poll return so that poll_loop rebuilds its descriptor list. The write's result can be
// ignored: the eventfd does not block, and it refuses a write only when its counter is already
// nonzero, which wakes the poller as well.
void wake_poller(Hub& hub)
{
    uint64_t one = 1;
    (void)!write(hub.event_fd.get(), &one, sizeof(one));
}

// The port's status and change as work, the change then taken as seen (as
// the hub driver clears what it has read).
void report(Hub& hub, uint8_t n)
{
    Port& p = hub.ports[n];
    hub.queue.push_back(Work {USB_VHCI_WORK_TYPE_PORT_STAT, 0, usb_vhci_port_stat {p.status, p.change, n, 0}});
    p.change = 0;
    hub.work_ready.notify_all();
}

void queue_urb(Hub& hub, uint64_t handle)
{
    hub.queue.push_back(Work {USB_VHCI_WORK_TYPE_PROCESS_URB, handle, {}});
    hub.work_ready.notify_all();
}

// Ends the kernel's side of the port: the kernel sees its device go.
void end_link(Hub& hub, uint8_t n)
{
    Port& p = hub.ports[n];
    // Makes a repeated call harmless, as when a disabled port is disconnected afterwards.
    if (p.fd < 0 || p.closing)
        return;
    if (hub.link.detach && p.kernel_port >= 0)
        hub.link.detach(p.kernel_port);
    // The socket is shut down and not closed here, because the poller may be polling it or a
    // sender may be writing to it. A closed number could be reused under them, while a shutdown
    // makes a blocked write fail and leaves the number taken.
    shutdown(p.fd, SHUT_RDWR);
    p.closing = true;
    wake_poller(hub);
}

// The port's URBs are done with on the kernel's side: those the client has
// get cancel work (its give-back is then taken as the answer), the others go.
void drop_urbs(Hub& hub, uint8_t n)
{
    Port& p = hub.ports[n];
    p.held.clear();
    // The map holds the URBs of all the hub's ports, so it is walked whole. Queue entries of
    // erased URBs are left in place, and hub_fetch_work skips them.
    for (auto it = hub.urbs.begin(); it != hub.urbs.end();) {
        if (it->second.port != n) {
            ++it;
            continue;
        }
        if (it->second.fetched) {
            // The handle moves to cancelled before the URB is erased. That entry lets
            // hub_fetch_work still hand out the cancel, and lets hub_giveback accept the client's
            // answer where it would otherwise fail with ENOENT.
            hub.cancelled.insert(it->first);
            hub.queue.push_back(Work {USB_VHCI_WORK_TYPE_CANCEL_URB, it->first, {}});
        }
        it = hub.urbs.erase(it);
    }
    hub.work_ready.notify_all();
}

// The kernel can no longer use the device on the port: the port is disabled.
void disable_port(Hub& hub, uint8_t n)
{
    end_link(hub, n);
    drop_urbs(hub, n);
    Port& p = hub.ports[n];
    p.state = PortState::disabled;
    // The connection bit stays set, since the client's device is still plugged in as far as the
    // client knows.
    p.status &= static_cast<uint16_t>(~(USB_VHCI_PORT_STAT_ENABLE | USB_VHCI_PORT_STAT_RESET));
    p.change |= USB_VHCI_PORT_STAT_C_ENABLE;
    report(hub, n);
}

// Called with the hub's lock held, so the log sink also runs under that lock.
void port_failed(Hub& hub, uint8_t n, const std::string& why)
{
    log_line("hub " + std::to_string(hub.identity.id) + " port " + std::to_string(n) + ": " + why +
             "; the port is disabled");
    disable_port(hub, n);
}

// Sends bytes on the port with its write lock taken before the hub's lock
// is let go. Failures are left to the poller, which sees the socket end.
void send_after(std::unique_lock<std::mutex>& hub_lock, Port& p, const std::vector<std::vector<uint8_t>>& messages)
{
    // On this early return the hub's lock is still held; on the path below it has been released. A
    // caller that needs the lock again must know which path was taken.
    if (p.fd < 0 || p.closing || messages.empty())
        return;
    // Taking the write lock before releasing the hub's lock fixes the order of replies: a thread
    // that decides its reply later cannot reach the socket first. The slow write then runs without
    // blocking users of the hub's lock.
    std::lock_guard write_lock(p.write_mutex);
    int fd = p.fd;
    hub_lock.unlock();
    for (const auto& m : messages)
        if (!tovhost::write_full(fd, m.data(), m.size()))
            break;
}

// Derives the transfer type from the command's fields. The packet count is tested before the
// interval because isochronous URBs carry an interval too and would otherwise pass for interrupt
// ones.
uint8_t urb_type(const Command& c)
{
    if (c.ep == 0)
        return USB_VHCI_URB_TYPE_CONTROL;
    if (c.packet_count > 0)
        return USB_VHCI_URB_TYPE_ISO;
    if (c.interval > 0)
        return USB_VHCI_URB_TYPE_INT;
    return USB_VHCI_URB_TYPE_BULK;
}

// Builds the record the client sees. Data and packet descriptors are not included; hub_fetch_data
// copies those into the client's own buffers.
usb_vhci_urb urb_record(uint64_t handle, const Urb& u, uint8_t address)
{
    const Command& c = u.command;
    usb_vhci_urb r {};
    r.handle = handle;
    r.type = urb_type(c);
    r.buffer_length = c.transfer_length;
    r.packet_count = r.type == USB_VHCI_URB_TYPE_ISO ? c.packet_count : 0;
    r.status = USB_VHCI_STATUS_PENDING;
    r.interval = c.interval;
    r.flags = static_cast<uint16_t>(c.transfer_flags & (flag_short_not_ok | flag_zero_packet));
    r.devadr = address;
    // The direction goes into bit 7 as in a USB endpoint address: endpoint 2 IN becomes 0x82,
    // endpoint 2 OUT stays 0x02.
    r.epadr = static_cast<uint8_t>(c.ep | (c.direction == dir_in ? 0x80 : 0));
    if (r.type == USB_VHCI_URB_TYPE_CONTROL) {
        r.bmRequestType = c.setup[0];
        r.bRequest = c.setup[1];
        // The setup packet's 16-bit fields are little-endian: bytes 0x00, 0x01 make wValue 0x0100.
        r.wValue = static_cast<uint16_t>(c.setup[2] | c.setup[3] << 8);
        r.wIndex = static_cast<uint16_t>(c.setup[4] | c.setup[5] << 8);
        r.wLength = static_cast<uint16_t>(c.setup[6] | c.setup[7] << 8);
    }
    return r;
}

// A command from the kernel on port n, under the hub's lock; the replies it
// needs at once are added to replies.
void take_command(Hub& hub, uint8_t n, Command& c, std::vector<std::vector<uint8_t>>& replies)
{
    Port& p = hub.ports[n];
    if (c.command == cmd_unlink) {
        auto it = hub.urbs.find(make_handle(n, p.generation, c.unlink_seqnum));
        if (it == hub.urbs.end()) { // given back already, or never submitted
            replies.push_back(encode_ret_unlink(c.seqnum, 0));
        } else if (!it->second.fetched) { // the client never saw it
            p.held.erase(std::remove(p.held.begin(), p.held.end(), it->first), p.held.end());
            hub.urbs.erase(it); // its queue entry is skipped
            replies.push_back(encode_ret_unlink(c.seqnum, -ECONNRESET));
        } else {
            // The first unlink queues the cancel work. Further ones for the same URB just add
            // their seqnum, so the client is asked once while each unlink still gets its own reply
            // from hub_giveback.
            if (it->second.unlinks.empty()) {
                hub.queue.push_back(Work {USB_VHCI_WORK_TYPE_CANCEL_URB, it->first, {}});
                hub.work_ready.notify_all();
            }
            it->second.unlinks.push_back(c.seqnum);
        }
        return;
    }
    // A submit must name the devid that connect gave to the kernel for this attachment. Another
    // value means the stream cannot be relied on, so the port is disabled.
    if (c.devid != p.devid) {
        port_failed(hub, n, "CMD_SUBMIT seqnum " + std::to_string(c.seqnum) + " names device " +
                                std::to_string(c.devid) + ", the port's is " + std::to_string(p.devid));
        return;
    }
    uint64_t handle = make_handle(n, p.generation, c.seqnum);
    // A second URB under a pending seqnum would overwrite the first one's map entry and make later
    // replies ambiguous.
    if (hub.urbs.count(handle)) {
        port_failed(hub, n, "CMD_SUBMIT seqnum " + std::to_string(c.seqnum) + " is already pending");
        return;
    }
    Urb& u = hub.urbs[handle];
    u.port = n;
    // Moves the command out of the caller's variable, so read_port must not use c after this call.
    u.command = std::move(c);
    if (p.state == PortState::enabled)
        queue_urb(hub, handle);
    else
        p.held.push_back(handle);
}

// Reads what the kernel sent on port n (the poller's descriptor fd).
void read_port(Hub& hub, uint8_t n, int fd, uint16_t generation)
{
    // One buffer per poller thread, shared by its ports in turn. Nothing has to survive in it
    // between calls, because a command cut off at its end is carried on in the port's Reader.
    static thread_local std::vector<uint8_t> buffer(256 * 1024);
    ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    // Saved at once, since the locking and logging that follow may change errno.
    int error = errno;
    std::unique_lock lock(hub.mutex);
    Port& p = hub.ports[n];
    // Between the poll and this lock another thread may have closed the hub, ended the link or
    // attached a new device. The generation catches a reattachment even when the descriptor number
    // is the same.
    if (p.fd != fd || p.generation != generation || p.closing || hub.closed)
        return;
    if (got <= 0) {
        // The kernel's side is gone and its port may already be another's:
        // it is not detached again.
        p.kernel_port = -1;
        port_failed(hub, n,
                    got == 0 ? std::string("the kernel ended the USB/IP connection")
                             : std::string("reading the USB/IP connection failed: ") + strerror(error));
        return;
    }
    size_t at = 0;
    // One recv may bring several commands or part of one. Two 48-byte submits without data, read
    // together, take two rounds, with at going from 0 to 48 to 96; an incomplete command ends the
    // loop until more bytes arrive.
    while (at < static_cast<size_t>(got)) {
        size_t used = 0;
        Command c;
        std::string why;
        ReadResult r = read_command(p.reader, buffer.data() + at, static_cast<size_t>(got) - at, used, c, why);
        at += used;
        if (r == ReadResult::error) {
            port_failed(hub, n, "bad USB/IP input from the kernel: " + why);
            return;
        }
        if (r == ReadResult::more)
            break;
        std::vector<std::vector<uint8_t>> replies;
        take_command(hub, n, c, replies);
        if (p.closing)
            return; // the command broke the port
        // The port is open and there are replies, so send_after has released the lock and it must
        // be retaken. Anything may have changed during the write, so the port is checked again
        // before the rest of the buffer is handled.
        if (!replies.empty()) {
            send_after(lock, p, replies);
            lock.lock();
            if (p.fd != fd || p.generation != generation || p.closing || hub.closed)
                return;
        }
    }
}

// The hub's thread. Each round closes sockets that end_link has shut down, rebuilds the poll list
// and reads the ready ports. watched[i - 1] describes fds[i], because fds[0] is the hub's eventfd.
void poll_loop(Hub* hub)
{
    struct Watched {
        uint8_t port;
        int fd;
        uint16_t generation;
    };
    std::vector<pollfd> fds;
    std::vector<Watched> watched;
    for (;;) {
        fds.assign(1, pollfd {hub->event_fd.get(), POLLIN, 0});
        watched.clear();
        {
            std::lock_guard lock(hub->mutex);
            for (uint8_t n = 1; n <= hub->port_count; ++n) {
                Port& p = hub->ports[n];
                if (p.fd >= 0 && (p.closing || hub->closed)) {
                    // Waits for a sender that already left the hub's lock with this descriptor, so
                    // the number is not closed and reused in the middle of its write.
                    std::lock_guard write_lock(p.write_mutex);
                    close(p.fd);
                    p.fd = -1;
                    p.closing = false;
                }
                if (p.fd >= 0) {
                    fds.push_back(pollfd {p.fd, POLLIN, 0});
                    watched.push_back(Watched {n, p.fd, p.generation});
                }
            }
            // Checked after the loop above, so the ports' sockets are closed before the thread
            // ends and hub_close can return.
            if (hub->closed)
                return;
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return;
        // Reading sets the eventfd's counter back to zero, so several wake-ups count as one. Left
        // unread, it would make poll return at once in each round.
        if (fds[0].revents) {
            uint64_t count;
            (void)!read(hub->event_fd.get(), &count, sizeof(count));
        }
        // Any event counts, not just POLLIN: a hang-up or error is then found by the recv in
        // read_port.
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents)
                read_port(*hub, watched[i - 1].port, watched[i - 1].fd, watched[i - 1].generation);
    }
}

// Translates the library's data rate into the kernel's speed number and the port status bits. Full
// speed has no bit of its own; it shows as neither low nor high.
bool hub_speed(uint8_t rate, int& speed, uint16_t& bits)
{
    switch (rate) {
    case USB_VHCI_DATA_RATE_FULL:
        speed = speed_full;
        bits = 0;
        return true;
    case USB_VHCI_DATA_RATE_LOW:
        speed = speed_low;
        bits = USB_VHCI_PORT_STAT_LOW_SPEED;
        return true;
    case USB_VHCI_DATA_RATE_HIGH:
        speed = speed_high;
        bits = USB_VHCI_PORT_STAT_HIGH_SPEED;
        return true;
    }
    return false;
}

// The client's device leaves port n.
void disconnect(Hub& hub, uint8_t n)
{
    Port& p = hub.ports[n];
    end_link(hub, n);
    drop_urbs(hub, n);
    // Read before the state is overwritten. A port that was already empty records the change but
    // queues no work.
    bool had_device = p.state != PortState::empty;
    p.state = PortState::empty;
    // Only power and overcurrent belong to the port itself; the other bits described the device
    // and go with it.
    p.status &= USB_VHCI_PORT_STAT_POWER | USB_VHCI_PORT_STAT_OVERCURRENT;
    p.change |= USB_VHCI_PORT_STAT_C_CONNECTION;
    if (had_device)
        report(hub, n);
}

int connect(Hub& hub, uint8_t n, uint8_t rate)
{
    int speed = 0;
    uint16_t bits = 0;
    if (!hub_speed(rate, speed, bits))
        return EINVAL;
    Port& p = hub.ports[n];
    if (p.state != PortState::empty)
        disconnect(hub, n);
    // Bus number in the upper half, port in the lower: bus 3, port 2 give 0x00030002. The kernel
    // repeats this value in its submits, where take_command compares it.
    uint32_t devid = static_cast<uint32_t>(hub.identity.busnum & 0xffff) << 16 | n;
    int fd = -1, kernel_port = -1;
    // Attached before the port's fields are filled in, so a failure leaves the port empty and
    // reports no connection.
    int error = hub.link.attach ? hub.link.attach(speed, devid, fd, kernel_port) : ENODEV;
    if (error != 0)
        return error;
    p.fd = fd;
    p.closing = false;
    p.kernel_port = kernel_port;
    p.devid = devid;
    p.reader = Reader {};
    // Handles made for the previous attachment no longer match the ones made from here on.
    ++p.generation;
    p.address = 0;
    p.state = PortState::resetting;
    // The hub driver sees the connection, takes the change and resets the port.
    p.status = USB_VHCI_PORT_STAT_POWER | USB_VHCI_PORT_STAT_CONNECTION | bits;
    p.change |= USB_VHCI_PORT_STAT_C_CONNECTION;
    // Two separate reports: the first carries the connection change, which report then clears, and
    // the second shows the reset bit with no change. The client thus sees the connection before
    // the reset it has to finish.
    report(hub, n);
    p.status |= USB_VHCI_PORT_STAT_RESET;
    report(hub, n);
    // The poller is asleep on a list without the new socket and would not notice the kernel's
    // commands until something else woke it.
    wake_poller(hub);
    return 0;
}

void reset_done(Hub& hub, uint8_t n, bool enable)
{
    Port& p = hub.ports[n];
    bool resetting = p.state == PortState::resetting;
    p.status &= static_cast<uint16_t>(~USB_VHCI_PORT_STAT_RESET);
    if (enable)
        p.status |= USB_VHCI_PORT_STAT_ENABLE;
    p.change |= USB_VHCI_PORT_STAT_C_RESET;
    // Without a reset in progress the bits are updated, but nothing is reported and no address is
    // given.
    if (!resetting)
        return;
    report(hub, n);
    if (!enable) {
        end_link(hub, n);
        drop_urbs(hub, n);
        p.state = PortState::disabled;
        return;
    }
    // The address the hub driver gives the device; the kernel's own stays in the kernel.
    p.state = PortState::addressing;
    p.address = hub.next_address;
    // Cycles through the valid device addresses 1 to 127: 126 gives 127, and 127 % 127 + 1 gives 1
    // again.
    hub.next_address = static_cast<uint8_t>(hub.next_address % 127 + 1);
    // The new address stands in for a kernel seqnum. Bit 63 keeps the handle distinct from that of
    // a kernel URB on the same port.
    uint64_t handle = make_handle(n, p.generation, p.address, true);
    Urb& u = hub.urbs[handle];
    u.port = n;
    u.synthetic = true;
    u.command.direction = dir_out;
    u.command.setup[1] = request_set_address;
    u.command.setup[2] = p.address;
    queue_urb(hub, handle);
}

// The client's answer to the library's SET_ADDRESS.
void address_given_back(Hub& hub, uint8_t n, uint16_t generation, int32_t status)
{
    Port& p = hub.ports[n];
    // Ignores an answer that belongs to an earlier attachment or arrives when the port is no
    // longer waiting for one.
    if (p.generation != generation || p.state != PortState::addressing)
        return;
    if (status != USB_VHCI_STATUS_SUCCESS) {
        port_failed(hub, n, "the device refused SET_ADDRESS");
        return;
    }
    p.state = PortState::enabled;
    // Releases the URBs the kernel sent during reset and addressing, in the order they were
    // submitted.
    for (uint64_t handle : p.held)
        queue_urb(hub, handle);
    p.held.clear();
}

// The RET_SUBMIT of a give-back; EINVAL when the record does not fit the URB.
int ret_submit_of(const Urb& urb, const usb_vhci_urb& g, std::vector<uint8_t>& out)
{
    const Command& c = urb.command;
    bool in = c.direction == dir_in;
    bool iso = urb_type(c) == USB_VHCI_URB_TYPE_ISO;
    RetSubmit ret;
    ret.seqnum = c.seqnum;
    ret.status = usb_vhci_status_to_errno(g.status, iso);
    ret.start_frame = c.start_frame;
    ret.error_count = g.error_count;
    // Counts the bytes the client returns, which matter for IN only; a negative count is taken as
    // zero. More than the kernel asked for, or a count without a buffer, is refused below.
    size_t given = in && g.buffer_actual > 0 ? static_cast<size_t>(g.buffer_actual) : 0;
    if (given > static_cast<size_t>(c.transfer_length) || (given && !g.buffer))
        return EINVAL;
    if (!iso) {
        // An OUT transfer returns no data, just the number of bytes the device took, limited to
        // the transfer's length.
        ret.actual_length = in ? static_cast<int32_t>(given) : std::clamp(g.buffer_actual, 0, c.transfer_length);
        out = encode_ret_submit(ret, g.buffer, given, {});
        return 0;
    }
    if (g.packet_count != c.packet_count || !g.iso_packets)
        return EINVAL;
    std::vector<IsoResult> results(c.iso.size());
    std::vector<uint8_t> data;
    int32_t total = 0;
    for (size_t i = 0; i < c.iso.size(); ++i) {
        const usb_vhci_iso_packet& r = g.iso_packets[i];
        // A packet's count is limited to the length the kernel asked for. Offsets and lengths come
        // from the kernel's command and not from the client's record.
        uint32_t actual = static_cast<uint32_t>(std::clamp<int64_t>(r.packet_actual, 0, c.iso[i].length));
        results[i] = IsoResult {c.iso[i].offset, c.iso[i].length, actual, usb_vhci_status_to_errno(r.status, 0)};
        total += static_cast<int32_t>(actual);
        if (!in)
            continue;
        // IN data comes in the URB's layout; the kernel takes the packets back to back.
        if (actual && static_cast<size_t>(c.iso[i].offset) + actual > given)
            return EINVAL;
        data.insert(data.end(), g.buffer + c.iso[i].offset, g.buffer + c.iso[i].offset + actual);
    }
    ret.actual_length = total;
    ret.packet_count = c.packet_count;
    out = encode_ret_submit(ret, data.data(), data.size(), results);
    return 0;
}

std::mutex& logging() { return log_mutex; }

} // namespace

// The sink runs with the log's lock held, so it must not call log_line or set_log. port_failed
// also calls this under a hub's lock, so a sink that called into that hub would deadlock.
void log_line(const std::string& text)
{
    std::lock_guard lock(logging());
    if (log_sink) {
        log_sink(text);
        return;
    }
    std::string line = "libusb_vhci: " + text + "\n";
    (void)!write(2, line.data(), line.size());
}

void set_log(std::function<void(const std::string&)> sink)
{
    std::lock_guard lock(logging());
    log_sink = std::move(sink);
}

// The eventfd serves both as the caller's descriptor and as the poller's wake-up. If it cannot be
// created, errno is the one eventfd set.
int hub_open(uint8_t port_count, const HubIdentity& identity, Link link)
{
    if (port_count < 1 || port_count > USB_VHCI_MAX_PORTS) {
        errno = EINVAL;
        return -1;
    }
    auto hub = std::make_shared<Hub>(port_count);
    hub->event_fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!hub->event_fd.ok())
        return -1;
    hub->link = std::move(link);
    hub->identity = identity;
    hub->port_count = port_count;
    // Started after the fields are filled in, because the thread reads port_count straight away.
    // Its raw pointer stays valid since hub_close keeps a reference until the thread is joined.
    hub->poller = std::thread(poll_loop, hub.get());
    // Read before the move below, which leaves hub empty.
    int fd = hub->event_fd.get();
    std::lock_guard lock(table_mutex);
    hubs[fd] = std::move(hub);
    return fd;
}

int kernel_hub_open(const std::string& root, uint8_t port_count, int32_t* id, int32_t* usb_busnum, char** bus_id)
{
    if (port_count < 1 || port_count > USB_VHCI_MAX_PORTS) {
        errno = EINVAL;
        return -1;
    }
    if (geteuid() != 0) {
        log_line("the kernel's USB/IP controller attaches ports for root only");
        errno = EPERM;
        return -1;
    }
    Controller controller;
    std::string message;
    int error = find_controller(root, port_count, controller, message);
    if (error != 0) {
        log_line(message);
        errno = error;
        return -1;
    }
    HubIdentity identity {controller.index, controller.busnum, "vhci_hcd." + std::to_string(controller.index)};
    Link link;
    int index = controller.index;
    // Runs on each connect, under the hub's lock. It reads the controller's ports afresh, since
    // other users of the controller may have taken or freed some, and captures root by value
    // because the link outlives this call.
    link.attach = [root, index](int speed, uint32_t devid, int& fd, int& kernel_port) {
        Controller now;
        if (!read_controller(root, index, now)) {
            int error = errno;
            log_line("cannot read the ports of vhci_hcd." + std::to_string(index) + ": " + strerror(error));
            return error;
        }
        for (const auto& p : now.ports) {
            if (!p.high_speed || p.state != port_free)
                continue;
            int pair[2];
            // pair[0] becomes the hub's end and pair[1] goes to the kernel. Both must be closed on
            // failure, or each failed attempt would leak descriptors.
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                return errno;
            int error = attach_port(root, p.port, pair[1], devid, speed);
            close(pair[1]); // the kernel holds its own reference
            if (error == 0) {
                fd = pair[0];
                kernel_port = p.port;
                return 0;
            }
            close(pair[0]);
            if (error != EBUSY && error != EINVAL) { // those two: taken meanwhile, try the next
                log_line("attaching port " + std::to_string(p.port) + " of vhci_hcd." + std::to_string(index) +
                         " failed: " + strerror(error));
                return error;
            }
        }
        log_line("no free high-speed port left on vhci_hcd." + std::to_string(index));
        return EBUSY;
    };
    link.detach = [root](int kernel_port) { (void)detach_port(root, kernel_port); };
    char* text = nullptr;
    // Copied before the hub exists, so running out of memory leaves no hub and no thread to undo.
    if (bus_id && !(text = strdup(identity.bus_id.c_str()))) {
        errno = ENOMEM;
        return -1;
    }
    int fd = hub_open(port_count, identity, std::move(link));
    if (fd < 0) {
        free(text);
        return -1;
    }
    if (id)
        *id = identity.id;
    if (usb_busnum)
        *usb_busnum = identity.busnum;
    if (bus_id)
        *bus_id = text;
    return fd;
}

bool owns(int fd) { return find_hub(fd) != nullptr; }

int hub_close(int fd)
{
    std::shared_ptr<Hub> hub;
    {
        // Removing the hub from the table first means that of two concurrent closes one gets
        // EBADF, and that no new call can find the hub.
        std::lock_guard lock(table_mutex);
        auto it = hubs.find(fd);
        if (it == hubs.end()) {
            errno = EBADF;
            return -1;
        }
        hub = it->second;
        hubs.erase(it);
    }
    {
        std::lock_guard lock(hub->mutex);
        hub->closed = true;
        for (uint8_t n = 1; n <= hub->port_count; ++n)
            end_link(*hub, n);
        hub->queue.clear();
        hub->urbs.clear();
        // Wakes threads waiting in hub_fetch_work, which then see closed and return EBADF without
        // sitting out their wait.
        hub->work_ready.notify_all();
        wake_poller(*hub);
    }
    // Joined with no lock held, because the poller needs the hub's lock to close the sockets and
    // finish.
    hub->poller.join();
    return 0;
}

int hub_fetch_work(int fd, usb_vhci_work* work)
{
    auto hub = find_hub(fd);
    if (!work) {
        errno = EINVAL;
        return -1;
    }
    if (!hub) {
        errno = EBADF;
        return -1;
    }
    std::unique_lock lock(hub->mutex);
    // Fixed once for the whole call, so wake-ups that bring no usable work do not start the wait
    // again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(USB_VHCI_FETCH_WAIT_MS);
    for (;;) {
        if (hub->closed) {
            errno = EBADF;
            return -1;
        }
        while (!hub->queue.empty()) {
            Work w = hub->queue.front();
            hub->queue.pop_front();
            *work = usb_vhci_work {};
            work->type = w.kind;
            if (w.kind == USB_VHCI_WORK_TYPE_PORT_STAT) {
                work->work.port_stat = w.stat;
                return 0;
            }
            auto it = hub->urbs.find(w.handle);
            if (w.kind == USB_VHCI_WORK_TYPE_CANCEL_URB) {
                // The handle counts as live if the kernel still waits for the URB or if its port
                // dropped it. In neither case is there anything left to cancel.
                if (it == hub->urbs.end() && !hub->cancelled.count(w.handle))
                    continue; // given back meanwhile
                work->work.handle = w.handle;
                return 0;
            }
            if (it == hub->urbs.end())
                continue; // unlinked or dropped while queued
            Urb& u = it->second;
            // From here on an unlink or a dropped port has to go through cancel work.
            u.fetched = true;
            // SET_ADDRESS goes to address 0, where a device answers after a reset; the kernel's
            // URBs carry the address it assigned.
            work->work.urb = urb_record(w.handle, u, u.synthetic ? 0 : hub->ports[u.port].address);
            // 1 tells the caller that hub_fetch_data has OUT data or packet descriptors to
            // deliver, 0 that the record is complete.
            return !u.command.out_data.empty() || !u.command.iso.empty() ? 1 : 0;
        }
        // A timeout with work already in the queue does not fail the call; the loop takes that
        // work first.
        if (hub->work_ready.wait_until(lock, deadline) == std::cv_status::timeout && hub->queue.empty()) {
            errno = hub->closed ? EBADF : ETIMEDOUT;
            return -1;
        }
    }
}

int hub_fetch_data(int fd, const usb_vhci_urb* urb)
{
    auto hub = find_hub(fd);
    if (!urb) {
        errno = EINVAL;
        return -1;
    }
    if (!hub) {
        errno = EBADF;
        return -1;
    }
    std::lock_guard lock(hub->mutex);
    if (hub->closed) {
        errno = EBADF;
        return -1;
    }
    auto it = hub->urbs.find(urb->handle);
    if (it == hub->urbs.end() || !it->second.fetched) {
        errno = ENOENT;
        return -1;
    }
    const Command& c = it->second.command;
    // Room counts as zero when the caller passes no array, so a missing buffer is refused if there
    // is something to copy into it. For isochronous IN the packets are filled in and no data is
    // copied.
    size_t packet_room = urb->iso_packets && urb->packet_count > 0 ? static_cast<size_t>(urb->packet_count) : 0;
    size_t data_room = urb->buffer && urb->buffer_length > 0 ? static_cast<size_t>(urb->buffer_length) : 0;
    if (c.iso.size() > packet_room || c.out_data.size() > data_room) {
        errno = EINVAL;
        return -1;
    }
    for (size_t i = 0; i < c.iso.size(); ++i)
        urb->iso_packets[i] = usb_vhci_iso_packet {c.iso[i].offset, static_cast<int32_t>(c.iso[i].length), 0,
                                                   USB_VHCI_STATUS_PENDING};
    if (!c.out_data.empty())
        memcpy(urb->buffer, c.out_data.data(), c.out_data.size());
    return 0;
}

int hub_giveback(int fd, const usb_vhci_urb* urb)
{
    auto hub = find_hub(fd);
    if (!urb) {
        errno = EINVAL;
        return -1;
    }
    if (!hub) {
        errno = EBADF;
        return -1;
    }
    std::unique_lock lock(hub->mutex);
    if (hub->closed) {
        errno = EBADF;
        return -1;
    }
    // The port was disabled or disconnected after the fetch, so there is no one to reply to. The
    // give-back succeeds whatever its status and ends the handle's life.
    if (hub->cancelled.erase(urb->handle))
        return 0;
    auto it = hub->urbs.find(urb->handle);
    if (it == hub->urbs.end() || !it->second.fetched) {
        errno = ENOENT;
        return -1;
    }
    Urb& u = it->second;
    uint8_t n = u.port;
    if (u.synthetic) {
        hub->urbs.erase(it);
        // The generation is bits 32 to 47 of the handle, which the cast cuts out. The port number
        // is copied before the erase, which invalidates u.
        address_given_back(*hub, n, static_cast<uint16_t>(urb->handle >> 32), urb->status);
        return 0;
    }
    std::vector<std::vector<uint8_t>> replies;
    if (!u.unlinks.empty() && urb->status == USB_VHCI_STATUS_CANCELED) {
        // Unlinked: the kernel gives the URB back with the unlink's status, and no RET_SUBMIT may follow.
        replies.push_back(encode_ret_unlink(u.unlinks[0], -ECONNRESET));
        // With unlinks 41 and 42 pending, 41 gets -ECONNRESET and 42 gets 0, since by then the URB
        // is already gone.
        for (size_t i = 1; i < u.unlinks.size(); ++i)
            replies.push_back(encode_ret_unlink(u.unlinks[i], 0));
    } else {
        std::vector<uint8_t> ret;
        // On a record that does not fit, the URB is left pending, so the client can give it back
        // again with a corrected record.
        if (int error = ret_submit_of(u, *urb, ret); error != 0) {
            errno = error;
            return -1;
        }
        replies.push_back(std::move(ret));
        // RET_SUBMIT goes first and the unlinks follow with status 0, which tells the kernel that
        // the URB had already completed.
        for (uint32_t seqnum : u.unlinks) // completed before the cancel reached the device
            replies.push_back(encode_ret_unlink(seqnum, 0));
    }
    hub->urbs.erase(it);
    send_after(lock, hub->ports[n], replies);
    return 0;
}

int hub_port(int fd, int command, uint8_t port, uint8_t value)
{
    using namespace usb_vhci_proto;
    auto hub = find_hub(fd);
    if (!hub) {
        errno = EBADF;
        return -1;
    }
    std::lock_guard lock(hub->mutex);
    if (hub->closed) {
        errno = EBADF;
        return -1;
    }
    // Port 0 is refused because that entry of the table is unused. The value is checked for a
    // connect alone; other commands read it as a flag or ignore it.
    if (port < 1 || port > hub->port_count || (command == port_connect && value > USB_VHCI_DATA_RATE_HIGH)) {
        errno = EINVAL;
        return -1;
    }
    Port& p = hub->ports[port];
    int error = 0;
    switch (command) {
    case port_connect:
        error = connect(*hub, port, value);
        break;
    case port_disconnect:
        disconnect(*hub, port);
        break;
    case port_disable:
        // There is no link or URB to end here, so just the bits change. As with resume and
        // overcurrent below, no work is queued and the change is kept until the port's next
        // report.
        if (p.state == PortState::empty || p.state == PortState::disabled) {
            p.status &= static_cast<uint16_t>(~USB_VHCI_PORT_STAT_ENABLE);
            p.change |= USB_VHCI_PORT_STAT_C_ENABLE;
        } else {
            disable_port(*hub, port);
        }
        break;
    case port_resumed:
        p.status &= static_cast<uint16_t>(~USB_VHCI_PORT_STAT_SUSPEND);
        p.change |= USB_VHCI_PORT_STAT_C_SUSPEND;
        break;
    case port_overcurrent:
        p.status = value ? (p.status | USB_VHCI_PORT_STAT_OVERCURRENT)
                         : (p.status & static_cast<uint16_t>(~USB_VHCI_PORT_STAT_OVERCURRENT));
        p.change |= USB_VHCI_PORT_STAT_C_OVERCURRENT;
        break;
    case port_reset_done:
        reset_done(*hub, port, value != 0);
        break;
    default:
        error = EINVAL;
    }
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

} // namespace usbip
