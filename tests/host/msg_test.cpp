// Message transport against the generic service peer.
#include "tovbase.h"
#include "tovmsg.h"
#include "common/io.h"
#include "peer_server.h"
#include "trans_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Drives the message transport as a client against services that run inside the test. Endpoint
// gives each a path in a fresh temporary folder, and is declared before the service so that it is
// destroyed after it and can remove the folder last. exchange holds one whole conversation, from
// open to close, while the peer answers from its script in order and keeps the requests for
// checking. The tests of the receive bound and of freeing make the calls themselves, because they
// look at the message record.
struct Endpoint {
    std::string path;
    Endpoint()
    {
        char pattern[] = "/tmp/tovmsg.XXXXXX";
        path = std::string(mkdtemp(pattern)) + "/.svc";
    }
    ~Endpoint()
    {
        unlink(path.c_str());
        rmdir(path.substr(0, path.rfind('/')).c_str());
    }
};

struct Exchange {
    // -1 marks a step that was not reached, so recv is 0 only when the open and the send succeeded
    // too.
    int open = -1, send = -1, recv = -1;
    int32_t kind = 0;
    std::string body;
    bool body_null = false;
};

Exchange exchange(const std::string& path, int32_t kind, const std::string& body)
{
    Exchange e;
    Trans_handle handle = nullptr;
    e.open = Trans_open_server(path.c_str(), &handle);
    if (e.open != 0)
        return e;
    // An empty body goes out as a null pointer with length 0, so that form of the call is tested
    // as well.
    e.send = Trans_send_msg(handle, kind, body.empty() ? nullptr : body.data(),
                            static_cast<uint32_t>(body.size()), 0);
    if (e.send == 0) {
        Trans_msg msg {};
        e.recv = Trans_recv_msg_with_limit(handle, &msg, 0);
        if (e.recv == 0) {
            e.kind = msg.kind;
            e.body_null = msg.body == nullptr;
            // Copied by length, as a body may hold zero bytes, and before the free below, which
            // clears the record.
            e.body.assign(static_cast<const char*>(msg.body), msg.length);
            Trans_free_msg_resources(&msg);
        }
    }
    Trans_close(handle);
    return e;
}

TEST(Transport, KindsAndBodiesCrossExactly)
{
    Endpoint endpoint;
    tovsim::TransServicePeer peer(endpoint.path);
    ASSERT_TRUE(peer.ok());
    // 1 MiB with a zero byte inside: a transport that stopped at a terminator, or after one
    // partial read, would not return it whole.
    std::string big(1 << 20, 'b');
    big[12345] = '\0';
    // The replies are used one per exchange, in this order. The explicit 7 keeps the bytes after
    // the zero; without it the string would end at "abc".
    peer.script({tovsim::TransReply::with(5, std::string("abc\0def", 7)),
                 tovsim::TransReply::with(-1, ""), tovsim::TransReply::with(7, big)});

    Exchange a = exchange(endpoint.path, 4, "");
    Exchange b = exchange(endpoint.path, 1, std::string("\x07\x00\x00\x00", 4));
    Exchange c = exchange(endpoint.path, 2, big);
    ASSERT_EQ(a.recv, 0);
    EXPECT_EQ(a.kind, 5);
    EXPECT_EQ(a.body, std::string("abc\0def", 7));
    ASSERT_EQ(b.recv, 0);
    EXPECT_EQ(b.kind, -1);
    EXPECT_EQ(b.body, "");
    ASSERT_EQ(c.recv, 0);
    EXPECT_EQ(c.body, big);

    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].kind, 4);
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].kind, 1);
    EXPECT_EQ(requests[1].body, std::string("\x07\x00\x00\x00", 4));
    EXPECT_EQ(requests[2].body, big);
}

