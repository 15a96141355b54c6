// The transport stand-in with its connect renamed: the tools reach the run's
// prepared socket instead of a service's endpoint.
#include "tools_seams.h"

#include <cerrno>

#define connect_unix fake_connect_unix
#include "msg/tovmsg.cpp"
#undef connect_unix

namespace {

int offered = -1;
tools_fuzz::Connects seen {};
unsigned pause_count = 0;

} // namespace

int tovhost::fake_connect_unix(const char* path)
{
    seen.path = path;
    ++seen.count;
    int fd = offered;
    offered = -1;
    if (fd < 0)
        errno = ECONNREFUSED;
    return fd;
}

namespace tools_fuzz {

void offer_connection(int fd)
{
    offered = fd;
    seen = {};
    pause_count = 0;
}

const Connects& connects() { return seen; }
unsigned pauses() { return pause_count; }

} // namespace tools_fuzz

// sdcutil's pause between passes.
void fuzz_tools_pause(unsigned) { ++pause_count; }
