// The daemon's listening Unix socket.
#pragma once

#include <string>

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

private:
    int childCount = 0; // successful forks since start
};
