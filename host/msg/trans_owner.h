// Owners of libtovmsg's resources for the tools: TransConnection ends its
// connection with Trans_close, TransMessage releases what a successful receive
// allocated with Trans_free_msg_resources (and nothing after a failed one).
// Header only, over the calls in tovmsg.h, so it serves with the host's own
// library as well as with the stand-in.
#pragma once

#include "tovmsg.h"

class TransConnection final {
public:
    TransConnection() = default;
    ~TransConnection()
    {
        if (handle_)
            Trans_close(handle_);
    }
    TransConnection(const TransConnection&) = delete;
    TransConnection& operator=(const TransConnection&) = delete;

    // Trans_open_server's status; on success this owner holds the handle.
    int open(const char* path)
    {
        Trans_handle handle = nullptr;
        int status = Trans_open_server(path, &handle);
        if (status == 0)
            handle_ = handle;
        return status;
    }
    Trans_handle get() const { return handle_; }

private:
    Trans_handle handle_ = nullptr;
};

class TransMessage final {
public:
    TransMessage() = default;
    ~TransMessage()
    {
        if (filled_)
            Trans_free_msg_resources(&msg_);
    }
    TransMessage(const TransMessage&) = delete;
    TransMessage& operator=(const TransMessage&) = delete;

    // Trans_recv_msg_with_limit's status (limit 0) for the next message.
    int receive(Trans_handle handle)
    {
        int status = Trans_recv_msg_with_limit(handle, &msg_, 0);
        filled_ = status == 0;
        return status;
    }
    const Trans_msg& msg() const { return msg_; }

private:
    Trans_msg msg_ {};
    bool filled_ = false;
};
