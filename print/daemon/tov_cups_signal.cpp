#include "tov_cups_signal.h"

#include "tov_trace_ids.h"
#include "tovbase.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

constexpr int kHandledSignals[] = {SIGABRT, SIGALRM, SIGFPE, SIGHUP, SIGILL, SIGINT,
                                   SIGQUIT, SIGSEGV, SIGTERM, SIGTRAP, SIGPIPE};

// Looked up before any handler is installed, so the handler itself never
// enters the catalogue.
const char* signalLogFormat = "";

} // namespace

void HandleSignal(int sig)
{
    // Only calls that take no lock, use no heap and no stdio: the signal may
    // have interrupted any of those in the process.
    int savedErrno = errno;
    __TovLog(kLevelNotable, "", "", 0, signalLogFormat, sig);
    if (sig == SIGPIPE) {
        TOV_TRACE(kModPrintDaemon, kLevelNotable, "ignoring SIGPIPE");
        errno = savedErrno;
        return;
    }
    _exit(sig);
}

bool InstallHandleSignal(int sig)
{
    struct sigaction action {};
    action.sa_handler = HandleSignal;
    sigfillset(&action.sa_mask); // never nested
    action.sa_flags = 0;
    return sigaction(sig, &action, nullptr) == 0;
}

int InitTovCUPSOnce()
{
    TOV_TRACE(kModPrintDaemon, kLevelProgress, "Entry.");
    signalLogFormat = TovLocalise(kMsgSignal);
    for (int sig : kHandledSignals)
        if (!InstallHandleSignal(sig))
            TOV_TRACE(kModPrintDaemon, kLevelError, "Can't install signal handler for %d: errno=%d", sig, errno);
    return 0;
}
