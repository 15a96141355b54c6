/*
 * Stands in for the kernel: the link's attach callback makes a socketpair, hands one end to the
 * library and keeps the other for the test. The free functions then work on that kept end: submit,
 * control and unlink build commands, send_bytes writes them once encoded, and read_reply, quiet
 * and sees_end observe what comes back. One mutex guards the lists of attachments and detachments,
 * since the callbacks and the test may run in different threads.
 */
#include "kernel_double.h"

#include "common/io.h"

#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace usbip_test {

usbip::Link KernelDouble::link()
{
    usbip::Link link;
    link.attach = [this](int speed, uint32_t devid, int& fd, int& kernel_port) {
        std::lock_guard lock(mutex_);
        // A refusal comes before the socketpair, so it leaves no attachment and the count stays as
        // it was.
        if (refuse_)
            return refuse_;
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return errno;
        // The end is shared by pointer, so a copy returned by last() keeps the socket open. Kernel
        // ports start at 100 and can't be mistaken for hub ports 1 and 2.
        Attached a {speed, devid, next_port_++, std::make_shared<tovhost::UniqueFd>(pair[1])};
        attached_.push_back(a);
        fd = pair[0];
        kernel_port = a.kernel_port;
        return 0;
    };
    link.detach = [this](int kernel_port) {
        std::lock_guard lock(mutex_);
        detached_.push_back(kernel_port);
    };
    return link;
}

std::optional<Attached> KernelDouble::last() const
{
    std::lock_guard lock(mutex_);
    if (attached_.empty())
        return std::nullopt;
    return attached_.back();
}

size_t KernelDouble::attach_count() const
{
    std::lock_guard lock(mutex_);
    return attached_.size();
}

std::vector<int> KernelDouble::detached() const
{
    std::lock_guard lock(mutex_);
    return detached_;
}

bool send_bytes(int fd, const std::vector<uint8_t>& bytes) { return tovhost::write_full(fd, bytes.data(), bytes.size()); }

std::optional<ReadReply> read_reply(int fd, bool with_data, int timeout_ms)
{
    uint8_t head[48];
    if (tovhost::read_full_within(fd, head, sizeof(head), timeout_ms) != tovhost::IoResult::ok)
        return std::nullopt;
    ReadReply r;
    r.header = usbip::decode_reply_header(head);
    // An OUT reply also has an actual_length but no data behind it; reading for it would wait for
    // bytes that never come.
    if (with_data && r.header.command == usbip::ret_submit && r.header.actual_length > 0) {
        r.data.resize(static_cast<size_t>(r.header.actual_length));
        if (tovhost::read_full_within(fd, r.data.data(), r.data.size(), timeout_ms) != tovhost::IoResult::ok)
            return std::nullopt;
    }
    if (r.header.command == usbip::ret_submit)
        for (int32_t i = 0; i < r.header.packet_count; ++i) {
            uint8_t d[16];
            if (tovhost::read_full_within(fd, d, sizeof(d), timeout_ms) != tovhost::IoResult::ok)
                return std::nullopt;
            r.iso.push_back(usbip::decode_iso(d));
        }
    return r;
}

bool quiet(int fd, int timeout_ms)
{
    pollfd p {fd, POLLIN, 0};
    // A hang-up wakes poll as well, so a closed peer doesn't count as quiet.
    return poll(&p, 1, timeout_ms) == 0;
}

bool sees_end(int fd, int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 50) == 1) {
            char c;
            // Takes one byte per round, so replies still unread are drained before the end shows.
            // ECONNRESET also means the peer has closed.
            ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return true;
        }
    }
    return false;
}

usbip::Command submit(uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t ep, int32_t length)
{
    usbip::Command c;
    c.command = usbip::cmd_submit;
    c.seqnum = seqnum;
    c.devid = devid;
    c.direction = direction;
    c.ep = ep;
    c.transfer_length = length;
    // An OUT command carries its payload after the header, here zeros; an IN command carries none.
    if (direction == usbip::dir_out)
        c.out_data.assign(static_cast<size_t>(length), 0);
    return c;
}

usbip::Command control(uint32_t seqnum, uint32_t devid, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                       uint16_t wIndex, uint16_t wLength)
{
    // Bit 7 of bmRequestType is the direction: 0x80 gives IN, 0x00 gives OUT.
    usbip::Command c = submit(seqnum, devid, (bmRequestType & 0x80) ? usbip::dir_in : usbip::dir_out, 0, wLength);
    // Setup fields are little-endian: wValue 0x0100 becomes the bytes 00 01.
    uint8_t setup[8] = {bmRequestType,
                        bRequest,
                        static_cast<uint8_t>(wValue),
                        static_cast<uint8_t>(wValue >> 8),
                        static_cast<uint8_t>(wIndex),
                        static_cast<uint8_t>(wIndex >> 8),
                        static_cast<uint8_t>(wLength),
                        static_cast<uint8_t>(wLength >> 8)};
    memcpy(c.setup, setup, sizeof(setup));
    return c;
}

usbip::Command unlink(uint32_t seqnum, uint32_t devid, uint32_t target)
{
    usbip::Command c;
    c.command = usbip::cmd_unlink;
    c.seqnum = seqnum;
    c.devid = devid;
    c.unlink_seqnum = target;
    return c;
}

} // namespace usbip_test
