// Print support library: connection framing.
#include "tovbase.h"
#include "tovspool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); }
    ~SocketPair() { close_end(0); close_end(1); }
    void close_end(int i) { if (fd[i] >= 0) { close(fd[i]); fd[i] = -1; } }
};

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

TEST(SpoolFraming, RoundTripsEverySizeClass)
{
    for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{4097}, size_t{TOV_SPOOL_MAX_MESSAGE}}) {
        SocketPair pair;
        std::string sent = pattern(size);
        int send_status = -1;
        std::thread writer([&] {
            send_status = TovPrnTransSendData(pair.fd[0], reinterpret_cast<unsigned char*>(sent.data()),
                                              static_cast<unsigned>(sent.size()), 0);
        });
        unsigned char* data = nullptr;
        unsigned length = 12345;
        int status = TovPrnTransRecvData(pair.fd[1], &data, &length, 0);
        writer.join();
        ASSERT_EQ(send_status, 0) << size;
        ASSERT_EQ(status, 0) << size;
        ASSERT_NE(data, nullptr) << "a message body is always a heap block, even when empty";
        EXPECT_EQ(length, size);
        EXPECT_EQ(0, memcmp(data, sent.data(), size)) << size;
        free(data);
    }
}

TEST(SpoolFraming, MessagesFollowingEachOtherStayApart)
{
    SocketPair pair;
    unsigned char a[] = {1, 2, 3};
    unsigned char b[] = {9};
    ASSERT_EQ(TovPrnTransSendData(pair.fd[0], a, 3, 0), 0);
    ASSERT_EQ(TovPrnTransSendData(pair.fd[0], b, 1, 0), 0);
    ASSERT_EQ(TovPrnTransSendData(pair.fd[0], nullptr, 0, 0), 0);
    unsigned char* data = nullptr;
    unsigned length = 0;
    ASSERT_EQ(TovPrnTransRecvData(pair.fd[1], &data, &length, 0), 0);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(data[2], 3);
    free(data);
    ASSERT_EQ(TovPrnTransRecvData(pair.fd[1], &data, &length, 0), 0);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(data[0], 9);
    free(data);
    ASSERT_EQ(TovPrnTransRecvData(pair.fd[1], &data, &length, 0), 0);
    EXPECT_EQ(length, 0u);
    free(data);
}

TEST(SpoolFraming, CloseAtABoundaryIs186)
{
    SocketPair pair;
    unsigned char byte = 5;
    ASSERT_EQ(TovPrnTransSendData(pair.fd[0], &byte, 1, 0), 0);
    pair.close_end(0);
    unsigned char* data = nullptr;
    unsigned length = 0;
    ASSERT_EQ(TovPrnTransRecvData(pair.fd[1], &data, &length, 0), 0);
    free(data);
    EXPECT_EQ(TovPrnTransRecvData(pair.fd[1], &data, &length, 0), TOV_E_PEER_CLOSED);
}

TEST(SpoolFraming, BrokenFramesAreErrorsNotCrashes)
{
    struct Case {
        const char* what;
        std::string bytes;
        int expected;
    };
    auto header = [](uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); };
    const Case cases[] = {
        {"close inside the header", std::string("\x05\x00", 2), TOV_E_TRUNCATED},
        {"close inside the body", header(10) + "abc", TOV_E_TRUNCATED},
        {"length one past the cap", header(TOV_SPOOL_MAX_MESSAGE + 1), TOV_E_TOO_LARGE},
        {"length of all bits set", header(0xffffffffu) + "xxxx", TOV_E_TOO_LARGE},
    };
    for (const auto& c : cases) {
        SocketPair pair;
        ASSERT_EQ(write(pair.fd[0], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        pair.close_end(0);
        unsigned char* data = nullptr;
        unsigned length = 0;
        EXPECT_EQ(TovPrnTransRecvData(pair.fd[1], &data, &length, 0), c.expected) << c.what;
        EXPECT_EQ(data, nullptr) << c.what;
    }
}

TEST(SpoolFraming, ReadErrorAndOversizedSendAreRefused)
{
    unsigned char* data = nullptr;
    unsigned length = 0;
    EXPECT_EQ(TovPrnTransRecvData(-1, &data, &length, 0), TOV_E_SYSCALL);
    SocketPair pair;
    unsigned char byte = 0;
    EXPECT_EQ(TovPrnTransSendData(pair.fd[0], &byte, TOV_SPOOL_MAX_MESSAGE + 1, 0), TOV_E_TOO_LARGE);
    pair.close_end(1);
    EXPECT_EQ(TovPrnTransSendData(pair.fd[0], &byte, 1, 0), TOV_E_SYSCALL) << "peer gone: error, no SIGPIPE";
}

} // namespace
