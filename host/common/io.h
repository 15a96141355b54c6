// Whole-buffer socket I/O and Unix socket connects for the stand-ins.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace tovhost {

enum class IoResult { ok, closed_at_start, closed_inside, error };

// Reads exactly n bytes, retrying on EINTR and short reads.
IoResult read_full(int fd, void* buffer, size_t n);
// Writes exactly n bytes (MSG_NOSIGNAL on sockets, so a gone peer is an error, not SIGPIPE).
bool write_full(int fd, const void* buffer, size_t n);
// A connected close-on-exec Unix stream socket, or -1 (errno set).
int connect_unix(const char* path);

} // namespace tovhost
