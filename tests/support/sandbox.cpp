// Harness: the sandbox's private folders and its recorded system log.
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovtest {

// Gives a test a private folder tree under /tmp and a datagram socket to serve as /dev/log, then
// reads back what the programs logged. A thread drains the socket into syslog_raw_, and syslog()
// drains it too, both under syslog_mutex_; parsing happens later on a copy. Trace files are read
// afresh from the log folder at each call. The socket must be bound before the thread starts, and
// the thread must end before the socket is closed.
Sandbox::Sandbox()
{
    char pattern[] = "/tmp/tovtest.XXXXXX";
    root = mkdtemp(pattern);
    // mkdtemp makes the folder with mode 0700; programs run as another user must be able to pass
    // through it.
    chmod(root.c_str(), 0755);
    rvl = root + "/rvl";
    log = root + "/log";
    spool = root + "/spool";
    for (const auto* dir : {&rvl, &log, &spool})
        mkdir(dir->c_str(), 0755);
    // These are the folders for the empty suffix that next_layer gives first; later layers get
    // their own.
    mkdir((root + "/upper").c_str(), 0755);
    mkdir((root + "/work").c_str(), 0755);

    // The system log: every user may send to it, as to a host's /dev/log.
    syslog_socket = root + "/dev-log";
    syslog_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", syslog_socket.c_str());
    if (syslog_fd_ < 0 || bind(syslog_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        throw std::runtime_error("harness: cannot make the sandbox's system log");
    // Sending to a Unix socket needs write permission on its node, and the umask may have taken
    // that from other users at bind.
    chmod(syslog_socket.c_str(), 0666);
    // Senders block when the socket's short queue is full: keep reading.
    syslog_reader_ = std::thread([this] {
        // The 50 ms poll timeout bounds how long the destructor waits for stopping_ to be noticed.
        while (!stopping_) {
            pollfd p {syslog_fd_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                std::lock_guard lock(syslog_mutex_);
                // syslog() may have emptied the queue between poll and the lock; a blocking recv
                // would then hang while holding the mutex.
                receive_syslog(MSG_DONTWAIT);
            }
        }
    });
}

Sandbox::~Sandbox()
{
    stopping_ = true;
    if (syslog_reader_.joinable())
        syslog_reader_.join();
    if (syslog_fd_ >= 0)
        close(syslog_fd_);
    // Removal is limited to folders with the harness's own prefix. Setting TOVTEST_KEEP, even to
    // an empty value, leaves the tree for inspection.
    if (!root.empty() && root.rfind("/tmp/tovtest.", 0) == 0 && !getenv("TOVTEST_KEEP")) {
        std::string command = "rm -rf '" + root + "'";
        (void)!system(command.c_str());
    }
}

// The caller holds syslog_mutex_. The loop ends only when recv fails, so MSG_DONTWAIT is what
// makes it stop at an empty queue. An empty datagram is stored as well, and one above 8192 bytes
// is cut.
void Sandbox::receive_syslog(int flags) const
{
    char buffer[8192];
    for (;;) {
        ssize_t n = recv(syslog_fd_, buffer, sizeof(buffer), flags);
        if (n < 0)
            return;
        syslog_raw_.emplace_back(buffer, static_cast<size_t>(n));
    }
}

std::vector<SyslogMessage> Sandbox::syslog() const
{
    std::vector<std::string> raw;
    {
        // What was sent before now is queued on the socket: take it too.
        std::lock_guard lock(syslog_mutex_);
        receive_syslog(MSG_DONTWAIT);
        raw = syslog_raw_;
    }
    std::vector<SyslogMessage> messages;
    // Parsing works on the copy, outside the lock, so it does not hold up the reader thread.
    for (const auto& datagram : raw)
        messages.push_back(parse_syslog(datagram));
    return messages;
}

// Keeps arrival order and drops messages of another kind or with too few fields.
std::vector<TraceRecord> Sandbox::syslog_records(const std::string& kind) const
{
    std::vector<TraceRecord> records;
    for (const auto& m : syslog()) {
        TraceRecord r;
        if (parse_syslog_record(m, kind, r))
            records.push_back(std::move(r));
    }
    return records;
}

namespace {
// Texts of the records of one module (-1: all), in order.
std::vector<std::string> texts_of(const std::vector<TraceRecord>& records, int module)
{
    std::vector<std::string> texts;
    for (const auto& r : records)
        if (module < 0 || r.module == module)
            texts.push_back(r.text);
    return texts;
}
} // namespace

std::vector<std::string> Sandbox::syslog_trace_texts(int module) const
{
    return texts_of(syslog_traces(), module);
}

std::vector<TraceRecord> Sandbox::traces() const { return parse_records(log + "/trace.log", true); }
std::vector<TraceRecord> Sandbox::events() const { return parse_records(log + "/event.log", false); }
std::vector<TraceRecord> Sandbox::watch_traces() const { return parse_records(log + "/watch.log", true); }

// Returns "", then ".1", ".2" and so on. Overlay mounts in use at the same time must not share an
// upper or work folder, so each program started in this sandbox gets its own pair.
std::string Sandbox::next_layer() const
{
    unsigned n = layers_++;
    return n == 0 ? "" : "." + std::to_string(n);
}

std::vector<std::string> Sandbox::trace_texts(int module) const
{
    return texts_of(traces(), module);
}

} // namespace tovtest
