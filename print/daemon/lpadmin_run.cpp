#include "lpadmin_run.h"

#include "tov_trace_ids.h"
#include "tovbase.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Waits for the lpadmin child; a handled signal (SIGPIPE) interrupting the
// wait must not let the next request start while lpadmin still runs.
void WaitForChild(pid_t child)
{
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Whether the child ended within seconds; a pidfd becomes readable when it
// does. Without pidfds (kernels before 5.3) the child is looked at ten times
// a second.
bool EndsWithin(pid_t child, int seconds)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    bool ended = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        if (pidFd >= 0) {
            pollfd p {pidFd, POLLIN, 0};
            int ready = poll(&p, 1, static_cast<int>(left));
            if (ready > 0 || (ready < 0 && errno != EINTR)) {
                ended = ready > 0;
                break;
            }
        } else {
            siginfo_t info {};
            if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == child) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 100)));
        }
    }
    if (pidFd >= 0)
        close(pidFd);
    return ended;
}

} // namespace

// The child is forked and execs lpadmin; a child whose exec fails ends with
// status 0, so the request counts as done, as one whose lpadmin fails.
int RunLpadmin(const char* const argv[], int seconds, const char* queue)
{
    pid_t child = fork();
    if (child < 0) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "Fork failed = %s", strerror(errno));
        return TOV_E_SYSCALL;
    }
    if (child == 0) {
        execv(kLpadminPath, const_cast<char* const*>(argv));
        exit(0);
    }
    if (!EndsWithin(child, seconds)) {
        kill(child, SIGKILL);
        TOV_TRACE(kModPrintDaemon, kLevelError, "lpadmin for \"%s\" ran longer than %d s and was killed.", queue,
                  seconds);
    }
    WaitForChild(child);
    return TOV_OK;
}
