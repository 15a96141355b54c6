#include "peer_server.h"

#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovsim {

PeerServer::PeerServer(std::string path, Handler handler, unsigned mode)
    : path_(std::move(path)), handler_(std::move(handler))
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(address.sun_path) || pipe2(stop_pipe_, O_CLOEXEC) != 0)
        return;
    strcpy(address.sun_path, path_.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    unlink(path_.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        chmod(path_.c_str(), mode) != 0 || listen(fd, 128) != 0) {
        close(fd);
        return;
    }
    listen_fd_ = fd;
    thread_ = std::thread([this] { loop(); });
}

PeerServer::~PeerServer()
{
    if (thread_.joinable()) {
        char c = 0;
        (void)!write(stop_pipe_[1], &c, 1);
        thread_.join();
    }
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        unlink(path_.c_str());
    }
    for (int fd : stop_pipe_)
        if (fd >= 0)
            close(fd);
}

void PeerServer::loop()
{
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        handler_(fd);
        close(fd);
    }
}

bool PeerServer::peer_ids(int fd, unsigned& uid, unsigned& gid, int& pid)
{
    ucred credentials {};
    socklen_t size = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    uid = credentials.uid;
    gid = credentials.gid;
    pid = credentials.pid;
    return true;
}

} // namespace tovsim
