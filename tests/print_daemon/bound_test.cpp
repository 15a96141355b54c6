// The bound on connection processes: clients that connect and never send
// hold at most the bound of processes; clients beyond it wait, connected, in
// the listen backlog and are served as soon as slots free.
#include "daemon_fixture.h"
#include "tov_trace_ids.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace tovcupstest;

namespace {

// The daemon's bound, as the program fixes it.
constexpr size_t kBound = 256;
constexpr size_t kWaiting = 8;

TEST(Bound, SilentClientsHoldAtMostTheBoundAndWaitingClientsAreServedLater)
{
    Daemon daemon;
    std::vector<std::unique_ptr<Client>> silent;
    for (size_t i = 0; i < kBound; ++i) {
        silent.push_back(std::make_unique<Client>(daemon.socketPath()));
        ASSERT_TRUE(silent.back()->connected()) << i;
    }
    ASSERT_TRUE(tovtest::eventually([&] { return ChildrenOf(daemon.pid()).size() == kBound; }, 30000))
        << ChildrenOf(daemon.pid()).size() << " connection processes";

    std::vector<std::unique_ptr<Client>> waiting;
    for (size_t i = 0; i < kWaiting; ++i) {
        waiting.push_back(std::make_unique<Client>(daemon.socketPath()));
        ASSERT_TRUE(waiting.back()->connected()) << "a client beyond the bound is not refused";
        ASSERT_TRUE(waiting.back()->send(EnumRequest("root")));
    }
    // Watch for a few of the daemon's one-second rounds: the number of
    // connection processes stays at the bound and nobody answers the waiting.
    size_t most = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
    while (std::chrono::steady_clock::now() < until) {
        most = std::max(most, ChildrenOf(daemon.pid()).size());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    printf("[bound] at most %zu connection processes with %zu clients connected\n", most, kBound + kWaiting);
    EXPECT_EQ(most, kBound);
    for (auto& w : waiting)
        EXPECT_FALSE(w->readable(0)) << "served beyond the bound";

    // Slots free as silent clients leave; every waiting client is served.
    for (size_t i = 0; i < kWaiting; ++i)
        silent[i]->close();
    for (size_t i = 0; i < kWaiting; ++i) {
        auto reply = waiting[i]->receive(15000);
        ASSERT_TRUE(reply) << "waiting client " << i << " was not served after slots freed";
        EXPECT_EQ(reply->type, kReplyType);
    }
    EXPECT_LE(ChildrenOf(daemon.pid()).size(), kBound);

    silent.clear();
    waiting.clear();
    // Built with AddressSanitizer, each of the 256 processes runs a leak check
    // over every library it maps (libcups brings some thirty) as it exits.
    EXPECT_TRUE(tovtest::eventually([&] { return ChildrenOf(daemon.pid()).empty(); }, 60000))
        << "every connection process ended and was reaped";
    EXPECT_TRUE(daemon.process->running());
    EXPECT_TRUE(Client(daemon.socketPath()).enumerate("root"));
    EXPECT_FALSE(HasTrace(daemon.sandbox, kModPrintDaemon, kLevelError, "Invalid parameter."))
        << "no accept failed";
}

} // namespace
