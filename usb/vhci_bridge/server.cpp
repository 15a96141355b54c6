// The bridge's transport: one Unix stream socket, one root client at a time,
// whole packets framed by their length word.
#include "vhci_bridge.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int LISTEN_BACKLOG = 1;
constexpr unsigned SEND_RETRY_SECONDS = 1;

// One of the service record's pthread mutexes, as std::lock_guard takes it.
class RecordLock {
public:
    explicit RecordLock(pthread_mutex_t& mutex) : mutex_(mutex) {}
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t& mutex_;
};

// Waits for a receive and a send under way to finish, one lock after the other.
void drain_transfers(VHCI_SERVICE_DATA* service)
{
    for (pthread_mutex_t* mutex : {&service->recv_lock, &service->send_lock}) {
        RecordLock lock(*mutex);
        std::lock_guard<RecordLock> held(lock);
    }
}

void close_fd(int& fd)
{
    if (fd != -1) {
        close(fd);
        fd = -1;
    }
}

void close_client_fd(VHCI_SERVICE_DATA* service)
{
    int fd = service->client_fd.exchange(-1);
    if (fd != -1)
        close(fd);
}

// A receive waiting for a silent client would hold recv_lock for ever:
// shutting the socket down ends it like a closed connection.
void end_pending_transfers(VHCI_SERVICE_DATA* service)
{
    int fd = service->client_fd;
    if (fd != -1)
        shutdown(fd, SHUT_RDWR);
    drain_transfers(service);
}

} // namespace

void init_server(VHCI_SERVICE_DATA* service)
{
    service->client_fd = -1;
    service->listen_fd = -1;
    service->port_num = 0;
    pthread_mutex_init(&service->recv_lock, nullptr);
    pthread_mutex_init(&service->send_lock, nullptr);
    service->state = SERVICE_INIT;
}

int listen_server(VHCI_SERVICE_DATA* service, const char* path)
{
    if (!path)
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        printf("server create socket fail [%d]\n", fd);
        return fd;
    }
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // At most 107 characters, so the path always ends with a NUL.
    strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
    unlink(address.sun_path);
    auto length = static_cast<socklen_t>(strlen(address.sun_path) + sizeof(address.sun_family));
    int r = bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    if (r < 0) {
        printf("server bind socket fail [%d]\n", r);
        close(fd);
        return r;
    }
    r = listen(fd, LISTEN_BACKLOG);
    if (r < 0) {
        printf("server listen socket fail [%d]\n", r);
        close(fd);
        return r;
    }
    printf("server listen OK\n");
    service->listen_fd = fd;
    service->state = SERVICE_LISTENING;
    return fd;
}

int accept_new_client(VHCI_SERVICE_DATA* service)
{
    int fd = accept(service->listen_fd, nullptr, nullptr);
    if (fd < 0) {
        printf("server accept socket fail [%d]\n", fd);
        return -1;
    }
    ucred credentials {};
    socklen_t size = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        printf("server getsockopt fail client_fd = [%d]\n", fd);
        close(fd);
        return -2;
    }
    if (credentials.uid != 0) {
        printf("server refuse non-root connection UID = [%d]\n", static_cast<int>(credentials.uid));
        close(fd);
        return -3;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        printf("fcntl get error\n");
        close(fd);
        return -4;
    }
    if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
        printf("fcntl set nonblocking error\n");
    {
        // Nothing of an earlier client's is left to receive.
        RecordLock recv_lock(service->recv_lock);
        std::lock_guard<RecordLock> held(recv_lock);
        service->receiver.reset();
    }
    service->client_fd = fd;
    service->state = SERVICE_RUNNING;
    return fd;
}

int close_new_client(VHCI_SERVICE_DATA* service)
{
    end_pending_transfers(service);
    close_client_fd(service);
    service->state = SERVICE_STOPPING;
    return 0;
}

void stop_server(VHCI_SERVICE_DATA* service)
{
    end_pending_transfers(service);
    close_client_fd(service);
    close_fd(service->listen_fd);
    pthread_mutex_destroy(&service->recv_lock);
    pthread_mutex_destroy(&service->send_lock);
    service->state = SERVICE_STOPPED;
}

int send_data(VHCI_SERVICE_DATA* service, const uint8_t* packet)
{
    if (!packet)
        return 0;
    if (service->client_fd < 0)
        return -1;
    int32_t length;
    memcpy(&length, packet, sizeof(length));
    size_t left = length > 0 ? static_cast<size_t>(length) : 0;
    const uint8_t* next = packet;
    // A loop of its own rather than tovhost::write_full: every failed write is
    // printed, and EAGAIN or EINTR is retried after a 1-second pause under the lock.
    RecordLock send_lock(service->send_lock);
    std::lock_guard<RecordLock> held(send_lock);
    while (left > 0) {
        ssize_t w = write(service->client_fd, next, left);
        if (w == 0) {
            printf("client socket closed\n");
            return -1;
        }
        if (w < 0) {
            int error = errno;
            printf("client socket send error [%d]\n", error);
            if (error == EAGAIN || error == EINTR) {
                sleep(SEND_RETRY_SECONDS);
                continue;
            }
            return -1;
        }
        next += w;
        left -= static_cast<size_t>(w);
    }
    return length;
}

uint8_t* recv_data(VHCI_SERVICE_DATA* service)
{
    RecordLock recv_lock(service->recv_lock);
    std::lock_guard<RecordLock> held(recv_lock);
    ReceiveFailure failure;
#ifdef VHCI_BRIDGE_WHOLE_PACKET_READS // a build for the benchmark only: no receive buffer
    uint8_t* packet = receive_whole_packet(service->client_fd, &failure);
#else
    uint8_t* packet = service->receiver.receive(service->client_fd, &failure);
#endif
    if (packet)
        return packet;
    switch (failure.kind) {
    case ReceiveFailure::LENGTH_WORD:
        printf("recv len fail [%d]\n", failure.result);
        break;
    case ReceiveFailure::NO_MEMORY:
        printf("malloc fail when recv data len=[%d]\n", failure.length);
        break;
    case ReceiveFailure::BODY:
        printf("read data error, ret=[%d], errno=[%d]\n", failure.result, errno);
        break;
    }
    return nullptr;
}
