// Hostile clients: malformed requests over many connections, and text fields
// built to look like options or shell commands. Each field reaches lpadmin as
// exactly one word, which the CUPS scheduler's queues show; correct requests
// are answered afterwards.
#include "daemon_fixture.h"
#include "tov_trace_ids.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

using namespace tovcupstest;

namespace {

constexpr const char* kUri = "socket://127.0.0.1:9";
constexpr int kConnections = 300;

std::string Header(uint32_t length)
{
    return std::string(reinterpret_cast<const char*>(&length), 4);
}

// One malformed thing for connection i: framed junk of any size and API id,
// truncated frames, length words past the transport's limit, raw noise.
std::string Malformed(int i, std::mt19937& rng)
{
    auto junk = [&](size_t n) {
        std::string s(n, '\0');
        for (auto& c : s)
            c = static_cast<char>(rng());
        return s;
    };
    size_t size = std::uniform_int_distribution<size_t>(0, 1400)(rng);
    switch (i % 5) {
    case 0: // a whole frame, any API id and size
        return Header(static_cast<uint32_t>(size)) + junk(size);
    case 1: // a request of the right size for its id, fields without NULs
        return Header(643) + std::string(1, '\1') + junk(642);
    case 2: // cut inside the body
        return Header(643) + junk(size % 643);
    case 3: // a length word no message may have
        return Header(0xF0000000u + static_cast<uint32_t>(rng() % 1000)) + junk(size % 16);
    default: // noise
        return junk(size);
    }
}

TEST(Abuse, MalformedRequestsOverManyConnectionsThenCorrectRequestsAreAnswered)
{
    Daemon daemon;
    std::mt19937 rng(1234567);
    std::vector<std::unique_ptr<Client>> open;
    for (int i = 0; i < kConnections; ++i) {
        auto client = std::make_unique<Client>(daemon.socketPath());
        ASSERT_TRUE(client->connected()) << i;
        std::string bytes = Malformed(i, rng);
        // The daemon may have closed the connection already: a failed send is fine.
        client->sendRaw(bytes);
        // Every third client stays connected, so the junk is read while others come.
        if (i % 3 == 0)
            open.push_back(std::move(client));
    }
    open.clear();
    EXPECT_TRUE(daemon.process->running());
    // The junk's connection processes end first (under a sanitizer 300 of them
    // take a while), then correct requests are answered.
    EXPECT_TRUE(tovtest::eventually([&] { return ChildrenOf(daemon.pid()).empty(); }, 60000))
        << "every junk connection process ended and was reaped";
    for (int i = 0; i < 5; ++i) {
        Client client(daemon.socketPath());
        EXPECT_TRUE(client.enumerate("root")) << i;
    }
    EXPECT_TRUE(tovtest::eventually([&] { return ChildrenOf(daemon.pid()).empty(); }, 20000))
        << "every connection process ended and was reaped";
    EXPECT_TRUE(daemon.process->running());
}

// A queue guard whose name is rewritten before use; lpadmin -x removes it.
std::unique_ptr<Queue> NamedQueue(const std::string& tag, const std::string& before, const std::string& after)
{
    auto q = std::make_unique<Queue>(tag);
    q->name = before + q->name + after;
    return q;
}

TEST(Abuse, HostileFieldsReachLpadminAsSingleWords)
{
    Daemon daemon;
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    Queue victim("victim");
    Client client(daemon.socketPath());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(AddRequest(victim.name, "raw", true, true, user.name, kUri, "")));
    ASSERT_TRUE(client.enumerate(user.name));
    ASSERT_TRUE(QueueAttributes(victim.name)) << "the victim queue exists to begin with";
    const std::string kill = " -x " + victim.name;

    // Names lpadmin must take whole: a leading dash, shell characters, and a
    // field filled to the brim without a NUL (cut at 127 characters).
    auto dashed = NamedQueue("dash", "-", "");
    auto shell = NamedQueue("shell", "", "$(touch${IFS}x)`id`;|&<>*");
    auto full = NamedQueue("full", "", "");
    full->name.resize(127, 'z');
    std::string fullField = full->name + "Q"; // 128 bytes, no NUL
    // Words that would delete the victim if split or read as options.
    auto options = NamedQueue("opts", "", "");
    const std::string hostileUri = std::string(kUri) + kill;

    struct Add {
        const char* what;
        std::string name, allow, uri, policy;
    } adds[] = {
        {"leading dash in the name", dashed->name, user.name, kUri, ""},
        {"shell characters in the name", shell->name, user.name, kUri, ""},
        {"name without NUL", fullField, user.name, kUri, ""},
        {"options in the policy, allow list", options->name, user.name + kill, kUri, "-E" + kill},
        {"options in the URI", options->name + "u", user.name, hostileUri, ""},
    };
    Queue uriGuard("unused");
    uriGuard.name = options->name + "u";
    for (const auto& a : adds)
        ASSERT_TRUE(client.send(AddRequest(a.name, "raw", true, true, a.allow, a.uri, a.policy))) << a.what;
    for (const std::string& name : {"-x" + victim.name, "-h" + kill, victim.name + ";" + victim.name})
        ASSERT_TRUE(client.send(DeleteRequest(name)));
    // Requests are served in order: the reply comes after the last lpadmin ended.
    ASSERT_TRUE(client.enumerate(user.name));

    EXPECT_TRUE(QueueAttributes(victim.name)) << "no hostile field deleted the victim";
    for (const auto* q : {dashed.get(), shell.get(), full.get()}) {
        auto attributes = QueueAttributes(q->name);
        ASSERT_TRUE(attributes) << "no queue named exactly " << q->name;
        EXPECT_EQ((*attributes)["device-uri"], kUri) << q->name;
        EXPECT_EQ((*attributes)["requesting-user-name-allowed"], user.name) << q->name;
    }
    EXPECT_FALSE(QueueAttributes(fullField.substr(0, 126))) << "the cut is at 127 characters";
    // The hostile URI is one word: the queue either has it whole or is refused.
    if (auto attributes = QueueAttributes(uriGuard.name)) {
        EXPECT_EQ((*attributes)["device-uri"], hostileUri);
    }
    EXPECT_TRUE(client.enumerate(user.name)) << "the connection still serves";
}

} // namespace
