// The daemon's start, its socket, its signals and the reaping of its
// connection processes.
#include "daemon_fixture.h"

#include "tov_trace_ids.h"
#include "tovbase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <set>
#include <sstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tovcupstest;

namespace {

// The one live connection process of the daemon, once the others have ended.
pid_t OnlyConnection(pid_t daemon)
{
    pid_t found = -1;
    tovtest::eventually([&] {
        int live = 0;
        for (const auto& [pid, zombie] : ChildrenOf(daemon))
            if (!zombie) {
                ++live;
                found = pid;
            }
        return live == 1;
    });
    return found;
}

// Runs tovcupsd with an empty /var that holds only the sandbox's log folder:
// for a host whose own /var/rvl is in use, which the sandbox cannot hide.
int RunOnEmptyVar(const tovtest::Sandbox& sandbox)
{
    std::string program = tovtest::bin("tovcupsd");
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/var", "tmpfs", 0, "mode=0755") != 0 || mkdir("/var/log", 0755) != 0 ||
            mkdir("/var/log/rvl", 0755) != 0 ||
            mount(sandbox.log.c_str(), "/var/log/rvl", nullptr, MS_BIND, nullptr) != 0)
            _exit(126);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SignalEventText(int sig)
{
    char text[256];
    snprintf(text, sizeof(text), TovLocalise(kMsgSignal), sig);
    return text;
}

std::string SetUpEventText()
{
    char text[256];
    snprintf(text, sizeof(text), TovLocalise(kMsgSocketSetUp), "/var/rvl/.tovcups");
    return text;
}

TEST(DaemonLife, StartsListeningOnAWorldWritableSocket)
{
    Daemon daemon;
    struct stat st {};
    ASSERT_EQ(stat(daemon.socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    for (const char* text : {"Start service.", "Entry.", "socket path is /var/rvl/.tovcups"})
        EXPECT_TRUE(HasTrace(daemon.sandbox, kModPrintDaemon, 2, text)) << text;
    EXPECT_TRUE(HasEvent(daemon.sandbox, 2, SetUpEventText()));
}

TEST(DaemonLife, MissingRunDirectoryEndsWith255AndNoSocket)
{
    Daemon daemon(false);
    daemon.sandbox.without_var_rvl = true;
    tovtest::RunOptions options;
    options.sandbox = &daemon.sandbox;
    auto result = tovtest::run(tovtest::bin("tovcupsd"), options);
    if (result.exit_code == 127 && result.err.find("child set-up failed: /var/rvl") != std::string::npos)
        result.exit_code = RunOnEmptyVar(daemon.sandbox); // the host's /var/rvl holds files
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_TRUE(HasTrace(daemon.sandbox, kModPrintDaemon, 4, "socket dir /var/rvl not exist!"));
    EXPECT_TRUE(HasTrace(daemon.sandbox, kModPrintDaemon, 4, "Init tovcups server failed, System call failed."));
    EXPECT_TRUE(HasEvent(daemon.sandbox, 4, SetUpEventText()));
    // Nothing made in /var: at most the whiteout that hides a host's own /var/rvl.
    struct stat st;
    if (lstat((daemon.sandbox.root + "/upper/rvl").c_str(), &st) == 0) {
        EXPECT_TRUE(S_ISCHR(st.st_mode) && st.st_rdev == 0) << "a folder or file was made in /var";
    }
    EXPECT_NE(stat((daemon.sandbox.rvl + "/.tovcups").c_str(), &st), 0);
}

TEST(DaemonLife, StaleSocketFileIsReplaced)
{
    struct Stale {
        const char* what;
        bool socket;
    };
    for (Stale stale : {Stale {"plain file", false}, Stale {"socket of a dead daemon", true}}) {
        SCOPED_TRACE(stale.what);
        Daemon daemon(false);
        std::string path = daemon.socketPath();
        if (stale.socket) {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            close(fd);
        } else {
            ASSERT_TRUE(tovtest::write_file(path, "left over", 0600));
        }
        ASSERT_TRUE(daemon.start());
        EXPECT_TRUE(Client(path).enumerate("root"));
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0777u);
    }
}

TEST(DaemonLife, SigtermEndsWith15AndLeavesTheSocket)
{
    Daemon daemon;
    daemon.process->signal(SIGTERM);
    auto result = daemon.process->wait(10000);
    EXPECT_EQ(result.exit_code, 15);
    EXPECT_TRUE(HasEvent(daemon.sandbox, 3, SignalEventText(15)));
    struct stat st;
    EXPECT_EQ(stat(daemon.socketPath().c_str(), &st), 0) << "the socket file stays";
}

TEST(DaemonLife, SigpipeIsTracedAndSurvived)
{
    Daemon daemon;
    Client client(daemon.socketPath());
    ASSERT_TRUE(client.enumerate("root"));
    pid_t connection = OnlyConnection(daemon.pid());
    ASSERT_GT(connection, 0);
    for (pid_t pid : {daemon.pid(), connection})
        kill(pid, SIGPIPE);
    EXPECT_TRUE(tovtest::eventually([&] {
        size_t n = 0;
        for (const auto& r : daemon.sandbox.traces())
            n += r.module == kModPrintDaemon && r.level == 3 && r.text == "ignoring SIGPIPE" &&
                 (r.pid == daemon.pid() || r.pid == connection);
        return n == 2;
    }));
    EXPECT_TRUE(HasEvent(daemon.sandbox, 3, SignalEventText(SIGPIPE)));
    EXPECT_TRUE(client.enumerate("root")) << "the connection process goes on";
    EXPECT_TRUE(Client(daemon.socketPath()).enumerate("root")) << "the daemon goes on";
    EXPECT_TRUE(daemon.process->running());
}

// The file that the dynamic loader maps for soname when it starts program,
// as ldd (the loader itself, tracing) reports it; empty when none is mapped.
std::string LoadedFileOf(const std::string& program, const std::string& soname)
{
    tovtest::RunOptions options;
    options.args = {program};
    std::istringstream lines(tovtest::run("/usr/bin/ldd", options).out);
    std::string line;
    const std::string prefix = soname + " => ";
    while (std::getline(lines, line)) {
        size_t at = line.find(prefix);
        if (at == std::string::npos)
            continue;
        std::string file = line.substr(at + prefix.size());
        return file.substr(0, file.find(' '));
    }
    return "";
}

// A host whose libcups cannot be loaded has no printer daemon: the loader
// refuses to start it and says why, rather than a daemon answering every
// listing as if the user had no printer. The library file is covered with an
// empty one in the private mount namespace of this run alone.
TEST(DaemonLife, WithoutALoadableCupsLibraryTheDaemonFailsAtStart)
{
    const std::string program = tovtest::bin("tovcupsd");
    const std::string library = LoadedFileOf(program, "libcups.so.2");
    ASSERT_FALSE(library.empty()) << "the loader maps no libcups for tovcupsd";
    Daemon daemon(false);
    const std::string empty = daemon.sandbox.root + "/empty-library";
    ASSERT_TRUE(tovtest::write_file(empty, "", 0644));
    tovtest::RunOptions options;
    options.sandbox = &daemon.sandbox;
    options.args = {"-c", "mount --bind \"$1\" \"$2\" && exec \"$0\"", program, empty, library};
    auto result = tovtest::run("/bin/sh", options);
    EXPECT_FALSE(result.timed_out) << "tovcupsd ran without libcups";
    EXPECT_EQ(result.exit_code, 127) << result.err;
    // "PROGRAM: error while loading shared libraries: LIBRARY: REASON"
    const std::string loader = program + ": error while loading shared libraries: ";
    size_t at = result.err.find(loader);
    ASSERT_NE(at, std::string::npos) << result.err;
    std::string said = result.err.substr(at + loader.size());
    said = said.substr(0, said.find('\n'));
    EXPECT_NE(said.find("libcups.so.2: "), std::string::npos) << said;
    EXPECT_TRUE(daemon.sandbox.traces().empty()) << "no code of the daemon ran";
    struct stat st;
    EXPECT_NE(stat(daemon.socketPath().c_str(), &st), 0) << "no socket was made";
}

TEST(DaemonLife, SignalStormWhileTracingLeavesRecordsWhole)
{
    // The handler logs from inside whatever the process was doing, here
    // mostly writing trace records of its own.
    Daemon daemon;
    Client client(daemon.socketPath());
    ASSERT_TRUE(client.enumerate("root"));
    pid_t connection = OnlyConnection(daemon.pid());
    ASSERT_GT(connection, 0);
    std::atomic<bool> done {false};
    std::thread storm([&] {
        for (int i = 0; i < 300 && !done; ++i) {
            kill(connection, SIGPIPE);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    int served = 0;
    for (int i = 0; i < 60; ++i)
        served += client.enumerate("root").has_value();
    done = true;
    storm.join();
    EXPECT_EQ(served, 60);
    std::string raw = tovtest::read_file(daemon.sandbox.log + "/trace.log");
    size_t lines = static_cast<size_t>(std::count(raw.begin(), raw.end(), '\n'));
    EXPECT_EQ(daemon.sandbox.traces().size(), lines) << "every trace record is one whole line";
    EXPECT_GT(daemon.sandbox.events().size(), 10u);
}

TEST(DaemonLife, ZombiesStayBoundedUnderSteadyConnections)
{
    Daemon daemon;
    size_t most = 0;
    // Thirty clients 100 ms apart, at least three seconds however slow the
    // machine: never a quiet second in which the daemon could reap at leisure.
    for (int i = 0; i < 30; ++i) {
        {
            Client client(daemon.socketPath());
            ASSERT_TRUE(client.enumerate("root")) << i;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        most = std::max(most, ZombiesOf(daemon.pid()));
    }
    EXPECT_LE(most, 3u) << "finished connection processes are reaped while clients keep coming";
    EXPECT_TRUE(tovtest::eventually([&] { return ChildrenOf(daemon.pid()).empty(); }));
    // The daemon closes its copy of every connection: each one gets the same descriptor.
    std::set<std::string> accepted;
    for (const auto& text : daemon.sandbox.trace_texts(kModPrintDaemon))
        if (text.rfind("Get connection, fd = ", 0) == 0)
            accepted.insert(text);
    EXPECT_EQ(accepted.size(), 1u);
}

} // namespace
