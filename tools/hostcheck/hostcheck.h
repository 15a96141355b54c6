// tovhostcheck: the checks of a session host's readiness, and the bounded
// ways they look at it (every look ends within its limit; none changes the host).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hostcheck {

// kSkip: the check was not made here (its line says why); it neither passes
// nor fails the host.
enum Status { kOk, kSkip, kWarn, kFail };

// Why a check was not made, at the head of its line.
constexpr const char* kNeedsRoot = "not checked: it needs root";
constexpr const char* kNoSystemd = "not checked: systemd is not running here";
constexpr const char* kNoBridgeEnabled = "not checked: no vhci-bridge@ instance is enabled";
// The mend of a check that needs root.
constexpr const char* kRunAsRoot = "run tovhostcheck as root (sudo tovhostcheck)";

// One line of the report: what was checked, what was found, and for anything
// not ok the one step that mends it.
struct Finding {
    Status status = kOk;
    std::string name; // stable key, e.g. "scheduler", "tovcupsd-socket"
    std::string what;
    std::string mend;
};

using Findings = std::vector<Finding>;

// Appends one line of the report.
inline void Add(Findings& out, Status status, std::string name, std::string what, std::string mend = "")
{
    out.push_back(Finding {status, std::move(name), std::move(what), std::move(mend)});
}

// The checks, each appending its lines.
void CheckScheduler(Findings& out);
void CheckBackend(Findings& out);
void CheckDaemon(Findings& out);
void CheckServices(Findings& out);
void CheckLogs(Findings& out);
void CheckUsb(Findings& out);
void CheckLibraries(Findings& out);
void CheckJobOwners(Findings& out);

// True where systemd runs as the init system.
bool SystemdRuns();
// True when run by root, who may make every check.
bool RunByRoot();
// The text of a system call's error number.
std::string ErrorText(int error);

// systemd's control tool, run by its full path.
constexpr const char* kSystemctl = "/bin/systemctl";

// --- bounded looks -------------------------------------------------------

// Result of a bounded child: its exit status, or that it had to be killed.
struct ChildResult {
    bool started = false;
    int error = 0; // when not started: the error number of what failed
    bool timed_out = false;
    int exit_code = -1; // -1 when killed by a signal
    std::string out;    // what it wrote on standard output (or the result pipe)
};

// Runs argv (argv[0] a full path) with an empty environment plus env, standard
// input from /dev/null and standard error discarded; killed with its process
// group after timeout_ms.
ChildResult RunCommand(const std::vector<std::string>& argv, int timeout_ms,
                       const std::vector<std::string>& env = {});

// Runs work(fd) in a forked child that writes its answer to fd; the child is
// killed after timeout_ms. For library calls that have no limit of their own.
ChildResult RunInChild(void (*work)(int fd), int timeout_ms);

// A Unix stream connect that gives up after timeout_ms: the connected socket
// (blocking), or -1 with errno set (ETIMEDOUT on the limit).
int ConnectWithin(const char* path, int timeout_ms);

// Octal text of a mode's permission bits, e.g. "0755", "01777".
std::string ModeText(unsigned mode);

} // namespace hostcheck
