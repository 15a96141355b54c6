// The daemon's server and process classes, driven in a forked child that has
// an empty /var of its own (they use fixed paths under /var).
#include "tov_cups_handler.h"
#include "tov_cups_server.h"
#include "harness.h"
#include "tov_cups_protocol.h"
#include "tovbase.h"
#include "tovspool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

// Where the fork and exit handlers registered below report: one record for
// each run of a handler, or of a connection's service, and the process it ran in.
struct Report {
    char what; // 'f' fork handler in the child, 's' service, 'x' exit handler
    pid_t pid;
};
int reportFd = -1;

void ReportRun(char what)
{
    Report report {what, getpid()};
    (void)!write(reportFd, &report, sizeof(report));
}

void ForkChildHandler() { ReportRun('f'); }
void ExitHandler() { ReportRun('x'); }

class ReportsItsService : public TovCUPSHandler {
public:
    explicit ReportsItsService(TovCUPSApi& api) : TovCUPSHandler(api) {}
    void receiveMessage(int) override { ReportRun('s'); }
};

// Libraries register handlers for a fork's child (renewing random state, a
// log connection) and for the process's exit: in a connection process both
// run, the first before it serves, the second after, and neither in the daemon.
int ForkAndExitHandlersRunInTheConnectionProcess()
{
    int report[2];
    int pair[2];
    if (pipe(report) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 1;
    reportFd = report[1];
    if (pthread_atfork(nullptr, nullptr, ForkChildHandler) != 0 || atexit(ExitHandler) != 0)
        return 2;
    TovCUPSApi api;
    ReportsItsService handler(api);
    TovCUPSProcess process;
    if (process.run(pair[0], handler) != 0)
        return 3;
    close(pair[1]);
    int status = 0;
    pid_t child = wait(&status);
    if (child <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 4;
    close(report[1]); // the child's copy closed at its exit: read to the end
    std::vector<Report> runs;
    Report one {};
    while (read(report[0], &one, sizeof(one)) == sizeof(one))
        runs.push_back(one);
    const char expected[] = {'f', 's', 'x'};
    if (runs.size() != sizeof(expected))
        return 5;
    for (size_t i = 0; i < runs.size(); ++i)
        if (runs[i].what != expected[i] || runs[i].pid != child)
            return 6;
    return 0;
}

// What the daemon holds buffered in a stdio stream when it forks reaches the
// stream's file once, though each connection process flushes its streams as
// it exits.
int OutputBufferedBeforeTheForkIsWrittenOnce()
{
    char path[] = "/tmp/tovcupsd-stdio.XXXXXX";
    int fd = mkstemp(path);
    FILE* stream = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!stream)
        return 1;
    const std::string text = "written by the daemon before a fork\n";
    fputs(text.c_str(), stream); // a file's stream is fully buffered: it stays in the buffer
    TovCUPSApi api;
    NoService handler(api);
    TovCUPSProcess process;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || process.run(pair[0], handler) != 0)
        return 2;
    close(pair[1]);
    int status = 0;
    if (wait(&status) <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 3;
    fclose(stream);
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    return content == text ? 0 : 4;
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

// A connection served, in a child, by a handler with short time limits: one
// second to send a request, one second for an lpadmin run. The client's end
// of the connection is client; the serving process is server.
struct ShortLimits {
    int client = -1;
    pid_t server = -1;
};

ShortLimits ServeWithShortLimits()
{
    ShortLimits s;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return s;
    s.server = fork();
    if (s.server == 0) {
        close(pair[1]);
        TovLogInit();
        TovCUPSApi api;
        TovCUPSHandler handler(api, ServeLimits {1, 1});
        handler.receiveMessage(pair[0]);
        _exit(0);
    }
    close(pair[0]);
    s.client = pair[1];
    return s;
}

bool Readable(int fd, int timeout_ms)
{
    pollfd p {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

std::string TraceLog()
{
    std::ifstream in("/var/log/rvl/trace.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

long MsSince(std::chrono::steady_clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// A connection that sends nothing, and one that sends its request a byte at
// a time too slowly, end after the limit; a request sent in pieces within
// the limit is served.
int RequestsMustArriveWholeWithinTheLimit()
{
    for (int slow = 0; slow < 2; ++slow) {
        ShortLimits s = ServeWithShortLimits();
        auto start = std::chrono::steady_clock::now();
        if (slow) {
            uint32_t length = sizeof(EnumPrinterRequest);
            for (size_t i = 0; i < sizeof(length) && !Readable(s.client, 300); ++i)
                (void)!write(s.client, reinterpret_cast<char*>(&length) + i, 1);
        }
        char byte;
        if (!Readable(s.client, 5000) || read(s.client, &byte, 1) != 0)
            return 10 + slow; // not ended
        if (MsSince(start) < 900)
            return 20 + slow; // ended before the limit
        close(s.client);
        waitpid(s.server, nullptr, 0);
    }
    if (TraceLog().find("No whole request within 1 s: connection ended.") == std::string::npos)
        return 3;
    ShortLimits s = ServeWithShortLimits();
    EnumPrinterRequest request {};
    request.apiId = kApiEnumPrinter;
    strcpy(request.userName, "root");
    uint32_t length = sizeof(request);
    std::string bytes = std::string(reinterpret_cast<char*>(&length), 4) + std::string(reinterpret_cast<char*>(&request), sizeof(request));
    for (size_t at = 0; at < bytes.size(); at += 50) {
        (void)!write(s.client, bytes.data() + at, std::min<size_t>(50, bytes.size() - at));
        usleep(20000);
    }
    unsigned char* header = nullptr;
    unsigned got = 0;
    int status = Readable(s.client, 10000) ? TovPrnTransRecvData(s.client, &header, &got, 0) : -1;
    free(header);
    close(s.client);
    waitpid(s.server, nullptr, 0);
    return status == 0 && got == sizeof(ReplyHeader) ? 0 : 4;
}

// An lpadmin that hangs is killed and reaped at the limit, one record says
// so, and the next request on the connection is served.
int AHungLpadminIsEndedAndTheConnectionGoesOn()
{
    if (!tovtest::write_file("/var/rvl/lpadmin", "#!/bin/sh\nexec sleep 1000\n", 0755) ||
        mount("/var/rvl/lpadmin", "/usr/sbin/lpadmin", nullptr, MS_BIND, nullptr) != 0)
        return 1;
    ShortLimits s = ServeWithShortLimits();
    AddPrinterRequest add {};
    add.apiId = kApiAddPrinter;
    add.ppdModel = 1;
    strcpy(add.printerName, "tovhung");
    strcpy(add.ppdName, "raw");
    EnumPrinterRequest list {};
    list.apiId = kApiEnumPrinter;
    strcpy(list.userName, "root");
    auto start = std::chrono::steady_clock::now();
    if (TovPrnTransSendData(s.client, reinterpret_cast<unsigned char*>(&add), sizeof(add), 0) != 0 ||
        TovPrnTransSendData(s.client, reinterpret_cast<unsigned char*>(&list), sizeof(list), 0) != 0)
        return 2;
    unsigned char* header = nullptr;
    unsigned got = 0;
    int status = Readable(s.client, 10000) ? TovPrnTransRecvData(s.client, &header, &got, 0) : -1;
    free(header);
    if (status != 0 || got != sizeof(ReplyHeader))
        return 3; // the listing after the add was not answered
    if (MsSince(start) < 900)
        return 4; // lpadmin was not waited for
    std::string children = tovtest::read_file("/proc/" + std::to_string(s.server) + "/task/" +
                                              std::to_string(s.server) + "/children");
    if (!children.empty())
        return 5; // the lpadmin child is left
    if (TraceLog().find("lpadmin for \"tovhung\" ran longer than 1 s and was killed.") == std::string::npos)
        return 6;
    close(s.client);
    waitpid(s.server, nullptr, 0);
    return 0;
}

TEST(DaemonClasses, RequestsMustArriveWholeWithinTheTimeLimit)
{
    EXPECT_EQ(InPrivateVar(RequestsMustArriveWholeWithinTheLimit), 0);
}

TEST(DaemonClasses, AHungLpadminIsKilledAtItsLimitAndTheConnectionGoesOn)
{
    EXPECT_EQ(InPrivateVar(AHungLpadminIsEndedAndTheConnectionGoesOn), 0);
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

TEST(DaemonClasses, ForkAndExitHandlersRunInTheConnectionProcess)
{
    EXPECT_EQ(InPrivateVar(ForkAndExitHandlersRunInTheConnectionProcess), 0);
}

TEST(DaemonClasses, OutputBufferedBeforeAForkIsWrittenOnce)
{
    EXPECT_EQ(InPrivateVar(OutputBufferedBeforeTheForkIsWrittenOnce), 0);
}

} // namespace

// Asked by the leak check of a build with AddressSanitizer before it runs.
extern "C" int __lsan_is_turned_off()
{
    return tracedConnectionProcess ? 1 : 0;
}
