// The service tools as a session runs them: by an ordinary user, with the
// host's root-owned log folder, so their records go to the system log.
#include "service_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tovsim::TransReply;
using tovtools::ints;

// Runs four service tools as a newly made ordinary user and checks exit code, output, request and
// records. Each case scripts one reply at its own endpoint, runs the tool with the user's uid and
// gid, then asks the peer what it received and the sandbox what was logged. The trace file must
// stay empty, and expected traces must show up in the system log instead.
TEST(ToolsAsAUser, OutputStatusRequestAndRecordsAsForRoot)
{
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    struct Case {
        std::string program, endpoint;
        std::vector<std::string> args;
        TransReply reply;
        int exit_code;
        std::string out;
        int32_t kind;
        std::vector<std::string> syslog_traces; // module 14 is cdm-dump's
    };
    // The tovsdcutil reply carries 1 to 10, all different, so the output shows which position each
    // figure comes from: the second is printed before the first. The usb-notify reply has an
    // explicit length of 9 to keep the NUL after its eight letters, which must not reach the
    // output.
    const std::vector<Case> cases = {
        {"tovsdcutil", ".tovsdc", {"-q", "7"}, TransReply::with(9, ints({7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})), 0,
         "session id: 7\n"
         "Input Session Bandwidth: 2 bps, Output Session Bandwidth: 1 bps\n"
         "Output Session Line Speed: 3 bps\n"
         "Latency - Last Recorded: 4 ms\n"
         "Round Trip Time: 5 ms\n"
         "Output DeltaPix Bandwidth: 6 bps\n"
         "Output Audio Bandwidth: 7 bps\n"
         "Output Printer Bandwidth: 8 bps\n"
         "Input Drive Bandwidth: 9 bps, Output Drive Bandwidth: 10 bps.\n"
         "\n",
         1, {}},
        {"usb-notify", ".tovusb", {"0", "/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4.2"},
         TransReply::with(0, std::string("attached\0", 9)), 0, "attached", 0, {}},
        {"cdm-dump", ".tovcdm", {}, TransReply::with(5, ""), 0, "", 4,
         {"sent dump request, check cdm.log for output"}},
        {"wcam-query", ".tovwcamsd", {"0", "/sys/devices/usb1/1-2/1-2:1.0/video4linux/video3"},
         TransReply::with(11, ints({7})), 0, "7", 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // A new fixture for each case starts with no requests and no log, so the counts below
        // belong to this run alone.
        tovtools::ServiceFixture f(c.endpoint);
        f.peer.set_default(c.reply);
        tovtest::RunOptions options;
        // Both ids are needed: with uid alone the child would keep the harness's groups.
        options.uid = user.uid;
        options.gid = user.gid;
        auto r = f.run(c.program, c.args, options);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        auto requests = f.peer.requests();
        // An assertion, not an expectation, because the next line reads requests[0].
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].kind, c.kind);
        EXPECT_TRUE(f.sandbox.traces().empty()) << "the user may not write the host's trace file";
        EXPECT_EQ(f.sandbox.syslog_trace_texts(), c.syslog_traces);
        // The program name here comes from the datagram's header, so this checks how the tool
        // names itself to the system log.
        for (const auto& record : f.sandbox.syslog_traces())
            EXPECT_EQ(record.program, c.program);
    }
}

} // namespace
