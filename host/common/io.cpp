/*
 * Moves whole buffers through file descriptors, hiding short transfers and interrupted calls from
 * the caller, and connects Unix stream sockets. Both read functions share one loop, which takes an
 * optional deadline and tells an end of stream before the first byte from one inside the buffer.
 * The write functions loop until the kernel has taken everything; they report plain success or
 * failure, so part of the data may be out when they return false.
 */
#include "io.h"

#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovhost {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd has data or its end; false (errno set, ETIMEDOUT when the
// deadline passed) otherwise.
bool readable_before(int fd, Clock::time_point deadline)
{
    for (;;) {
        // Computed anew on every round, so a signal that interrupts poll does not prolong the
        // wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p {fd, POLLIN, 0};
        // A passed deadline becomes a timeout of 0, because a negative one would make poll wait
        // forever. Data that is already there is still accepted.
        int r = poll(&p, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
        if (r > 0)
            return true;
        if (r == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR)
            return false;
    }
}

// Reads exactly n bytes; with a deadline, each read waits for data until then.
IoResult read_until(int fd, unsigned char* p, size_t n, const Clock::time_point* deadline)
{
    size_t done = 0;
    while (done < n) {
        if (deadline && !readable_before(fd, *deadline))
            return IoResult::error;
        ssize_t r = read(fd, p + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return IoResult::error;
        // For n = 8, an end after 0 bytes is closed_at_start and an end after 3 bytes is
        // closed_inside.
        if (r == 0)
            return done == 0 ? IoResult::closed_at_start : IoResult::closed_inside;
        done += static_cast<size_t>(r);
    }
    return IoResult::ok;
}

} // namespace

IoResult read_full(int fd, void* buffer, size_t n)
{
    return read_until(fd, static_cast<unsigned char*>(buffer), n, nullptr);
}

IoResult read_full_within(int fd, void* buffer, size_t n, int timeout_ms)
{
    // Fixed once for the whole buffer, so a peer that sends single bytes cannot renew the timeout.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    return read_until(fd, static_cast<unsigned char*>(buffer), n, &deadline);
}

bool write_full(int fd, const void* buffer, size_t n)
{
    auto* p = static_cast<const unsigned char*>(buffer);
    size_t done = 0;
    while (done < n) {
        ssize_t w = send(fd, p + done, n - done, MSG_NOSIGNAL);
        // send works on sockets alone; pipes and files take this path. It stands before the EINTR
        // test so that an interrupted write is retried too.
        if (w < 0 && errno == ENOTSOCK)
            w = write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

bool write_iov_full(int fd, iovec* iov, int count)
{
    while (count > 0) {
        msghdr message {};
        message.msg_iov = iov;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        auto left = static_cast<size_t>(sent);
        // Steps over the iovecs that went out in full, then trims the one cut in the middle. With
        // lengths 8 and 100 and 50 bytes sent, the second starts 42 bytes further on and has 58
        // left.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

int connect_unix(const char* path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (!path || strlen(path) >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(address.sun_path, path);
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.ok())
        return -1;
    while (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno != EINTR)
            return -1; // the socket is closed, errno kept
    }
    // The caller now owns the descriptor and has to close it.
    return fd.release();
}

} // namespace tovhost
