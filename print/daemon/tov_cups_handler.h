// A connection's request loop: read one request at a time through the print
// support library's framing, dispatch it, send the reply if there is one.
#pragma once

#include "tov_cups_api.h"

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
    // Serves the connection until the client closes it or a receive fails.
    virtual void receiveMessage(int fd);

private:
    TovCUPSApi api;
};
