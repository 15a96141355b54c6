// Malformed and unusual input on a connection: nothing is answered that gets
// no reply, and the connection or the daemon goes on.
#include "daemon_fixture.h"
#include "tov_trace_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <unistd.h>

using namespace tovcupstest;

namespace {

// Only ever parsed, if at all: the adds in this test that carry it have a wrong size and are
// refused before lpadmin could run.
constexpr const char* kUri = "socket://127.0.0.1:9";

struct BadRequest {
    const char* what;
    std::string body;
    const char* trace; // the handler's or dispatcher's own trace
};

TEST(Protocol, BadRequestsGetNoReplyAndTheConnectionGoesOn)
{
    Daemon daemon;
    Queue queue("bad");
    // The well-formed add is 643 bytes, so the cases below miss the expected size by one byte on
    // either side: 642 cut short, 644 with one byte appended.
    std::string add = AddRequest(queue.name, "raw", true, true, "root", kUri, "");
    const BadRequest cases[] = {
        {"api id 0", RawRequest(0, 129), "Create api handler failed."},
        {"api id 4", RawRequest(4, 129), "Create api handler failed."},
        {"add of 642 bytes", add.substr(0, 642), "Cannot parse parameters int size 642 for Add Printer."},
        {"add of 644 bytes", add + "x", "Cannot parse parameters int size 644 for Add Printer."},
        {"delete of 128 bytes", RawRequest(2, 128), "Cannot parse parameters int size 128 for Delete Printer."},
        {"enum of 130 bytes", RawRequest(3, 130), "Cannot parse parameters int size 130 for Enum Printer."},
        {"api id alone", RawRequest(3, 1), "Cannot parse parameters int size 1 for Enum Printer."},
    };
    Client client(daemon.socketPath());
    ASSERT_TRUE(client.connected());
    // One connection carries every case, so a refusal that ended it would also fail the cases
    // after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(client.send(c.body));
        // The silence has to be checked before the listing is requested; afterwards a wrong reply
        // to the bad request could be taken for the listing's.
        EXPECT_FALSE(client.readable(300)) << "no reply to a refused request";
        auto listed = client.enumerate("root");
        EXPECT_TRUE(listed) << "the next request is served normally";
        EXPECT_TRUE(HasTrace(daemon.sandbox, kModPrintDaemon, 4, c.trace));
    }
    auto traces = daemon.sandbox.trace_texts(kModPrintDaemon);
    // Seven cases must give exactly seven records, which also shows that the good listings in
    // between added none.
    EXPECT_EQ(std::count(traces.begin(), traces.end(), "Run API error, 43."),
              static_cast<long>(std::size(cases)));
    // The two unknown api ids fail before parsing, which leaves 7 - 2 = 5 parse failures.
    EXPECT_EQ(std::count(traces.begin(), traces.end(), "Parse api parameters failed."),
              static_cast<long>(std::size(cases) - 2));
    EXPECT_FALSE(QueueAttributes(queue.name)) << "no lpadmin ran for a refused add";
}

TEST(Protocol, EmptyMessageIsSkippedAfterAPause)
{
    Daemon daemon;
    Client client(daemon.socketPath());
    ASSERT_TRUE(client.send(""));
    EXPECT_FALSE(client.readable(300));
    EXPECT_TRUE(client.enumerate("root"));
    EXPECT_TRUE(HasTrace(daemon.sandbox, kModPrintDaemon, 2, "Get message body length: 0."));
    auto traces = daemon.sandbox.trace_texts(kModPrintDaemon);
    EXPECT_EQ(std::count(traces.begin(), traces.end(), "Run API error, 43."), 0) << "not dispatched";
}

// Raw bytes sent after one good request. clientCloses tells which side ends the connection; level
// and trace are the record the daemon must then write.
struct BrokenFrame {
    const char* what;
    std::string bytes;
    bool clientCloses;
    int level;
    const char* trace;
};

// The length word as its four bytes in host order: 643 (0x283) becomes 83 02 00 00 on a
// little-endian machine.
std::string Header(uint32_t length)
{
    return std::string(reinterpret_cast<const char*>(&length), 4);
}

size_t CountTrace(const tovtest::Sandbox& sandbox, const std::string& text)
{
    auto traces = sandbox.trace_texts(kModPrintDaemon);
    return static_cast<size_t>(std::count(traces.begin(), traces.end(), text));
}

// True once every connection process of the daemon has ended.
bool ConnectionsEnded(pid_t daemon)
{
    // A zombie has already exited and can write no more records, so it counts as ended although it
    // is not reaped yet.
    for (const auto& [pid, zombie] : ChildrenOf(daemon))
        if (!zombie)
            return false;
    return true;
}

TEST(Protocol, BrokenConnectionsEndCleanlyAndTheDaemonGoesOn)
{
    const BrokenFrame cases[] = {
        {"close between requests", "", true, 2, "Connection shutdown. Read length 0."},
        {"close inside a request", Header(643) + std::string(10, '\1'), true, 4,
         "Receive message header error, 187."},
        {"close inside the length", std::string(2, '\1'), true, 4, "Receive message header error, 187."},
        {"length past the transport's limit", Header(0xffffffffu), false, 4,
         "Receive message header error, 188."},
    };
    Daemon daemon;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Two cases expect the same text, so the processes of the previous case must be gone
        // before the count is taken; a late record of theirs would pass for this one's.
        ASSERT_TRUE(tovtest::eventually([&] { return ConnectionsEnded(daemon.pid()); }));
        size_t before = CountTrace(daemon.sandbox, c.trace);
        Client client(daemon.socketPath());
        ASSERT_TRUE(client.connected());
        // A served request first shows that the break hits a working connection.
        ASSERT_TRUE(client.enumerate("root"));
        ASSERT_TRUE(c.bytes.empty() || client.sendRaw(c.bytes));
        if (c.clientCloses)
            client.close();
        // Waits for the count to rise, since the text alone may stem from an earlier case.
        EXPECT_TRUE(tovtest::eventually([&] { return CountTrace(daemon.sandbox, c.trace) > before; }));
        EXPECT_TRUE(HasTrace(daemon.sandbox, kModPrintDaemon, c.level, c.trace));
        if (!c.clientCloses) { // the connection process ended and closed its end
            char byte;
            // Waiting first bounds the time; a bare read would block for good if the daemon kept
            // the connection open. A read of 0 is the end of the stream.
            EXPECT_TRUE(client.readable(5000));
            EXPECT_EQ(read(client.fd, &byte, 1), 0);
        }
        EXPECT_TRUE(Client(daemon.socketPath()).enumerate("root")) << "the daemon serves new clients";
    }
    // Stricter than ConnectionsEnded: zombies must be gone too.
    EXPECT_TRUE(tovtest::eventually([&] { return ChildrenOf(daemon.pid()).empty(); }))
        << "every connection process has ended and been reaped";
    EXPECT_TRUE(daemon.process->running());
}

} // namespace
