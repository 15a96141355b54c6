// The daemon's server and process classes, driven in a forked child that has
// an empty /var of its own (they use fixed paths under /var).
#include "tov_cups_handler.h"
#include "tov_cups_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A handler that serves nothing: its connection process ends at once.
class NoService : public TovCUPSHandler {
public:
    explicit NoService(TovCUPSApi& api) : TovCUPSHandler(api) {}
    void receiveMessage(int) override {}
};

// Runs check in a child with a private, empty /var holding /var/rvl and
// /var/log/rvl; the child's exit status is the number of the first failed step.
int InPrivateVar(int (*check)())
{
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/var", "tmpfs", 0, "mode=0755") != 0 || mkdir("/var/rvl", 0755) != 0 ||
            mkdir("/var/log", 0755) != 0)
            _exit(100);
        _exit(check());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

int SecondInitChangesNothing()
{
    TovCUPSServer server;
    if (server.init("/var/rvl/.tovcups") != 0)
        return 1;
    int fd = server.listenFd;
    struct stat before {};
    stat("/var/rvl/.tovcups", &before);
    if (server.init("/var/rvl/.tovcups") != 70)
        return 2;
    struct stat after {};
    stat("/var/rvl/.tovcups", &after);
    if (server.listenFd != fd || before.st_ino != after.st_ino)
        return 3; // the socket was not replaced
    return 0;
}

int ChildCountCountsEveryFork()
{
    TovCUPSApi api;
    NoService handler(api);
    TovCUPSProcess process;
    if (process.getNum() != 0 || process.run(-1, handler) != 70 || process.getNum() != 0)
        return 1;
    for (int i = 0; i < 3; ++i) {
        int pair[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
        if (process.run(pair[0], handler) != 0)
            return 2;
        close(pair[1]);
        if (fcntl(pair[0], F_GETFD) != -1)
            return 3; // the daemon's copy of the connection is closed
    }
    while (wait(nullptr) > 0) {
    } // ended processes still count
    return process.getNum() == 3 ? 0 : 4;
}

// Set in a connection process that the test traces: the leak check that a
// build with AddressSanitizer runs at exit cannot stop a traced process, and
// fails it, so that process goes without one.
bool tracedConnectionProcess = false;

// A handler that tells its process id on report, then serves until a byte
// arrives on go: the test takes hold of the connection process in between.
class ServesUntilTold : public TovCUPSHandler {
public:
    ServesUntilTold(TovCUPSApi& api, int report, int go) : TovCUPSHandler(api), report(report), go(go) {}
    void receiveMessage(int) override
    {
        tracedConnectionProcess = true;
        pid_t self = getpid();
        char byte;
        if (write(report, &self, sizeof(self)) == sizeof(self))
            (void)!read(go, &byte, 1);
    }

private:
    int report;
    int go;
};

// The client sees its connection end while the connection process is still
// on its way out: stopped by the kernel at its exit (before the process's
// memory and descriptors are torn down), the process has already closed the
// connection.
int ConnectionEndsBeforeTheProcessExits()
{
    int report[2];
    int go[2];
    int pair[2];
    if (pipe(report) != 0 || pipe(go) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 1;
    TovCUPSApi api;
    ServesUntilTold handler(api, report[1], go[0]);
    TovCUPSProcess process;
    if (process.run(pair[0], handler) != 0)
        return 2;
    pid_t child = 0;
    if (read(report[0], &child, sizeof(child)) != sizeof(child) || child <= 0)
        return 3;
    if (ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT)) != 0)
        return 4;
    if (write(go[1], "x", 1) != 1)
        return 5;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status) ||
        status >> 8 != (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
        return 6; // not stopped at its exit
    fcntl(pair[1], F_SETFL, O_NONBLOCK);
    char byte;
    ssize_t got = read(pair[1], &byte, 1);
    ptrace(PTRACE_DETACH, child, nullptr, nullptr);
    waitpid(child, &status, 0);
    if (got != 0)
        return 7; // the connection was still open at the process's exit
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 8;
}

TEST(DaemonClasses, SecondInitGives70AndChangesNothing)
{
    EXPECT_EQ(InPrivateVar(SecondInitChangesNothing), 0);
}

TEST(DaemonClasses, ChildCountCountsEverySuccessfulFork)
{
    EXPECT_EQ(InPrivateVar(ChildCountCountsEveryFork), 0);
}

TEST(DaemonClasses, AConnectionEndsWhenServingEndsNotAfterTheProcessExit)
{
    EXPECT_EQ(InPrivateVar(ConnectionEndsBeforeTheProcessExits), 0);
}

} // namespace

// Asked by the leak check of a build with AddressSanitizer before it runs.
extern "C" int __lsan_is_turned_off()
{
    return tracedConnectionProcess ? 1 : 0;
}
