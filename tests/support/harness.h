// Test harness: run built programs as a user or peer would, each in a
// private mount namespace where the host's fixed folders are temporary ones.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovtest {

// Path of a built program or tool (the build's bin folder).
std::string bin(const std::string& name);

struct TraceRecord {
    std::string time, program;
    int pid = 0;
    int module = -1; // -1 for event-log records
    int level = 0;
    std::string file, function;
    int line = 0;
    std::string text;
    int priority = -1; // records sent to the system log: the syslog priority
};

// One datagram sent to the system log: "<priority>Mmm dd hh:mm:ss program[pid]: message".
struct SyslogMessage {
    int priority = -1;
    std::string time, program;
    int pid = 0;
    std::string message;
    std::string raw;
};

// Private copies of /var/rvl, /var/log/rvl and /var/spool/cups-tov, as the
// package makes them (root-owned, mode 0755, empty). Inside a sandboxed run
// /var is an overlay of the host's /var (writes stay in the sandbox), with
// these three folders bind-mounted from the sandbox's own, and /dev is an
// overlay of the host's whose /dev/log is the sandbox's system log: a socket
// whose datagrams the sandbox records.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    std::string root;  // the temporary folder that holds everything
    std::string rvl;   // seen as /var/rvl
    std::string log;   // seen as /var/log/rvl
    std::string spool; // seen as /var/spool/cups-tov
    bool without_var_rvl = false; // /var/rvl does not exist inside
    bool without_log_dir = false; // /var/log/rvl does not exist inside (made in the private /var)
    // The device node of the virtual USB host controller. When either is set,
    // /dev inside is an overlay of the host's (its sub-mounts kept), so the
    // host's /dev is never written.
    std::string usb_vhci;          // this file (e.g. a controller's socket) is seen as /dev/usb-vhci
    // /dev/usb-vhci does not exist inside, and the kernel's USB/IP controllers
    // (/sys/devices/platform/vhci_hcd.*) are hidden: no controller of either kind.
    bool without_usb_vhci = false;
    // With without_usb_vhci: this folder is seen as /sys/devices/platform
    // instead (a tree of the kernel's USB/IP controllers that a test plays).
    std::string kernel_usb_root;
    bool without_syslog = false;   // /dev/log does not exist inside

    std::vector<TraceRecord> traces() const;      // trace.log
    std::vector<TraceRecord> events() const;      // event.log
    std::vector<TraceRecord> watch_traces() const; // watch.log
    // Texts of the trace records of one module, in order.
    std::vector<std::string> trace_texts(int module = -1) const;

    // Everything sent to /dev/log inside, in order of arrival; and the
    // records of the host libraries among it ("trace", "event" or "watch").
    std::vector<SyslogMessage> syslog() const;
    std::vector<TraceRecord> syslog_records(const std::string& kind) const;
    std::vector<TraceRecord> syslog_traces() const { return syslog_records("trace"); }
    std::vector<TraceRecord> syslog_events() const { return syslog_records("event"); }
    std::vector<std::string> syslog_trace_texts(int module = -1) const;

    // Each process started in the sandbox gets its own overlay layers (the
    // kernel refuses an upper or work folder that another mount is using):
    // "" for the first, ".1", ".2", ... for the next. The shared folders
    // above are the same for all of them.
    std::string next_layer() const;

    std::string syslog_socket; // seen as /dev/log

private:
    void receive_syslog(int flags) const; // caller holds syslog_mutex_
    mutable std::atomic<unsigned> layers_ {0};
    int syslog_fd_ = -1;
    std::atomic<bool> stopping_ {false};
    std::thread syslog_reader_;
    mutable std::mutex syslog_mutex_;
    mutable std::vector<std::string> syslog_raw_;
};

struct RunOptions {
    std::vector<std::string> args;        // arguments after argv[0]
    std::optional<std::string> argv0;     // defaults to the program path
    std::string input;                    // standard input (closed after it)
    const Sandbox* sandbox = nullptr;
    std::optional<uid_t> uid;             // run as this user (gid too, when set)
    std::optional<gid_t> gid;
    std::map<std::string, std::string> env; // added to / replacing the test's environment
    std::string cwd;
    int timeout_ms = 30000;
};

struct RunResult {
    int exit_code = -1;  // -1 when ended by a signal
    int signal = 0;
    bool timed_out = false;
    std::string out, err;
};

// A started program; its output is collected in the background.
class Process {
public:
    Process(const std::string& program, const RunOptions& options);
    ~Process(); // kills (SIGKILL) and reaps a process still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    std::string out() const;
    std::string err() const;
    // Waits until standard output contains text; false on time-out or exit.
    bool wait_for_out(const std::string& text, int timeout_ms = 10000) const;
    bool wait_for_err(const std::string& text, int timeout_ms = 10000) const;
    void signal(int sig) const;
    // Waits for the exit (killing it after timeout_ms) and returns what it did.
    RunResult wait(int timeout_ms = 30000);
    bool running();

private:
    void collect();
    std::string build_view_dir(const Sandbox* sandbox);
    pid_t pid_ = -1;
    std::string view_dir_; // mount point of the build folder's view, when made here
    int out_fd_ = -1, err_fd_ = -1;
    std::optional<RunResult> result_;
    mutable std::mutex mutex_;
    std::string out_, err_;
    bool eof_ = false;
    std::thread reader_;
};

RunResult run(const std::string& program, const RunOptions& options = {});

// A local account made for the test (no home, no login shell), removed afterwards.
class TestUser {
public:
    TestUser();
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;
    bool ok() const { return uid != static_cast<uid_t>(-1); }
    std::string name;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

// Helpers.
std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& content, unsigned mode = 0644);
std::vector<TraceRecord> parse_records(const std::string& path, bool with_module);
SyslogMessage parse_syslog(const std::string& datagram);
// The host library record of kind ("trace", "event" or "watch") in a system
// log message; false when the message holds none.
bool parse_syslog_record(const SyslogMessage& message, const std::string& kind, TraceRecord& record);
// Polls pred every 10 ms until it holds or timeout_ms passes.
bool eventually(const std::function<bool()>& pred, int timeout_ms = 5000);

} // namespace tovtest
