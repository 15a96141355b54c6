// Peer playing a host service behind the local message transport: records
// each request (kind, body) and answers with the next scripted reply.
#pragma once

#include "peer_server.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tovsim {

struct TransRequest {
    int32_t kind = 0;
    std::string body;
};

struct TransReply {
    enum class Action { reply, no_reply, close_at_once, close_inside } action = Action::reply;
    int32_t kind = 0;
    std::string body;
    // A header whose length field differs from the body sent (-1: the body's size).
    int64_t declared_length = -1;

    static TransReply with(int32_t kind, std::string body) { return {Action::reply, kind, std::move(body)}; }
    // Reads the request, then closes without answering.
    static TransReply close() { return {Action::close_at_once, 0, {}}; }
    // Keeps the connection open without answering until the client closes it.
    static TransReply none() { return {Action::no_reply, 0, {}}; }
};

class TransServicePeer {
public:
    explicit TransServicePeer(const std::string& path);
    bool ok() const { return server_.ok(); }

    // Replies are used in order; when the script runs out, the default answers.
    void script(std::vector<TransReply> replies);
    void set_default(TransReply reply);
    std::vector<TransRequest> requests() const;
    bool wait_for_requests(size_t n, int timeout_ms) const;

private:
    void serve(int fd);
    mutable std::mutex mutex_;
    std::deque<TransReply> script_;
    TransReply default_ = TransReply::with(0, {});
    std::vector<TransRequest> requests_;
    PeerServer server_;
};

} // namespace tovsim
