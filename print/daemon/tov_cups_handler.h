// A connection's request loop: read one request at a time through the print
// support library's framing, dispatch it, send the reply if there is one.
#pragma once

#include "tov_cups_api.h"
#include "tov_cups_limits.h"

// Moves messages over a connection it neither opens nor closes.
class TovSocketTransfer {
public:
    explicit TovSocketTransfer(int fd) : fd(fd) {}
    // One message: 0 with a heap block the caller frees, 186 when the peer
    // closed the connection, another status for a failed read.
    int receive(void** data, unsigned long* size, int flags);
    // A ReplyHeader message, then the body message; 0 or the first failure.
    int send(void* data, unsigned long size, int flags);

private:
    int fd;
};

class TovCUPSHandler {
public:
    explicit TovCUPSHandler(TovCUPSApi&) {} // the dispatcher has no state to keep
    // With time limits other than the program's (the daemon's own tests).
    TovCUPSHandler(TovCUPSApi&, const ServeLimits& limits) : limits(limits) {}
    // Serves the connection until the client closes it, a receive fails, a
    // request does not arrive whole within the time limit or announces a
    // length beyond kLargestMessageLength.
    virtual void receiveMessage(int fd);

private:
    void serve(int fd, int pollFd, TovSocketTransfer& transfer);

    TovCUPSApi api;
    ServeLimits limits;
};

// How the wait for one whole request on a connection ended.
enum class Arrival {
    kReadable,  // a whole message is queued, or the peer has closed: receive it
    kTooLarge,  // its length word exceeds kLargestMessageLength
    kLate,      // not whole within the time limit
    kFailed,    // the wait itself failed
};

// Waits, up to seconds, until the connection holds one whole message of the
// print library's framing (a 32-bit length word, then that many bytes)
// without reading any of it: the receive that follows neither blocks nor
// allocates more than kLargestMessageLength. pollFd is an epoll descriptor
// that watches fd, edge-triggered, for input and hang-up.
Arrival AwaitRequest(int fd, int pollFd, int seconds);
