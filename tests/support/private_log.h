// In-process tests of code that traces: the test binary moves into a private
// mount namespace with its own empty /var/log (its rvl folder root's, mode
// 0755, as on a host) before the first test, so trace records land in a file
// of this process only and the host's log stays as it was. /dev is a private
// one too, whose /dev/log is recorded here: forked children running as a test
// user, who may not write the trace file, trace to it.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <mutex>
#include <thread>
#include <vector>

namespace tovtest {

inline constexpr const char* kPrivateTraceFile = "/var/log/rvl/trace.log";

// Datagrams sent to the private /dev/log, in order.
class PrivateSyslog {
public:
    static PrivateSyslog& instance()
    {
        static PrivateSyslog syslog;
        return syslog;
    }
    bool start()
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "/dev/log");
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return false;
        chmod("/dev/log", 0666);
        // Senders block when the socket's short queue is full: keep reading.
        std::thread([this] {
            for (;;) {
                pollfd p {fd_, POLLIN, 0};
                if (poll(&p, 1, -1) > 0) {
                    std::lock_guard lock(mutex_);
                    receive();
                }
            }
        }).detach();
        return true;
    }
    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex_);
        receive(); // what was sent before now is queued on the socket
        return std::move(datagrams_);
    }

private:
    void receive()
    {
        char buffer[8192];
        ssize_t n;
        while ((n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT)) >= 0)
            datagrams_.emplace_back(buffer, static_cast<size_t>(n));
    }
    int fd_ = -1;
    std::mutex mutex_;
    std::vector<std::string> datagrams_;
};

class PrivateLogEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Must run before any thread exists: unshare(CLONE_NEWNS) refuses otherwise.
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "needs root for a private mount namespace";
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755"), 0);
        ASSERT_EQ(mkdir("/var/log/rvl", 0755), 0); // root's, as on a host
        // A private /dev with the nodes the code under test may open, and /dev/log.
        char host_dev[] = "/tmp/tovdev.XXXXXX";
        ASSERT_NE(mkdtemp(host_dev), nullptr);
        ASSERT_EQ(mount("/dev", host_dev, nullptr, MS_BIND | MS_REC, nullptr), 0);
        ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755"), 0);
        for (const char* node : {"null", "zero", "random", "urandom", "full"}) {
            std::string target = std::string("/dev/") + node;
            close(open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
            ASSERT_EQ(mount((std::string(host_dev) + "/" + node).c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0);
        }
        umount2(host_dev, MNT_DETACH);
        rmdir(host_dev);
        ASSERT_TRUE(PrivateSyslog::instance().start());
    }
};

// Texts of the trace records sent to the private /dev/log since the last call
// (module -1: all), in order.
inline std::vector<std::string> SyslogTraceTexts(int module = -1)
{
    std::vector<std::string> texts;
    for (const auto& datagram : PrivateSyslog::instance().take()) {
        TraceRecord record;
        if (parse_syslog_record(parse_syslog(datagram), "trace", record) && (module < 0 || record.module == module))
            texts.push_back(record.text);
    }
    return texts;
}

// Empties the trace file and forgets the system log for the next test.
inline void ResetTraces()
{
    int fd = open(kPrivateTraceFile, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0)
        close(fd);
    PrivateSyslog::instance().take();
}

// Texts of the trace records of one module (-1: all), in order.
inline std::vector<std::string> TraceTexts(int module = -1)
{
    std::vector<std::string> texts;
    for (const auto& record : parse_records(kPrivateTraceFile, true))
        if (module < 0 || record.module == module)
            texts.push_back(record.text);
    return texts;
}

struct TraceEntry {
    int module;
    int level;
    std::string text;
    bool operator==(const TraceEntry&) const = default;
};

inline std::vector<TraceEntry> TraceEntries()
{
    std::vector<TraceEntry> entries;
    for (const auto& record : parse_records(kPrivateTraceFile, true))
        entries.push_back({record.module, record.level, record.text});
    return entries;
}

inline std::ostream& operator<<(std::ostream& out, const TraceEntry& entry)
{
    return out << "[" << entry.module << ", " << entry.level << "] " << entry.text;
}

// Runs body in a forked child (after switching to uid/gid when given) and
// returns what it returned as its exit status; -1 when it crashed.
template <typename Body>
int InChild(Body body, uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1))
{
    pid_t pid = fork();
    if (pid == 0) {
        if (gid != static_cast<gid_t>(-1) && setgid(gid) != 0)
            _exit(250);
        if (uid != static_cast<uid_t>(-1) && setuid(uid) != 0)
            _exit(251);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A temporary folder, removed with everything in it afterwards.
struct TempDir {
    std::string path;
    TempDir()
    {
        char pattern[] = "/tmp/tovdir.XXXXXX";
        path = mkdtemp(pattern);
        chmod(path.c_str(), 0755);
    }
    ~TempDir()
    {
        std::string command = "rm -rf '" + path + "'";
        (void)!system(command.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

} // namespace tovtest
