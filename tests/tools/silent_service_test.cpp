// Each service tool against a service that accepts its request and never
// answers: the transport's receive gives up after TRANS_RECV_TIMEOUT_MS and
// the tool ends on its failed-receive path with its usual status.
#include "service_fixture.h"
#include "tov_trace_ids.h"
#include "tovbase.h"
#include "tovmsg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using tovsim::TransReply;

struct Case {
    std::string program, endpoint;
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
    std::vector<std::string> traces; // texts of cdm-dump's module
};

struct Running {
    std::unique_ptr<tovtools::ServiceFixture> fixture;
    std::unique_ptr<tovtest::Process> process;
};

TEST(SilentService, EachToolEndsWithinTheReceiveBoundWithItsStatus)
{
    const std::string receive_failed = errstr(TRANS_E_RECV);
    const std::vector<Case> cases = {
        {"tovsdcutil", ".tovsdc", {"-q", "all"}, 0, "", "Failed to connect to tovsdc service", {}},
        {"tovsdcutil", ".tovsdc", {"-q", "3", "-c"}, 0, "", "Failed to connect to tovsdc service", {}},
        {"usb-notify", ".tovusb", {"2", "hello"}, 0, "", "", {}},
        {"cdm-dump", ".tovcdm", {}, 1, "", "",
         {"failed to receive message via /var/rvl/.tovcdm: " + receive_failed}},
        {"wcam-query", ".tovwcamsd", {"0", "/sys/devices/usb1/1-2/1-2:1.0/video4linux/video0"}, 255, "", "", {}},
    };
    // All tools wait at once, so the test costs one bound, not one per tool.
    auto start = std::chrono::steady_clock::now();
    std::vector<Running> running;
    for (const auto& c : cases) {
        Running r;
        r.fixture = std::make_unique<tovtools::ServiceFixture>(c.endpoint);
        ASSERT_TRUE(r.fixture->peer.ok()) << c.program;
        r.fixture->peer.set_default(TransReply::none());
        tovtest::RunOptions options;
        options.args = c.args;
        options.sandbox = &r.fixture->sandbox;
        r.process = std::make_unique<tovtest::Process>(tovtest::bin(c.program), options);
        ASSERT_TRUE(r.process->started()) << c.program;
        running.push_back(std::move(r));
    }
    // Every receive began after start, so none can have given up before start
    // plus the bound: a tool that has ended by then ended on something else.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(TRANS_RECV_TIMEOUT_MS - 500));
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(running[i].fixture->peer.wait_for_requests(1, 1)) << cases[i].program;
        EXPECT_TRUE(running[i].process->running()) << cases[i].program << " did not wait for the reply";
    }
    // Generous beyond the bound for a loaded machine; the harness kills what is still running then.
    const int kill_after_ms = TRANS_RECV_TIMEOUT_MS + 20000;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        tovtest::RunResult result = running[i].process->wait(kill_after_ms);
        EXPECT_FALSE(result.timed_out) << c.program << " still waited after " << kill_after_ms << " ms";
        EXPECT_EQ(result.exit_code, c.exit_code) << c.program;
        EXPECT_EQ(result.out, c.out) << c.program;
        EXPECT_EQ(result.err, c.err) << c.program;
        EXPECT_EQ(running[i].fixture->peer.requests().size(), 1u) << c.program << ": one request, then the wait";
        EXPECT_EQ(running[i].fixture->sandbox.trace_texts(kModCdmDump), c.traces) << c.program;
    }
}

} // namespace
