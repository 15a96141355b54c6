// What one local user can hold of the daemon, and for how long. Each bound
// keeps a client, or a scheduler that stops answering, from holding root's
// processes and memory for ever.
#pragma once

#include "tov_cups_protocol.h"

#include <cstdint>

// Connection processes that serve one user other than root at once; a
// further connection of that user is closed at once.
constexpr int kUserConnectionLimit = 16;
// Seconds a connection has to send one whole request, counted from the
// moment the connection process waits for it; then the connection ends.
constexpr int kRequestTimeLimitSeconds = 30;
// Seconds an lpadmin run may take; then it is killed and the connection goes on.
constexpr int kLpadminTimeLimitSeconds = 120;
// Seconds the scheduler has to answer the question about a queue.
constexpr int kSchedulerQuestionSeconds = 30;
// Longest message body read. The largest request is an add of 643 bytes;
// anything up to a page is still read and refused by its handler for its
// size, and a length word beyond ends the connection before any of it is read.
constexpr uint32_t kLargestMessageLength = 4096;
static_assert(kLargestMessageLength >= sizeof(AddPrinterRequest));

// The time limits of one connection process (the program uses the constants
// above; the daemon's classes take them as a record).
struct ServeLimits {
    int requestSeconds = kRequestTimeLimitSeconds;
    int lpadminSeconds = kLpadminTimeLimitSeconds;
};
