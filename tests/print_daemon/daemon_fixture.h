// A tovcupsd in its own sandbox, a client that speaks its protocol, and
// helpers that ask the CUPS scheduler itself what a queue looks like.
#pragma once

#include "harness.h"
#include "tov_cups_protocol.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tovcupstest {

// One connection to the daemon's socket, speaking the print library's framing.
class Client {
public:
    explicit Client(const std::string& socketPath);
    // Connected by a child process running as uid and gid (groups: gid
    // alone), so the daemon sees that user as its peer.
    Client(const std::string& socketPath, uid_t uid, gid_t gid);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool connected() const { return fd >= 0; }
    bool send(const std::string& body);
    bool sendRaw(const std::string& bytes); // bytes as they go on the wire
    // True when a byte arrives (or the daemon closes) within timeout_ms.
    bool readable(int timeout_ms);
    // One reply: header and body messages; nullopt on a malformed or missing reply.
    struct Reply {
        uint32_t type = 0, length = 0, reserved = 0;
        std::string body;
    };
    std::optional<Reply> receive(int timeout_ms = 20000);
    // An enum request for user; the reply body without its NUL, or nullopt.
    std::optional<std::string> enumerate(const std::string& user, int timeout_ms = 20000);
    void close();
    int fd = -1;
};

std::string AddRequest(const std::string& name, const std::string& driver, bool model, bool enabled,
                       const std::string& allow, const std::string& uri, const std::string& policy);
std::string DeleteRequest(const std::string& name);
std::string EnumRequest(const std::string& user);
// A request body of exactly size bytes, byte 0 apiId, the rest filled.
std::string RawRequest(uint8_t apiId, size_t size, char fill = 'x');

// A CUPS scheduler of the test's own, with no queues, on a socket in a
// temporary folder: a client whose CUPS_SERVER names that socket sees none of
// the host's queues. config is added to its cupsd.conf.
class PrivateScheduler {
public:
    // With sessionBackend, the scheduler's own program folder has a backend
    // named cups-tov (it never runs: no job is printed), so it takes queues
    // whose device URI has that scheme; the rest are the host's.
    explicit PrivateScheduler(const std::string& config = "", bool sessionBackend = false);
    ~PrivateScheduler();
    PrivateScheduler(const PrivateScheduler&) = delete;
    PrivateScheduler& operator=(const PrivateScheduler&) = delete;
    bool ok() const { return ok_; }
    std::string socket() const { return dir_.root + "/cups.sock"; }
    // What the scheduler logged (warnings and errors).
    std::string log() const;
    // Runs the real lpadmin against this scheduler; its exit status.
    int lpadmin(const std::vector<std::string>& args) const;

private:
    tovtest::Sandbox dir_; // only its temporary folder is used
    std::unique_ptr<tovtest::Process> cupsd_;
    bool ok_ = false;
};

// A running tovcupsd in a sandbox of its own; env is added to its environment.
// With recordLpadmin, the daemon sees a /usr/sbin/lpadmin of its own that
// notes its words and then runs the real one.
class Daemon {
public:
    explicit Daemon(bool start = true, std::map<std::string, std::string> env = {}, bool recordLpadmin = false);
    ~Daemon();
    bool start();
    // The word vectors (argv[1..]) that lpadmin was started with, in order.
    std::vector<std::vector<std::string>> lpadminRuns() const;
    bool recordLpadmin = false;
    // Shell lines the recorder runs after noting its words and before the
    // real lpadmin (set before start): "sleep 0.3" makes every run slow,
    // "exec sleep 1000" makes it hang.
    std::string lpadminPrelude;
    std::string socketPath() const { return sandbox.rvl + "/.tovcups"; }
    pid_t pid() const { return process ? process->pid() : -1; }
    tovtest::Sandbox sandbox;
    std::unique_ptr<tovtest::Process> process;
    std::map<std::string, std::string> env;
};

// A queue name no other test uses; removed from CUPS when the guard ends.
class Queue {
public:
    explicit Queue(const std::string& tag);
    ~Queue();
    std::string name;
};

// Attributes of a CUPS queue as the scheduler reports them (values joined by
// ","), or nullopt when it has no such queue.
// server names another scheduler's socket.
std::optional<std::map<std::string, std::string>> QueueAttributes(const std::string& name,
                                                                  const std::string& server = "");
// The destinations the scheduler lists for user, as `lpstat -U user -e` shows
// them; server names another scheduler's socket (CUPS_SERVER).
std::vector<std::string> DestinationsOf(const std::string& user, const std::string& server = "");

// Children of pid and whether each is a zombie.
std::map<pid_t, bool> ChildrenOf(pid_t pid);
size_t ZombiesOf(pid_t pid);
size_t OpenDescriptors(pid_t pid);

bool HasTrace(const tovtest::Sandbox& sandbox, int module, int level, const std::string& text);
bool HasEvent(const tovtest::Sandbox& sandbox, int level, const std::string& text);

} // namespace tovcupstest
