// The daemon's listening Unix socket.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>

class TovCUPSServer {
public:
    TovCUPSServer() = default;
    ~TovCUPSServer();
    TovCUPSServer(const TovCUPSServer&) = delete;
    TovCUPSServer& operator=(const TovCUPSServer&) = delete;

    // Binds and listens on path (a stale socket file is replaced) with mode
    // 0777; 0, 70 when already initialised, 77 or the mode change's status.
    int init(const std::string& path);
    // A new close-on-exec connection, or a negative value.
    int accept();

    int listenFd = 0; // 0: not initialised
};

class TovCUPSHandler;

// Forks one connection process per client.
class TovCUPSProcess {
public:
    // Serves fd in a new child, which exits when the client is done; the
    // daemon closes its copy of fd. 0, 70 for a negative fd, 77 when fork fails.
    int run(int fd, TovCUPSHandler& handler);
    int getNum() const { return childCount; }
    // The connection process of the last successful run.
    pid_t lastChild() const { return lastPid; }

private:
    int childCount = 0; // successful forks since start
    pid_t lastPid = -1;
};

// The connection processes that serve each user, so that no user other than
// root holds more than its share of them.
struct UserConnections {
    int limit; // per user other than root
    std::map<pid_t, uid_t> owners;
    std::map<uid_t, int> counts;
};

// The user id of the process that connected on fd; -1 when unknown (such a
// peer counts as one more user, and is limited).
uid_t ConnectedUid(int fd);
// Whether a new connection of uid may be served; when not, one level-4
// record says so. Root is always admitted.
bool AdmitConnection(const UserConnections& users, uid_t uid);
void NoteConnection(UserConnections& users, pid_t process, uid_t uid);
// A reaped process no longer counts for its user.
void NoteEnded(UserConnections& users, pid_t process);
