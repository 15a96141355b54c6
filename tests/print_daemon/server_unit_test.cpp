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

TEST(DaemonClasses, SecondInitGives70AndChangesNothing)
{
    EXPECT_EQ(InPrivateVar(SecondInitChangesNothing), 0);
}

TEST(DaemonClasses, ChildCountCountsEverySuccessfulFork)
{
    EXPECT_EQ(InPrivateVar(ChildCountCountsEveryFork), 0);
}

} // namespace
