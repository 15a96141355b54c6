// tovcupsd: adds, deletes and lists CUPS printers for clients in the users'
// sessions, one forked connection process per client.
#include "tov_cups_api.h"
#include "tov_cups_handler.h"
#include "tov_cups_protocol.h"
#include "tov_cups_server.h"
#include "tov_cups_signal.h"
#include "tov_cups_trace.h"

#include <cerrno>
#include <cstring>
#include <sys/select.h>
#include <sys/wait.h>

namespace {

constexpr int kStartFailed = 255;

// Reaps every connection process that has ended.
void ReapChildren()
{
    pid_t pid;
    while ((pid = waitpid(0, nullptr, WNOHANG)) > 0)
        TOVCUPS_TRACE(kLevelProgress, "Get return pid = %d.", pid);
}

// Accepts clients until select() fails; each client gets its own process.
void AcceptLoop(TovCUPSServer& server, TovCUPSProcess& process, TovCUPSHandler& handler)
{
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(server.listenFd, &readSet);
    const int maxFd = server.listenFd + 1;
    for (;;) {
        timeval timeout {1, 0};
        fd_set ready = readSet;
        int result = select(maxFd, &ready, nullptr, nullptr, &timeout);
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0) {
            TOVCUPS_TRACE(kLevelError, "Select failed: %s", strerror(errno));
            __TovLog(kLevelSelectFailed, "", "", 0, "%s", TovLocalise(kMsgSelectFailed));
            return;
        }
        if (result > 0 && server.listenFd >= 0 && FD_ISSET(server.listenFd, &ready)) {
            int fd = server.accept();
            TOVCUPS_TRACE(kLevelProgress, "Get connection, fd = %d.", fd);
            process.run(fd, handler);
        }
        // Reaping after every accept as well as in quiet seconds keeps the
        // zombies bounded by the connections in flight under steady load.
        ReapChildren();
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
        TOVCUPS_TRACE(kLevelError, "Failed to init logging");
    TOVCUPS_TRACE(kLevelProgress, "Start service.");
    int status = InitTovCUPSOnce();
    if (status != 0) {
        TOVCUPS_TRACE(kLevelError, "Init tovcups failed, %s.", errstr(status));
        return kStartFailed;
    }
    status = server.init(kTovCupsSocketPath);
    if (status != 0) {
        TOVCUPS_TRACE(kLevelError, "Init tovcups server failed, %s.", errstr(status));
        return kStartFailed;
    }
    AcceptLoop(server, process, handler);
    return 0;
}
