// tovcupsd: adds, deletes and lists CUPS printers for clients in the users'
// sessions, one forked connection process per client.
#include "tov_cups_api.h"
#include "tov_cups_handler.h"
#include "tov_cups_limits.h"
#include "tov_cups_lock.h"
#include "tov_cups_protocol.h"
#include "tov_cups_server.h"
#include "tov_cups_signal.h"
#include "tov_trace_ids.h"
#include "tovbase.h"

#include <cerrno>
#include <cstring>
#include <sys/select.h>
#include <sys/wait.h>

namespace {

constexpr int kStartFailed = 255;

// At most this many connection processes run at once, so that no local user
// can make the root daemon fork without bound. Further clients wait in the
// listen backlog (1000, well below the kernel's cap somaxconn) and are
// accepted as processes end, never refused. High enough that two hundred
// busy clients are served side by side.
constexpr int kMaxConnectionProcesses = 256;
constexpr int kFullReapMicroseconds = 20000;

// Reaps every connection process that has ended; gives how many it reaped.
int ReapChildren(UserConnections& users)
{
    int reaped = 0;
    pid_t pid;
    while ((pid = waitpid(0, nullptr, WNOHANG)) > 0) {
        TOV_TRACE(kModPrintDaemon, kLevelProgress, "Get return pid = %d.", pid);
        NoteEnded(users, pid);
        ++reaped;
    }
    return reaped;
}

// Serves fd in a connection process of its own, unless its user holds its
// share of them already; gives whether a process was started.
bool Serve(int fd, TovCUPSProcess& process, TovCUPSHandler& handler, UserConnections& users)
{
    uid_t uid = fd >= 0 ? ConnectedUid(fd) : 0;
    if (fd >= 0 && !AdmitConnection(users, uid)) {
        close(fd);
        return false;
    }
    if (process.run(fd, handler) != TOV_OK)
        return false;
    NoteConnection(users, process.lastChild(), uid);
    return true;
}

// Accepts clients until select() fails; each client gets its own process.
// While the bound is reached the listener is left out of select(), which then
// only waits out a short time-out before the next reaping.
void AcceptLoop(TovCUPSServer& server, TovCUPSProcess& process, TovCUPSHandler& handler)
{
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(server.listenFd, &readSet);
    const int maxFd = server.listenFd + 1;
    int running = 0;
    UserConnections users {kUserConnectionLimit, {}, {}};
    for (;;) {
        const bool full = running >= kMaxConnectionProcesses;
        // While full, slots free only by reaping: look every few hundredths
        // of a second, so that waiting clients are not held for a second.
        timeval timeout = full ? timeval {0, kFullReapMicroseconds} : timeval {1, 0};
        fd_set ready = readSet;
        int result = full ? select(0, nullptr, nullptr, nullptr, &timeout)
                          : select(maxFd, &ready, nullptr, nullptr, &timeout);
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0) {
            TOV_TRACE(kModPrintDaemon, kLevelError, "Select failed: %s", strerror(errno));
            __TovLog(kLevelSelectFailed, "", "", 0, "%s", TovLocalise(kMsgSelectFailed));
            return;
        }
        if (result > 0 && server.listenFd >= 0 && FD_ISSET(server.listenFd, &ready)) {
            int fd = server.accept();
            TOV_TRACE(kModPrintDaemon, kLevelProgress, "Get connection, fd = %d.", fd);
            // A user's connections that have ended no longer count against it.
            running -= ReapChildren(users);
            if (Serve(fd, process, handler, users))
                ++running;
        }
        // Reaping after every accept as well as in quiet seconds keeps the
        // zombies bounded by the connections in flight under steady load.
        running -= ReapChildren(users);
    }
}

} // namespace

int main()
{
    TovCUPSServer server;
    TovCUPSProcess process;
    TovCUPSApi api;
    TovCUPSHandler handler(api);

    if (TovLogInit() == 0)
        TOV_TRACE(kModPrintDaemon, kLevelError, "Failed to init logging");
    TOV_TRACE(kModPrintDaemon, kLevelProgress, "Start service.");
    int status = InitTovCUPSOnce();
    if (status != 0) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "Init tovcups failed, %s.", errstr(status));
        return kStartFailed;
    }
    status = OpenQueueLocks();
    if (status != 0) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "Init tovcups failed, %s.", errstr(status));
        return kStartFailed;
    }
    status = server.init(kTovCupsSocketPath);
    if (status != 0) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "Init tovcups server failed, %s.", errstr(status));
        return kStartFailed;
    }
    AcceptLoop(server, process, handler);
    return 0;
}
