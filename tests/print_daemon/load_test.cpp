// Many clients at once, each asking again and again for a bounded time.
#include "daemon_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

using namespace tovcupstest;

namespace {

constexpr int kClients = 200;
constexpr auto kDuration = std::chrono::seconds(4);

TEST(Load, TwoHundredClientsAllGetCorrectRepliesWithoutLeaks)
{
    Daemon daemon;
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
    for (const auto& n : DestinationsOf(user.name))
        expected += (expected.empty() ? "" : ";") + n;
    ASSERT_NE(expected.find(a.name + ";" + b.name), std::string::npos) << expected;

    std::atomic<int> replies {0}, wrong {0}, failed {0};
    auto end = std::chrono::steady_clock::now() + kDuration;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            Client client(daemon.socketPath());
            if (!client.connected()) {
                ++failed;
                return;
            }
            do {
                auto reply = client.enumerate(user.name);
                if (!reply) {
                    ++failed;
                    return;
                }
                ++(*reply == expected ? replies : wrong);
            } while (std::chrono::steady_clock::now() < end);
        });
    }
    for (auto& t : clients)
        t.join();
    printf("[load] %d clients, %d correct replies, %d wrong, %d failed\n", kClients, replies.load(),
           wrong.load(), failed.load());
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(replies, kClients);
    EXPECT_TRUE(daemon.process->running());
    EXPECT_TRUE(tovtest::eventually([&] { return ChildrenOf(daemon.pid()).empty(); }, 15000))
        << "every connection process ended and was reaped";
    EXPECT_EQ(OpenDescriptors(daemon.pid()), descriptors) << "no descriptor leaked";
    EXPECT_TRUE(Client(daemon.socketPath()).enumerate(user.name));
}

} // namespace
