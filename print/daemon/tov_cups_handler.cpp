#include "tov_cups_handler.h"

#include "tov_cups_protocol.h"
#include "tov_trace_ids.h"
#include "tovbase.h"
#include "tovspool.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

int TovSocketTransfer::receive(void** data, unsigned long* size, int flags)
{
    unsigned char* body = nullptr;
    unsigned int length = 0;
    int status = TovPrnTransRecvData(fd, &body, &length, flags);
    if (status == 0) {
        *data = body;
        *size = length;
    }
    return status;
}

int TovSocketTransfer::send(void* data, unsigned long size, int flags)
{
    if (!data) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "Parameter invalid.");
        return TOV_E_INVALID;
    }
    ReplyHeader header {kReplyType, static_cast<uint32_t>(size), 0};
    int status = TovPrnTransSendData(fd, reinterpret_cast<unsigned char*>(&header), sizeof(header), flags);
    if (status != 0)
        return status;
    return TovPrnTransSendData(fd, static_cast<unsigned char*>(data), static_cast<unsigned>(size), flags);
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLengthWordSize = 4;
// At most this much is read and dropped as a connection ends (more than a
// socket's buffer holds).
constexpr size_t kDiscardLimit = 1024 * 1024;

// Bytes queued on fd, or -1.
int QueuedBytes(int fd)
{
    int queued = 0;
    return ioctl(fd, FIONREAD, &queued) == 0 ? queued : -1;
}

// Whether the peer has shut down its sending side (or the connection broke).
bool PeerClosed(int fd)
{
    pollfd p {fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Whether what is queued settles the wait: a whole message, a length word too
// large, or a peer that sends no more. False while more may come.
bool Settled(int fd, Arrival& arrival)
{
    int queued = QueuedBytes(fd);
    if (queued < 0) {
        arrival = Arrival::kFailed;
        return true;
    }
    arrival = Arrival::kReadable;
    if (static_cast<size_t>(queued) >= kLengthWordSize) {
        uint32_t length = 0;
        if (recv(fd, &length, sizeof(length), MSG_PEEK | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof(length))) {
            arrival = Arrival::kFailed;
            return true;
        }
        if (length > kLargestMessageLength) {
            arrival = Arrival::kTooLarge;
            return true;
        }
        if (static_cast<size_t>(queued) >= kLengthWordSize + length)
            return true;
    }
    // The receive tells a close between messages from one inside a message.
    return PeerClosed(fd);
}

// An epoll descriptor watching fd, edge-triggered: each arrival of bytes or
// the peer's close wakes the wait once, however much stays queued.
int WatchConnection(int fd)
{
    int pollFd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event {};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.fd = fd;
    if (pollFd >= 0 && epoll_ctl(pollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
        close(pollFd);
        return -1;
    }
    return pollFd;
}

} // namespace

Arrival AwaitRequest(int fd, int pollFd, int seconds)
{
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        Arrival arrival = Arrival::kReadable;
        if (Settled(fd, arrival))
            return arrival;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Arrival::kLate;
        epoll_event event {};
        if (epoll_wait(pollFd, &event, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return Arrival::kFailed;
    }
}

namespace {

// Reads and drops what the connection holds, without waiting: a connection
// closed with unread bytes would reach its client as a reset, not as an end.
void Discard(int fd)
{
    char scrap[4096];
    for (size_t dropped = 0; dropped < kDiscardLimit;) {
        ssize_t n = recv(fd, scrap, sizeof(scrap), MSG_DONTWAIT);
        if (n <= 0)
            return;
        dropped += static_cast<size_t>(n);
    }
}

// Waits for the next request within the limits; false, after one level-4
// record, when the connection is to end without reading it.
bool RequestArrives(int fd, int pollFd, int seconds)
{
    Arrival arrival = AwaitRequest(fd, pollFd, seconds);
    if (arrival != Arrival::kReadable)
        Discard(fd);
    switch (arrival) {
    case Arrival::kReadable: return true;
    case Arrival::kTooLarge:
        // What the print library says of a length it does not carry.
        TOV_TRACE(kModPrintDaemon, kLevelError, "Receive message header error, %d.", TOV_E_TOO_LARGE);
        return false;
    case Arrival::kLate:
        TOV_TRACE(kModPrintDaemon, kLevelError, "No whole request within %d s: connection ended.", seconds);
        return false;
    case Arrival::kFailed: break;
    }
    TOV_TRACE(kModPrintDaemon, kLevelError, "Receive message header error, %d.", TOV_E_SYSCALL);
    return false;
}

} // namespace

void TovCUPSHandler::receiveMessage(int fd)
{
    TovSocketTransfer transfer(fd);
    if (fd < 0) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "Invalid parameter.");
        return;
    }
    int pollFd = WatchConnection(fd);
    if (pollFd < 0) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "Cannot watch the connection: %s", strerror(errno));
        return;
    }
    serve(fd, pollFd, transfer);
    close(pollFd);
}

void TovCUPSHandler::serve(int fd, int pollFd, TovSocketTransfer& transfer)
{
    // Who asks decides what may be done for them.
    api.setPeer(ReadPeer(fd));
    api.setLpadminSeconds(limits.lpadminSeconds);
    void* request = nullptr;
    void* reply = nullptr;
    for (;;) {
        unsigned long length = 0;
        unsigned long replyLength = 0;
        if (!RequestArrives(fd, pollFd, limits.requestSeconds))
            return;
        int status = transfer.receive(&request, &length, 0);
        if (status == TOV_E_PEER_CLOSED) {
            TOV_TRACE(kModPrintDaemon, kLevelProgress, "Connection shutdown. Read length %d.",
                      static_cast<int>(length));
            return;
        }
        if (status != 0) {
            TOV_TRACE(kModPrintDaemon, kLevelError, "Receive message header error, %d.", status);
            return;
        }
        TOV_TRACE(kModPrintDaemon, kLevelProgress, "Get message body length: %d.", static_cast<int>(length));
        if (length == 0) {
            // An empty message is not dispatched; the client is given a pause.
            free(request);
            request = nullptr;
            TovSleep(1000);
            continue;
        }
        status = api.run(request, length, &reply, &replyLength);
        if (status != 0)
            TOV_TRACE(kModPrintDaemon, kLevelError, "Run API error, %d.", status);
        if (replyLength != 0) {
            transfer.send(reply, replyLength, 0);
            free(reply);
            reply = nullptr;
        }
        free(request);
        request = nullptr;
    }
}
