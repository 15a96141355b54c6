#include "tov_cups_server.h"

#include "tov_cups_handler.h"
#include "tov_cups_trace.h"
#include "tov_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/single_threaded.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char* kSocketDir = "/var/rvl";
constexpr int kListenBacklog = 1000;
constexpr unsigned kSocketMode = 0777; // every local user may connect

} // namespace

TovCUPSServer::~TovCUPSServer()
{
    if (listenFd > 0)
        close(listenFd);
}

namespace {

// The steps of init up to listen(); 0 or the failure's status.
int BindAndListen(int& listenFd, const std::string& path)
{
    if (!IsDirExist(kSocketDir)) {
        TOVCUPS_TRACE(kLevelError, "socket dir %s not exist!", kSocketDir);
        return TOV_E_SYSCALL;
    }
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    static_assert(sizeof(address) == 110);
    TOVCUPS_TRACE(kLevelProgress, "socket path is %s", path.c_str());
    if (listenFd != 0) {
        TOVCUPS_TRACE(kLevelError, "Already init server, fail and exit.");
        return TOV_E_INVALID;
    }
    listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        TOVCUPS_TRACE(kLevelError, "create socket failed. %s", strerror(errno));
        return TOV_E_SYSCALL;
    }
    address.sun_family = AF_UNIX;
    tov_strncpy_s(address.sun_path, sizeof(address.sun_path), path.c_str(), static_cast<size_t>(-1));
    unlink(address.sun_path); // a socket file left by an earlier run
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        TOVCUPS_TRACE(kLevelError, "bind= %s", errstr(TOV_E_SYSCALL));
        return TOV_E_SYSCALL;
    }
    int status = ModifyDirMode(address.sun_path, kSocketMode);
    if (status != 0) {
        __TovTrace(kModPrintUtil, kLevelError, "", "", 0, "Change socket fd mode error. status = %d", status);
        return status;
    }
    if (listen(listenFd, kListenBacklog) != 0) {
        TOVCUPS_TRACE(kLevelError, "listen= %s", strerror(errno));
        return TOV_E_SYSCALL;
    }
    return TOV_OK;
}

// A fork of the daemon. The only fork handlers registered in it are
// tcmalloc's, which lock every size class's central list before the fork and
// unlock them after it: with one thread no other thread can hold those locks,
// so this only writes to each of their pages in both processes, copying them
// (about a third of a connection's page faults). _Fork is fork without the
// handlers. It relies on libcups not being loaded here (cups_library.h): the
// libraries that come with it register handlers that renew their random
// state and tokens in a child. Should the daemon ever run a second thread,
// fork with its handlers is used; so it is under ThreadSanitizer, whose own
// thread only its fork interceptor brings through a fork.
pid_t ForkConnectionProcess()
{
#if defined(__SANITIZE_THREAD__)
    return fork();
#else
    return __libc_single_threaded ? _Fork() : fork();
#endif
}

// Ends a connection process whose client is done. _exit: the exit handlers
// and destructors of the libraries would only touch copy-on-write pages of a
// process that is over, and nothing is left to flush (each trace record is
// one write; no code of the connection process writes through stdio). Built
// with AddressSanitizer, exit runs its leak check.
[[noreturn]] void EndConnectionProcess()
{
#if defined(__SANITIZE_ADDRESS__)
    exit(0);
#else
    _exit(0);
#endif
}

} // namespace

int TovCUPSServer::init(const std::string& path)
{
    int status = BindAndListen(listenFd, path);
    __TovLog(status == TOV_OK ? kLevelProgress : kLevelError, "", "", 0, TovLocalise(kMsgSocketSetUp), path.c_str());
    return status;
}

int TovCUPSServer::accept()
{
    TOVCUPS_TRACE(kLevelProgress, "starting accept on server fd=%d", listenFd);
    sockaddr_un address;
    socklen_t length = sizeof(address);
    int fd = ::accept(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    if (fd < 0) {
        TOVCUPS_TRACE(kLevelError, "Accept error: %s", strerror(errno));
        return fd;
    }
    TOVCUPS_TRACE(kLevelProgress, "Received a client connection: fd=%d", fd);
    // No lpadmin run may inherit a client's connection.
    int flags = fcntl(fd, F_GETFD);
    if (flags != -1)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    return fd;
}

int TovCUPSProcess::run(int fd, TovCUPSHandler& handler)
{
    if (fd < 0) {
        TOVCUPS_TRACE(kLevelError, "Invalid parameter.");
        return TOV_E_INVALID;
    }
    pid_t child = ForkConnectionProcess();
    if (child < 0) {
        TOVCUPS_TRACE(kLevelError, "Fork process error. %s", strerror(errno));
        close(fd);
        return TOV_E_SYSCALL;
    }
    if (child == 0) {
        handler.receiveMessage(fd);
        // The client learns that its requests are done (an add or a delete
        // has no reply) from the end of the connection. Closing it here ends
        // the connection when serving ends, not after the exit has torn down
        // every mapping of this process, which the client would wait out.
        close(fd);
        EndConnectionProcess();
    }
    ++childCount;
    close(fd);
    return TOV_OK;
}
