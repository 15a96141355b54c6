// cdm-dump against a scripted drive-mapping service; it reports by trace only.
#include "service_fixture.h"
#include "tov_trace_ids.h"
#include "tovbase.h"
#include "tovmsg.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using tovsim::TransReply;

// Runs cdm-dump against a scripted peer, or none, and checks its exit code, silent output and
// exact traces. ServiceFixture supplies peer and sandbox where a service is there; the test
// without one uses a bare Sandbox. traces_of reduces the trace file to level and text pairs that
// are compared as a whole, so an extra, missing or reordered record fails the test.
constexpr const char* kProgram = "cdm-dump";
const std::string kEndpoint = "/var/rvl/.tovcdm";

using Traces = std::vector<std::pair<int, std::string>>; // level, text

// Checks the fields that are the same for each record on the way, and goes on after a mismatch so
// that the caller still compares the full list. It reads the trace file, not the system log.
Traces traces_of(const tovtest::Sandbox& sandbox)
{
    Traces out;
    for (const auto& t : sandbox.traces()) {
        EXPECT_EQ(t.module, kModCdmDump) << t.text;
        EXPECT_EQ(t.file, "");
        EXPECT_EQ(t.function, "");
        EXPECT_EQ(t.line, 0);
        out.push_back({t.level, t.text});
    }
    return out;
}

TEST(CdmDump, ReplyKindDecidesTheTrace)
{
    struct Case {
        TransReply reply;
        std::vector<std::string> args;
        Traces traces;
    };
    // Kind 5 gives the level 2 trace and other kinds a level 4 one, yet the exit code is 0 for
    // both. The -2 case shows that the kind is printed as a signed number; the arguments and the
    // reply body change nothing.
    const std::vector<Case> cases = {
        {TransReply::with(5, ""), {}, {{2, "sent dump request, check cdm.log for output"}}},
        {TransReply::with(5, "body is not read"), {"-x", "ignored"},
         {{2, "sent dump request, check cdm.log for output"}}},
        {TransReply::with(7, ""), {}, {{4, "was expecting reply, got 7"}}},
        {TransReply::with(-2, "x"), {"any"}, {{4, "was expecting reply, got -2"}}},
    };
    for (const auto& c : cases) {
        tovtools::ServiceFixture f(".tovcdm");
        f.peer.set_default(c.reply);
        auto r = f.run(kProgram, c.args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(traces_of(f.sandbox), c.traces);
        auto requests = f.peer.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The request is the same in each case: kind 4 with an empty body, whatever the arguments
        // were.
        EXPECT_EQ(requests[0].kind, 4);
        EXPECT_EQ(requests[0].body, "");
    }
}

TEST(CdmDump, NoServiceTracesTheEndpointAndItsError)
{
    // With no peer, the sandbox's empty rvl folder is mounted at /var/rvl, so there is no endpoint
    // to connect to, whatever the host runs.
    tovtest::Sandbox sandbox;
    tovtest::RunOptions options;
    options.sandbox = &sandbox;
    auto r = tovtest::run(tovtest::bin(kProgram), options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // The error text comes from errstr, so the test pins the error code and not its wording.
    EXPECT_EQ(traces_of(sandbox),
              (Traces {{4, "failed to open server tap via " + kEndpoint + ": " + errstr(TRANS_E_CONNECT)}}));
}

TEST(CdmDump, ServiceClosingWithoutReplyIsAReceiveFailure)
{
    tovtools::ServiceFixture f(".tovcdm");
    f.peer.set_default(TransReply::close());
    auto r = f.run(kProgram, {});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(traces_of(f.sandbox),
              (Traces {{4, "failed to receive message via " + kEndpoint + ": " + errstr(TRANS_E_CLOSED)}}));
    // The request did arrive, so the failure lies in receiving the reply and not in connecting; a
    // count of one also rules out a retry.
    EXPECT_EQ(f.peer.requests().size(), 1u);
}

} // namespace
