/*
 * Binds a Unix stream socket and serves its connections one after another on a thread that the
 * constructor starts. The loop polls the listening socket together with a stop pipe. The
 * destructor writes to that pipe and joins the thread before it closes the socket and unlinks the
 * path.
 */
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
    // sun_path must hold the name and its NUL, so a length equal to the array size is refused too;
    // listen_fd_ then stays unset and ok() is false.
    if (path_.size() >= sizeof(address.sun_path) || !tovhost::make_pipe(stop_read_, stop_write_))
        return;
    strcpy(address.sun_path, path_.c_str());
    tovhost::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.ok())
        return;
    // bind() fails on a name that already exists, even when nobody listens on it.
    unlink(path_.c_str());
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        chmod(path_.c_str(), mode) != 0 || listen(fd.get(), 128) != 0)
        return;
    // Set before the thread starts, because loop() polls it.
    listen_fd_ = std::move(fd);
    thread_ = std::thread([this] { loop(); });
}

PeerServer::~PeerServer()
{
    if (thread_.joinable()) {
        char c = 0;
        (void)!write(stop_write_.get(), &c, 1);
        thread_.join();
    }
    if (listen_fd_.ok()) {
        listen_fd_.reset();
        unlink(path_.c_str());
    }
    // The stop pipe closes with its owners, after this.
}

void PeerServer::loop()
{
    for (;;) {
        pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Tested before accept4(), so a connection still waiting at shutdown is not served.
        if (fds[1].revents)
            return;
        tovhost::UniqueFd fd(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (fd.ok())
            handler_(fd.get());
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
