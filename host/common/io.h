// Whole-buffer socket I/O and Unix socket connects for the stand-ins, the
// peers in sim/ and the tests (link tovhost_common, include "common/io.h").
// Every partial-read or partial-write loop over a whole buffer goes through here.
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <sys/uio.h>

namespace tovhost {

enum class IoResult { ok, closed_at_start, closed_inside, error };

// Reads exactly n bytes, retrying on EINTR and short reads.
IoResult read_full(int fd, void* buffer, size_t n);
// As read_full, but gives up when the n bytes have not all come within
// timeout_ms: IoResult::error with errno ETIMEDOUT.
IoResult read_full_within(int fd, void* buffer, size_t n, int timeout_ms);
// Writes exactly n bytes (MSG_NOSIGNAL on sockets, so a gone peer is an error, not SIGPIPE).
bool write_full(int fd, const void* buffer, size_t n);
// Writes every iovec in full with sendmsg (MSG_NOSIGNAL), so a packet goes out
// in one call when the socket has room, without being copied together first.
// The iovecs are consumed.
bool write_iov_full(int fd, struct iovec* iov, int count);
// A connected close-on-exec Unix stream socket, or -1 (errno set).
int connect_unix(const char* path);

} // namespace tovhost
