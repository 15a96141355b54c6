// Whole packets read through the bridge's receive buffer, and without it
// (as when there is no memory for the buffer): packets that arrive together,
// a length word cut by the end of a buffered read, a packet larger than the
// buffer, and the ways a receive ends, which are the same both ways.
// Everything is written into a socket pair before it is received, so where
// each read ends is known.
#include "packet_receiver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A packet of n bytes: its length word, then n - 4 copies of fill.
std::string packet(int32_t n, char fill)
{
    std::string bytes(reinterpret_cast<const char*>(&n), sizeof(n));
    bytes.append(static_cast<size_t>(n) - sizeof(n), fill);
    return bytes;
}

class Receiver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Room for every test's bytes before anything is received.
        int size = 1 << 20;
        setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    }
    void TearDown() override
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    // One write for all of bytes; it must not wait for a reader.
    void send(const std::string& bytes)
    {
        ASSERT_EQ(::send(fds[1], bytes.data(), bytes.size(), MSG_DONTWAIT), static_cast<ssize_t>(bytes.size()));
    }
    void close_sender()
    {
        close(fds[1]);
        fds[1] = -1;
    }
    // The next packet as a string, or "" with failure set.
    std::string received(bool buffered = true)
    {
        failure = ReceiveFailure {};
        uint8_t* bytes = buffered ? receiver.receive(fds[0], &failure) : receive_whole_packet(fds[0], &failure);
        if (!bytes)
            return "";
        int32_t length;
        memcpy(&length, bytes, sizeof(length));
        std::string whole(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
        free(bytes);
        return whole;
    }

    int fds[2] = {-1, -1};
    PacketReceiver receiver;
    ReceiveFailure failure;
};

TEST_F(Receiver, PacketsSentTogetherAreEachReceivedWhole)
{
    // The first is 2 bytes short of the 64 KiB buffer, so the first read ends
    // inside the second's length word; the third and fourth are larger than
    // the buffer, and small ones follow them.
    const std::vector<std::string> sent = {packet(65534, 'a'), packet(13, 'b'), packet(70000, 'c'),
                                           packet(100000, 'f'), packet(5, 'd'), packet(52, 'e')};
    for (bool buffered : {true, false}) {
        SCOPED_TRACE(buffered ? "buffered" : "without the buffer");
        for (const auto& p : sent)
            send(p);
        for (size_t i = 0; i < sent.size(); ++i) {
            std::string got = received(buffered);
            ASSERT_EQ(got.size(), sent[i].size()) << i;
            EXPECT_TRUE(got == sent[i]) << i;
        }
    }
}

TEST_F(Receiver, ALengthWordLeftPartlyBufferedEndsTheReceiveWithoutWaiting)
{
    // A whole packet and the first 2 bytes of the next in one write: the rest
    // never comes, and the receive says 2 as a read of the length word would.
    send(packet(9, 'x') + std::string("\x10\x00", 2));
    EXPECT_EQ(received(), packet(9, 'x'));
    EXPECT_EQ(received(), "");
    EXPECT_EQ(failure.kind, ReceiveFailure::LENGTH_WORD);
    EXPECT_EQ(failure.result, 2);
}

TEST_F(Receiver, ANewConnectionStartsWithNothingBuffered)
{
    send(packet(9, 'x') + packet(9, 'y'));
    EXPECT_EQ(received(), packet(9, 'x')); // 'y' is buffered
    receiver.reset();
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
    const std::string next = packet(6, 'z');
    ASSERT_EQ(write(other[1], next.data(), next.size()), static_cast<ssize_t>(next.size()));
    uint8_t* bytes = receiver.receive(other[0], &failure);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 6), next);
    free(bytes);
    close(other[0]);
    close(other[1]);
}

TEST_F(Receiver, HowAReceiveEnds)
{
    struct Case {
        const char* name;
        std::string before; // whole packets received first
        std::string bytes;  // then these, and the connection ends
        ReceiveFailure::Kind kind;
        int result;
    };
    const std::vector<Case> cases = {
        {"end of the connection", "", "", ReceiveFailure::LENGTH_WORD, 0},
        {"3 bytes of a length word", "", std::string("\x08\x00\x00", 3), ReceiveFailure::LENGTH_WORD, 3},
        {"1 byte left behind a packet", packet(7, 'p'), std::string("\x08", 1), ReceiveFailure::LENGTH_WORD, 1},
        {"length word 4", "", packet(4, 0), ReceiveFailure::LENGTH_WORD, 4},
        {"length word 0", "", std::string(4, '\0'), ReceiveFailure::LENGTH_WORD, 4},
        {"negative length word", "", std::string("\xec\xff\xff\xff", 4), ReceiveFailure::LENGTH_WORD, 4},
        {"packet cut short", "", packet(100, 'q').substr(0, 60), ReceiveFailure::BODY, 0},
        {"large packet cut short", packet(5, 'p'), packet(200000, 'q').substr(0, 70000), ReceiveFailure::BODY, 0},
    };
    for (bool buffered : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (buffered ? ", buffered" : ", without the buffer"));
            TearDown();
            SetUp();
            receiver.reset();
            send(c.before + c.bytes);
            close_sender();
            if (!c.before.empty()) {
                EXPECT_EQ(received(buffered), c.before);
            }
            EXPECT_EQ(received(buffered), "");
            EXPECT_EQ(failure.kind, c.kind);
            EXPECT_EQ(failure.result, c.result);
        }
    }
    // A read that fails before a whole length word: -1.
    PacketReceiver fresh;
    failure = ReceiveFailure {};
    EXPECT_EQ(fresh.receive(-1, &failure), nullptr);
    EXPECT_EQ(failure.kind, ReceiveFailure::LENGTH_WORD);
    EXPECT_EQ(failure.result, -1);
    failure = ReceiveFailure {};
    EXPECT_EQ(receive_whole_packet(-1, &failure), nullptr);
    EXPECT_EQ(failure.kind, ReceiveFailure::LENGTH_WORD);
    EXPECT_EQ(failure.result, -1);
}

} // namespace
