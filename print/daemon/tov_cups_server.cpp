#include "tov_cups_server.h"

#include "tov_cups_handler.h"
#include "tov_trace_ids.h"
#include "tovbase.h"
#include "tov_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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
        TOV_TRACE(kModPrintDaemon, kLevelError, "socket dir %s not exist!", kSocketDir);
        return TOV_E_SYSCALL;
    }
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    static_assert(sizeof(address) == 110);
    TOV_TRACE(kModPrintDaemon, kLevelProgress, "socket path is %s", path.c_str());
    if (listenFd != 0) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "Already init server, fail and exit.");
        return TOV_E_INVALID;
    }
    listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "create socket failed. %s", strerror(errno));
        return TOV_E_SYSCALL;
    }
    address.sun_family = AF_UNIX;
    tov_strncpy_s(address.sun_path, sizeof(address.sun_path), path.c_str(), static_cast<size_t>(-1));
    unlink(address.sun_path); // a socket file left by an earlier run
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "bind= %s", errstr(TOV_E_SYSCALL));
        return TOV_E_SYSCALL;
    }
    int status = ModifyDirMode(address.sun_path, kSocketMode);
    if (status != 0) {
        TOV_TRACE(kModPrintUtil, kLevelError, "Change socket fd mode error. status = %d", status);
        return status;
    }
    if (listen(listenFd, kListenBacklog) != 0) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "listen= %s", strerror(errno));
        return TOV_E_SYSCALL;
    }
    return TOV_OK;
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
    TOV_TRACE(kModPrintDaemon, kLevelProgress, "starting accept on server fd=%d", listenFd);
    sockaddr_un address;
    socklen_t length = sizeof(address);
    int fd = ::accept(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    if (fd < 0) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "Accept error: %s", strerror(errno));
        return fd;
    }
    TOV_TRACE(kModPrintDaemon, kLevelProgress, "Received a client connection: fd=%d", fd);
    // No lpadmin run may inherit a client's connection.
    int flags = fcntl(fd, F_GETFD);
    if (flags != -1)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    return fd;
}

int TovCUPSProcess::run(int fd, TovCUPSHandler& handler)
{
    if (fd < 0) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "Invalid parameter.");
        return TOV_E_INVALID;
    }
    // A connection process ends with exit(), which flushes every stdio
    // stream: whatever the daemon holds buffered would reach its file once
    // from each connection process and again from the daemon.
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "Fork process error. %s", strerror(errno));
        close(fd);
        return TOV_E_SYSCALL;
    }
    if (child == 0) {
        handler.receiveMessage(fd);
        // The client learns that its requests are done (an add or a delete
        // has no reply) from the end of the connection. Closing it here ends
        // the connection when serving ends, not after the exit has run the
        // exit handlers and torn down every mapping of this process, which
        // the client would wait out.
        close(fd);
        exit(0);
    }
    ++childCount;
    lastPid = child;
    close(fd);
    return TOV_OK;
}

uid_t ConnectedUid(int fd)
{
    ucred credentials {};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials))
        return static_cast<uid_t>(-1);
    return credentials.uid;
}

bool AdmitConnection(const UserConnections& users, uid_t uid)
{
    if (uid == 0)
        return true;
    auto found = users.counts.find(uid);
    int open = found == users.counts.end() ? 0 : found->second;
    if (open < users.limit)
        return true;
    TOV_TRACE(kModPrintDaemon, kLevelError, "Refused connection for uid %u: it holds %d connections already.",
              static_cast<unsigned>(uid), open);
    return false;
}

void NoteConnection(UserConnections& users, pid_t process, uid_t uid)
{
    users.owners[process] = uid;
    ++users.counts[uid];
}

void NoteEnded(UserConnections& users, pid_t process)
{
    auto owner = users.owners.find(process);
    if (owner == users.owners.end())
        return;
    auto count = users.counts.find(owner->second);
    if (count != users.counts.end() && --count->second <= 0)
        users.counts.erase(count);
    users.owners.erase(owner);
}
