// In-process tests of code that traces: the test binary moves into a private
// mount namespace with its own empty /var/log before the first test, so trace
// records land in a file of this process only and the host's log stays as it
// was. Forked children (which may change user) share it.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tovtest {

inline constexpr const char* kPrivateTraceFile = "/var/log/rvl/trace.log";

class PrivateLogEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Must run before any thread exists: unshare(CLONE_NEWNS) refuses otherwise.
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "needs root for a private mount namespace";
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755"), 0);
        ASSERT_EQ(mkdir("/var/log/rvl", 0755), 0);
        chmod("/var/log/rvl", 01777); // children running as a test user trace too
    }
};

// Empties the trace file (writable by everyone) for the next test.
inline void ResetTraces()
{
    int fd = open(kPrivateTraceFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) {
        fchmod(fd, 0666);
        close(fd);
    }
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
