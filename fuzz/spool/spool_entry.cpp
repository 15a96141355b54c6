// The print support library's stand-in with its connect renamed: its calls
// to the session print service reach the run's prepared socket.
#include <cerrno>

namespace spool_fuzz {
int offered = -1;
unsigned connects = 0;
} // namespace spool_fuzz

#define connect_unix fake_connect_unix
#include "spool/tovspool.cpp"
#undef connect_unix

int tovhost::fake_connect_unix(const char* path)
{
    if (strcmp(path, TOV_SPOOL_SERVICE_PATH) != 0)
        __builtin_trap();
    ++spool_fuzz::connects;
    int fd = spool_fuzz::offered;
    spool_fuzz::offered = -1;
    if (fd < 0)
        errno = ECONNREFUSED;
    return fd;
}
