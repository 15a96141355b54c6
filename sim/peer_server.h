// A Unix stream socket server that runs a handler for each connection, one
// at a time, on a background thread. Base of the service peers.
#pragma once

#include "common/unique_fd.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace tovsim {

class PeerServer {
public:
    using Handler = std::function<void(int fd)>;
    // Binds path (replacing a stale socket file) with the given mode; check ok().
    PeerServer(std::string path, Handler handler, unsigned mode = 0666);
    ~PeerServer();
    PeerServer(const PeerServer&) = delete;
    PeerServer& operator=(const PeerServer&) = delete;

    bool ok() const { return listen_fd_.ok(); }
    const std::string& path() const { return path_; }
    // Credentials of the peer of a connection handed to the handler.
    static bool peer_ids(int fd, unsigned& uid, unsigned& gid, int& pid);

private:
    void loop();
    std::string path_;
    Handler handler_;
    tovhost::UniqueFd listen_fd_;
    // A byte written here ends the loop.
    tovhost::UniqueFd stop_read_;
    tovhost::UniqueFd stop_write_;
    std::thread thread_;
};

} // namespace tovsim
