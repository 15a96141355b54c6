// What one local user can hold of the daemon: a share of its connection
// processes, for as long as the time limit to send a request; a length word
// past any request ends its connection before anything is allocated; a hung
// lpadmin holds only its own connection. Through the real daemon, the real
// scheduler and real accounts.
#include "daemon_fixture.h"
#include "tov_trace_ids.h"
#include "tovspool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace tovcupstest;

namespace {

using Clock = std::chrono::steady_clock;

// The program's limits, as it fixes them.
constexpr size_t kUserLimit = 16;
constexpr int kRequestSeconds = 30;
constexpr size_t kRefused = 10;
constexpr size_t kAnnouncers = 32;

std::string Header(uint32_t length)
{
    return std::string(reinterpret_cast<const char*>(&length), 4);
}

// The daemon's connection has ended: readable, and the read gives 0.
bool Ended(Client& client, int timeout_ms)
{
    char byte;
    return client.readable(timeout_ms) && read(client.fd, &byte, 1) == 0;
}

size_t CountTrace(const Daemon& daemon, int level, const std::string& text)
{
    size_t n = 0;
    for (const auto& r : daemon.sandbox.traces())
        n += r.module == kModPrintDaemon && r.level == level && r.text == text;
    return n;
}

size_t Living(pid_t daemon)
{
    size_t n = 0;
    for (const auto& [pid, zombie] : ChildrenOf(daemon))
        n += !zombie;
    return n;
}

// Kilobytes of address space of the daemon and its living connection
// processes together.
size_t AddressSpaceKb(pid_t daemon)
{
    size_t total = 0;
    std::vector<pid_t> pids {daemon};
    for (const auto& [pid, zombie] : ChildrenOf(daemon))
        if (!zombie)
            pids.push_back(pid);
    for (pid_t pid : pids) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmSize:", 0) == 0)
                total += std::stoull(line.substr(7));
    }
    return total;
}

// Ends what the hung lpadmin runs left: the children of the connection processes.
void KillGrandchildren(pid_t daemon)
{
    for (const auto& [pid, zombie] : ChildrenOf(daemon))
        for (const auto& [grandchild, z] : ChildrenOf(pid))
            kill(grandchild, SIGKILL);
}

TEST(Starvation, AUserAtItsLimitAndAHungLpadminStarveNobody)
{
    PrivateScheduler scheduler;
    ASSERT_TRUE(scheduler.ok());
    Daemon daemon(false, {{"CUPS_SERVER", scheduler.socket()}}, true);
    daemon.lpadminPrelude = "exec sleep 1000"; // every lpadmin hangs
    ASSERT_TRUE(daemon.start());
    tovtest::TestUser hog, other;
    ASSERT_TRUE(hog.ok() && other.ok());

    // The hog holds its share of connection processes, silent.
    std::vector<std::unique_ptr<Client>> held;
    const auto opened = Clock::now();
    for (size_t i = 0; i < kUserLimit; ++i) {
        held.push_back(std::make_unique<Client>(daemon.socketPath(), hog.uid, hog.gid));
        ASSERT_TRUE(held.back()->connected()) << i;
    }
    ASSERT_TRUE(tovtest::eventually([&] { return ChildrenOf(daemon.pid()).size() == kUserLimit; }, 10000));
    // Its further connections are closed at once, one record each.
    for (size_t i = 0; i < kRefused; ++i) {
        Client more(daemon.socketPath(), hog.uid, hog.gid);
        ASSERT_TRUE(more.connected());
        EXPECT_TRUE(Ended(more, 2000)) << i;
    }
    const std::string refusal = "Refused connection for uid " + std::to_string(hog.uid) + ": it holds " +
                                std::to_string(kUserLimit) + " connections already.";
    EXPECT_TRUE(tovtest::eventually([&] { return CountTrace(daemon, kLevelError, refusal) == kRefused; }));

    // Root's add hangs in lpadmin on a connection of its own.
    Client admin(daemon.socketPath());
    ASSERT_TRUE(admin.send(AddRequest("tovhung", "raw", true, true, "root", "socket://127.0.0.1:9", "")));
    ASSERT_TRUE(tovtest::eventually([&] { return !daemon.lpadminRuns().empty(); }));

    // Another user and root are answered, each within 2 s.
    Client others(daemon.socketPath(), other.uid, other.gid);
    EXPECT_EQ(others.enumerate(other.name, 2000), "NO_PRINTER");
    Client root(daemon.socketPath());
    EXPECT_EQ(root.enumerate("root", 2000), "NO_PRINTER");

    // Length words of 16 MiB, held open by their clients: each connection
    // ends on its length word, and the daemon's processes do not grow by it.
    const size_t living = Living(daemon.pid());
    const size_t before = AddressSpaceKb(daemon.pid());
    std::vector<std::unique_ptr<Client>> announcers;
    for (size_t i = 0; i < kAnnouncers; ++i) {
        announcers.push_back(std::make_unique<Client>(daemon.socketPath(), other.uid, other.gid));
        ASSERT_TRUE(announcers.back()->sendRaw(Header(TOV_SPOOL_MAX_MESSAGE) + "0123456789")) << i;
    }
    for (auto& a : announcers)
        EXPECT_TRUE(Ended(*a, 2000));
    // Their processes have closed the connections; once they are gone too
    // (they exit after closing), the daemon's processes weigh what they did.
    EXPECT_TRUE(tovtest::eventually([&] { return Living(daemon.pid()) <= living; }, 10000));
    const size_t after = AddressSpaceKb(daemon.pid());
    EXPECT_LT(after, before + 4096) << before << " kB before, " << after << " kB after";
    EXPECT_TRUE(tovtest::eventually(
        [&] { return CountTrace(daemon, kLevelError, "Receive message header error, 188.") == kAnnouncers; }));
    EXPECT_EQ(others.enumerate(other.name, 2000), "NO_PRINTER") << "the other user's connection goes on";

    // The hog's silent connections end at the time limit, not before.
    for (auto& h : held) {
        EXPECT_TRUE(Ended(*h, (kRequestSeconds + 15) * 1000));
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened).count();
        EXPECT_GE(waited, kRequestSeconds * 1000 - 500);
    }
    EXPECT_GE(CountTrace(daemon, kLevelError, "No whole request within 30 s: connection ended."), kUserLimit);
    // Its share is free again once they are reaped.
    EXPECT_TRUE(tovtest::eventually(
        [&] { return Client(daemon.socketPath(), hog.uid, hog.gid).enumerate(hog.name, 2000) == "NO_PRINTER"; },
        5000));
    EXPECT_TRUE(daemon.process->running());
    KillGrandchildren(daemon.pid());
}

} // namespace
