/*
 * Reads one framed request per connection, records its kind and body, and lets the next reply
 * decide how the connection ends. Replies come from the front of script_, or from default_ once
 * that is empty. serve() runs on the server's thread, so mutex_ guards the script, the default and
 * the records it shares with the public methods.
 */
#include "trans_service.h"

#include "../host/common/io.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace tovsim {

namespace {
// Sent and received as raw bytes in host byte order; packing rules out padding.
struct __attribute__((packed)) Header {
    int32_t kind;
    uint32_t length;
};
constexpr uint32_t kMaxBody = 16u * 1024u * 1024u;
} // namespace

TransServicePeer::TransServicePeer(const std::string& path)
    : server_(path, [this](int fd) { serve(fd); })
{
}

void TransServicePeer::script(std::vector<TransReply> replies)
{
    std::lock_guard lock(mutex_);
    // Replaces any replies left from an earlier script.
    script_.assign(replies.begin(), replies.end());
}

void TransServicePeer::set_default(TransReply reply)
{
    std::lock_guard lock(mutex_);
    default_ = std::move(reply);
}

std::vector<TransRequest> TransServicePeer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

bool TransServicePeer::wait_for_requests(size_t n, int timeout_ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (requests().size() >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return requests().size() >= n;
}

void TransServicePeer::serve(int fd)
{
    Header header {};
    // The limit is tested before a body of the declared size is allocated.
    if (tovhost::read_full(fd, &header, sizeof(header)) != tovhost::IoResult::ok ||
        header.length > kMaxBody)
        return;
    std::string body(header.length, '\0');
    if (tovhost::read_full(fd, body.data(), body.size()) != tovhost::IoResult::ok)
        return;
    TransReply reply;
    {
        // The lock ends with this block, because no_reply below can wait indefinitely and would
        // otherwise block requests().
        std::lock_guard lock(mutex_);
        requests_.push_back({header.kind, body});
        if (script_.empty()) {
            reply = default_;
        } else {
            reply = script_.front();
            script_.pop_front();
        }
    }
    switch (reply.action) {
    case TransReply::Action::close_at_once:
        return;
    case TransReply::Action::no_reply: {
        char c;
        // Discards input until the client closes; no other connection is served meanwhile.
        while (read(fd, &c, 1) > 0) {
        }
        return;
    }
    case TransReply::Action::close_inside:
    case TransReply::Action::reply: {
        // A body of 3 bytes with declared_length 10 announces 10, so the client sees the
        // connection close inside the body.
        Header out {reply.kind, reply.declared_length >= 0 ? static_cast<uint32_t>(reply.declared_length)
                                                           : static_cast<uint32_t>(reply.body.size())};
        std::string frame(reinterpret_cast<const char*>(&out), sizeof(out));
        frame += reply.body;
        tovhost::write_full(fd, frame.data(), frame.size());
        return;
    }
    }
}

} // namespace tovsim