TEST(Transport, FailuresHaveNamedCodes)
{
    Endpoint endpoint;
    Trans_handle handle = nullptr;
    // Has to come before the peer is made, while nothing listens at the path.
    int code = Trans_open_server(endpoint.path.c_str(), &handle);
    EXPECT_EQ(code, TRANS_E_CONNECT) << "no service listening";
    EXPECT_STRNE(errstr(code), errstr(123456));
    EXPECT_EQ(Trans_open_server(std::string(200, 'x').c_str(), &handle), TRANS_E_INVALID);
    EXPECT_EQ(Trans_open_server(nullptr, &handle), TRANS_E_INVALID);

    tovsim::TransServicePeer peer(endpoint.path);
    ASSERT_TRUE(peer.ok());
    tovsim::TransReply oversized = tovsim::TransReply::with(1, "x");
    // Only the declared length is one over the limit; the real body is one byte, so the refusal
    // must rest on the header.
    oversized.declared_length = TRANS_MAX_BODY + 1;
    tovsim::TransReply truncated = tovsim::TransReply::with(1, "abc");
    truncated.action = tovsim::TransReply::Action::close_inside;
    // Declares 100 bytes but carries 3 and then closes: an end inside the body gives the same code
    // as a close with no reply at all.
    truncated.declared_length = 100;
    peer.script({tovsim::TransReply::close(), oversized, truncated});
    EXPECT_EQ(exchange(endpoint.path, 0, "").recv, TRANS_E_CLOSED);
    EXPECT_EQ(exchange(endpoint.path, 0, "").recv, TRANS_E_TOO_LARGE);
    EXPECT_EQ(exchange(endpoint.path, 0, "").recv, TRANS_E_CLOSED);
}

// A service that takes the request, then answers nothing at all, or only the
// first bytes of a message, and keeps the connection open: the receive gives
// up once the bound has passed, with the failed-receive code.
TEST(Transport, ASilentServiceEndsTheReceiveAfterTheBound)
{
    struct Case {
        std::string name;
        std::string sent; // what the service writes before it falls silent
    };
    int32_t header[2] = {5, 10}; // kind 5, a body of 10 bytes
    // The header is two 32-bit integers, kind and then length, 8 bytes in all; its first 4 bytes
    // are therefore the kind alone.
    std::string whole_header(reinterpret_cast<const char*>(header), sizeof(header));
    const std::vector<Case> cases = {
        {"nothing", ""},
        {"half a header", whole_header.substr(0, 4)},
        {"the header and 3 of 10 body bytes", whole_header + "abc"},
    };
    for (const auto& c : cases) {
        Endpoint endpoint;
        tovsim::PeerServer service(endpoint.path, [&c](int fd) {
            // The request below has no body, so its 8-byte header is all there is to read.
            char request[8];
            if (tovhost::read_full(fd, request, sizeof(request)) != tovhost::IoResult::ok)
                return;
            tovhost::write_full(fd, c.sent.data(), c.sent.size());
            char byte;
            // Holds the connection until the client closes it, so that the receive ends by its
            // time bound and not as a closed connection.
            while (read(fd, &byte, 1) > 0) {
            }
        });
        ASSERT_TRUE(service.ok());
        Trans_handle handle = nullptr;
        ASSERT_EQ(Trans_open_server(endpoint.path.c_str(), &handle), 0);
        ASSERT_EQ(Trans_send_msg(handle, 4, nullptr, 0, 0), 0);
        Trans_msg msg {};
        auto start = std::chrono::steady_clock::now();
        int code = Trans_recv_msg_with_limit(handle, &msg, 0);
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(code, TRANS_E_RECV) << c.name;
        // Only the lower bound is checked, so a slow machine does not fail the test.
        EXPECT_GE(waited, std::chrono::milliseconds(TRANS_RECV_TIMEOUT_MS)) << c.name;
        EXPECT_EQ(msg.body, nullptr) << c.name << ": a failed receive fills nothing";
        Trans_close(handle);
    }
}

TEST(Transport, FreeingAReplyClearsTheRecord)
{
    Endpoint endpoint;
    tovsim::TransServicePeer peer(endpoint.path);
    peer.set_default(tovsim::TransReply::with(3, "xyz"));
    Trans_handle handle = nullptr;
    ASSERT_EQ(Trans_open_server(endpoint.path.c_str(), &handle), 0);
    ASSERT_EQ(Trans_send_msg(handle, 0, nullptr, 0, 0), 0);
    Trans_msg msg {};
    ASSERT_EQ(Trans_recv_msg_with_limit(handle, &msg, 0), 0);
    EXPECT_EQ(msg.length, 3u);
    Trans_free_msg_resources(&msg);
    EXPECT_EQ(msg.body, nullptr);
    EXPECT_EQ(msg.length, 0u);
    Trans_close(handle);
}

} // namespace
