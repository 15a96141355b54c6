// Print support library: connection framing.
#include "tovbase.h"
#include "tovspool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <fstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A connected pair of stream sockets owned by one test: the tests send on fd[0] and receive on
// fd[1].
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); }
    ~SocketPair() { close_end(0); close_end(1); }
    // Resetting the slot to -1 lets a test close one end early: the destructor then skips it
    // instead of closing a descriptor number that may have been reused.
    void close_end(int i) { if (fd[i] >= 0) { close(fd[i]); fd[i] = -1; } }
};

// Byte i is i * 7 + 3 cut to eight bits (3, 10, 17, ...), which repeats only after 256 bytes, so
// most lost or shifted chunks show in a comparison.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

TEST(SpoolFraming, RoundTripsEverySizeClass)
{
    // The sizes sit on and just past 4096 and 65536, with the empty message and the largest
    // permitted one as the extremes.
    for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{4097}, size_t{65536}, size_t{65537},
                        size_t{1000000}, size_t{TOV_SPOOL_MAX_MESSAGE}}) {
        SocketPair pair;
        std::string sent = pattern(size);
        int send_status = -1;
        // Sending needs its own thread: a large message overfills the socket buffer, so the sender
        // blocks until the receiver below drains it.
        std::thread writer([&] {
            send_status = TovPrnTransSendData(pair.fd[0], reinterpret_cast<unsigned char*>(sent.data()),
                                              static_cast<unsigned>(sent.size()), 0);
        });
        unsigned char* data = nullptr;
        // Starts nonzero so that the empty message also proves the receiver stores the length.
        unsigned length = 12345;
        int status = TovPrnTransRecvData(pair.fd[1], &data, &length, 0);
        // Join before the assertions: they read send_status, and returning early with a joinable
        // thread would terminate the program.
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
    // A null pointer is accepted with length 0, and still produces a message of its own.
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
    // The byte already sent stays readable after the close, so the first receive succeeds and only
    // the second meets the end of the stream.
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
    // The length word is four bytes in the host's own byte order.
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
        // Without this close the receiver would wait for the missing bytes instead of seeing the
        // stream end.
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
    // Only one byte backs the announced length, so the size must be refused before the buffer is
    // read.
    EXPECT_EQ(TovPrnTransSendData(pair.fd[0], &byte, TOV_SPOOL_MAX_MESSAGE + 1, 0), TOV_E_TOO_LARGE);
    pair.close_end(1);
    EXPECT_EQ(TovPrnTransSendData(pair.fd[0], &byte, 1, 0), TOV_E_SYSCALL) << "peer gone: error, no SIGPIPE";
}

} // namespace

namespace {

// The process's address space in bytes (VmSize), or 0.
size_t AddressSpace()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The kernel reports kB: "VmSize:  5000 kB" is read from after the colon as 5000 and gives
    // 5120000 bytes.
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            return std::stoull(line.substr(7)) * 1024;
    return 0;
}

} // namespace

// A length word alone does not make the receiver allocate what it announces:
// in a child whose address space may grow by 8 MiB, a message announced at
// the 16 MiB cap whose body breaks off after a few bytes is a truncated
// message (187), not an allocation failure (189).
TEST(SpoolFraming, AnAnnouncedLengthAloneAllocatesLittle)
{
    // The limit is set in a child so that it does not bind the tests that follow.
    pid_t child = fork();
    if (child == 0) {
        SocketPair pair;
        size_t now = AddressSpace();
        // 8 MiB leaves room for ordinary small allocations but not for a 16 MiB block.
        rlimit limit {now + 8 * 1024 * 1024, now + 8 * 1024 * 1024};
        if (now == 0 || setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(2);
        uint32_t announced = TOV_SPOOL_MAX_MESSAGE;
        std::string bytes(reinterpret_cast<const char*>(&announced), 4);
        bytes += "0123456789";
        if (write(pair.fd[0], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            _exit(3);
        pair.close_end(0);
        unsigned char* data = nullptr;
        unsigned length = 0;
        int status = TovPrnTransRecvData(pair.fd[1], &data, &length, 0);
        _exit(status == TOV_E_TRUNCATED ? 0 : status == TOV_E_NO_MEMORY ? 4 : 5);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so this comes before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no limit set, 3: no write, 4: the announced length was allocated, "
                                         "5: another result";
}
