// Many clients at once, each asking again and again for a bounded time.
//
// The test runs on a CUPS scheduler of its own: other tests add and remove
// queues on the host's, so there a right answer would not stay fixed. A
// listing makes the connection process connect to the scheduler, whose socket
// holds 128 waiting connections; past that, libcups's connect fails at once
// and the listing is "NO_PRINTER" as for any failed CUPS request. The clients
// therefore all stay connected to the daemon at once, while at most
// kInFlight of them wait for a reply at any moment.
#include "daemon_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <semaphore>
#include <thread>

using namespace tovcupstest;

namespace {

constexpr int kClients = 200;
constexpr int kInFlight = 32;
constexpr auto kDuration = std::chrono::seconds(4);

TEST(Load, TwoHundredClientsAllGetCorrectRepliesWithoutLeaks)
{
    PrivateScheduler scheduler;
    ASSERT_TRUE(scheduler.ok());
    Daemon daemon(true, {{"CUPS_SERVER", scheduler.socket()}});
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    Queue a("loada"), b("loadb");
    {
        Client admin(daemon.socketPath());
        for (const auto* q : {&a, &b})
            ASSERT_TRUE(admin.send(AddRequest(q->name, "raw", true, true, user.name, "socket://127.0.0.1:9", "")));
        ASSERT_TRUE(admin.enumerate(user.name));
    }
    ASSERT_TRUE(tovtest::eventually([&] { return ChildrenOf(daemon.pid()).empty(); }));
    size_t descriptors = OpenDescriptors(daemon.pid());
    std::string expected;
    for (const auto& n : DestinationsOf(user.name, scheduler.socket()))
        expected += (expected.empty() ? "" : ";") + n;
    ASSERT_EQ(expected, a.name + ";" + b.name) << "the two queues were added";

    std::atomic<int> replies {0}, wrong {0}, failed {0}, connected {0};
    std::mutex firstWrongLock;
    std::string firstWrong;
    std::counting_semaphore<kInFlight> inFlight(kInFlight);
    auto end = std::chrono::steady_clock::now() + kDuration;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            Client client(daemon.socketPath());
            if (!client.connected()) {
                ++failed;
                return;
            }
            // Nobody asks before every client holds its connection.
            ++connected;
            while (connected < kClients && failed == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            do {
                inFlight.acquire();
                auto reply = client.enumerate(user.name);
                inFlight.release();
                if (!reply) {
                    ++failed;
                    return;
                }
                if (*reply == expected) {
                    ++replies;
                } else if (wrong++ == 0) {
                    std::lock_guard<std::mutex> hold(firstWrongLock);
                    firstWrong = *reply;
                }
            } while (std::chrono::steady_clock::now() < end);
        });
    }
    for (auto& t : clients)
        t.join();
    printf("[load] %d clients, %d correct replies, %d wrong, %d failed\n", kClients, replies.load(),
           wrong.load(), failed.load());
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(scheduler.log().find("Max clients reached"), std::string::npos)
        << "listings that ended left no connection to the scheduler open";
    EXPECT_EQ(wrong, 0) << "expected \"" << expected << "\", first wrong reply \"" << firstWrong
                        << "\"; the scheduler logged:\n"
                        << scheduler.log();
    EXPECT_GE(replies, kClients);
    EXPECT_TRUE(daemon.process->running());
    EXPECT_TRUE(tovtest::eventually([&] { return ChildrenOf(daemon.pid()).empty(); }, 15000))
        << "every connection process ended and was reaped";
    EXPECT_EQ(OpenDescriptors(daemon.pid()), descriptors) << "no descriptor leaked";
    EXPECT_TRUE(Client(daemon.socketPath()).enumerate(user.name));
}

} // namespace
