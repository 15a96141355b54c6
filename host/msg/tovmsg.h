// libtovmsg: the host's local message transport.
//
// A connection is a Unix stream socket to the endpoint path. Every message is
// an 8-byte header - int32 kind, uint32 body length, host byte order - then
// the body. Bodies above TRANS_MAX_BODY (16 MiB) are refused by both sides.
// Trans_recv_msg_with_limit allocates the body (plus one NUL byte behind it,
// not counted); Trans_free_msg_resources releases it. The limit argument and
// the flags of Trans_send_msg are accepted and ignored. Calls block, but a
// receive waits at most TRANS_RECV_TIMEOUT_MS (5 s) for the whole message: a
// service that accepts and never answers, or stops inside a message, gives
// TRANS_E_RECV, so a tool ends as on any failed receive instead of hanging.
// After a failed receive the connection carries no further message; close it.
// Error codes (errstr names them) are TRANS_E_*.
#pragma once

#include <cstdint>

extern "C" {

#define TRANS_MAX_BODY (16u * 1024u * 1024u)
// How long Trans_recv_msg_with_limit waits for a whole message, in milliseconds.
#define TRANS_RECV_TIMEOUT_MS 5000

enum {
    TRANS_OK = 0,
    TRANS_E_INVALID = 0x7001,    // null handle, path or record, or path too long
    TRANS_E_CONNECT = 0x7002,    // no service listening at the endpoint
    TRANS_E_SEND = 0x7003,       // writing the message failed
    TRANS_E_RECV = 0x7004,       // reading the message failed, or it did not come in time
    TRANS_E_CLOSED = 0x7005,     // the service closed the connection
    TRANS_E_TOO_LARGE = 0x7006,  // a body above TRANS_MAX_BODY
    TRANS_E_NO_MEMORY = 0x7007,  // the body could not be allocated
    TRANS_E_SOCKET = 0x7008,     // no socket could be made
};

typedef void* Trans_handle;

typedef struct {
    uint32_t reserved; // the connection's message sequence number
    int32_t kind;
    uint32_t length;
    void* body;
} Trans_msg;

int Trans_open_server(const char* path, Trans_handle* handle);
int Trans_send_msg(Trans_handle handle, int32_t kind, const void* body, uint32_t length, int flags);
int Trans_recv_msg_with_limit(Trans_handle handle, Trans_msg* msg, int limit);
void Trans_free_msg_resources(Trans_msg* msg);
void Trans_close(Trans_handle handle);
}
