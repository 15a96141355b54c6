/*
 * Frames each message as a kind and a length followed by the body, and gives callers an opaque
 * handle that is really a heap Connection. Opening allocates it, send and receive cast the handle
 * back, and closing deletes it, so a handle must not be used afterwards. A received body is a heap
 * block that stays with the caller until Trans_free_msg_resources. Nothing here locks, so receives
 * on one handle must not overlap.
 */
#include "tovmsg.h"

#include "../common/io.h"
#include "../common/unique_fd.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

using tovhost::IoResult;

namespace {

struct Connection {
    tovhost::UniqueFd fd;
    // Goes up once per complete message, so the first one received is numbered 1.
    uint32_t received = 0;
};

// Copied to and from the socket as raw memory, so the field order is the wire order: kind in bytes
// 0 to 3, length in 4 to 7.
struct __attribute__((packed)) Header {
    int32_t kind;
    uint32_t length;
};
static_assert(sizeof(Header) == 8);

// Milliseconds until deadline, never below 0 (0 still takes what has arrived).
int ms_left(std::chrono::steady_clock::time_point deadline)
{
    // Rounding up keeps a remainder of 0.3 ms as 1 instead of cutting it to 0 too early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

extern "C" {

int Trans_open_server(const char* path, Trans_handle* handle)
{
    if (!path || !handle)
        return TRANS_E_INVALID;
    auto* connection = new (std::nothrow) Connection;
    if (!connection)
        return TRANS_E_NO_MEMORY;
    connection->fd.reset(tovhost::connect_unix(path));
    if (!connection->fd.ok()) {
        // Saved before delete, which may change errno.
        int error = errno;
        delete connection;
        return error == ENAMETOOLONG ? TRANS_E_INVALID
               : error == EMFILE || error == ENFILE ? TRANS_E_SOCKET
                                                    : TRANS_E_CONNECT;
    }
    *handle = connection;
    return TRANS_OK;
}

int Trans_send_msg(Trans_handle handle, int32_t kind, const void* body, uint32_t length, int)
{
    auto* connection = static_cast<Connection*>(handle);
    if (!connection || (length && !body))
        return TRANS_E_INVALID;
    if (length > TRANS_MAX_BODY)
        return TRANS_E_TOO_LARGE;
    Header header {kind, length};
    auto* frame = static_cast<unsigned char*>(malloc(sizeof(header) + length));
    if (!frame)
        return TRANS_E_NO_MEMORY;
    memcpy(frame, &header, sizeof(header));
    if (length)
        memcpy(frame + sizeof(header), body, length);
    bool ok = tovhost::write_full(connection->fd.get(), frame, sizeof(header) + length);
    free(frame);
    return ok ? TRANS_OK : TRANS_E_SEND;
}

int Trans_recv_msg_with_limit(Trans_handle handle, Trans_msg* msg, int)
{
    auto* connection = static_cast<Connection*>(handle);
    if (!connection || !msg)
        return TRANS_E_INVALID;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TRANS_RECV_TIMEOUT_MS);
    Header header {};
    switch (tovhost::read_full_within(connection->fd.get(), &header, sizeof(header), TRANS_RECV_TIMEOUT_MS)) {
    case IoResult::ok: break;
    case IoResult::closed_at_start:
    case IoResult::closed_inside: return TRANS_E_CLOSED;
    case IoResult::error: return TRANS_E_RECV;
    }
    // Refusing here leaves the body unread in the stream, where a further receive would take its
    // bytes for a header.
    if (header.length > TRANS_MAX_BODY)
        return TRANS_E_TOO_LARGE;
    auto* body = static_cast<unsigned char*>(malloc(header.length + 1));
    if (!body)
        return TRANS_E_NO_MEMORY;
    // The body gets what the header left of the same deadline: a header that took 3 s leaves about
    // 2000 ms.
    IoResult r = tovhost::read_full_within(connection->fd.get(), body, header.length, ms_left(deadline));
    if (r != IoResult::ok) {
        free(body);
        return r == IoResult::error ? TRANS_E_RECV : TRANS_E_CLOSED;
    }
    body[header.length] = 0;
    // The record is filled after the whole body is in, so a failed receive leaves msg as it was.
    msg->reserved = ++connection->received;
    msg->kind = header.kind;
    msg->length = header.length;
    msg->body = body;
    return TRANS_OK;
}

void Trans_free_msg_resources(Trans_msg* msg)
{
    if (!msg)
        return;
    free(msg->body);
    msg->body = nullptr;
    msg->length = 0;
}

void Trans_close(Trans_handle handle)
{
    delete static_cast<Connection*>(handle); // closes the connection's socket
}
}
