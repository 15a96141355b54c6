// A hostile root client: thousands of random and truncated packets, length
// words of every kind and a failed IN URB claiming a huge buffer. The bridge
// must outlive all of it and then serve a well-formed client as usual; what
// it holds in memory afterwards is printed for the record.
#include "bridge_client.h"
#include "vhci_packet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <random>
#include <thread>

using namespace vhcitest;

namespace {

constexpr int kRandomPackets = 3000;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Every sixth broken start is a 2 GiB length word, which the bridge allocates
// as sent; a sanitizer's allocator zeroes such a block in seconds, not at
// once: two of each kind of broken start keep the run bounded.
constexpr int kBrokenConnections = 12;
#else
constexpr int kBrokenConnections = 120;
#endif
// The failed IN URB's claim: 64 MiB for a URB of 64 bytes.
constexpr int32_t kHugeBufferLength = 64 << 20;

// Resident memory of a process in kB, from /proc/<pid>/status.
long ResidentKb(pid_t pid)
{
    std::string status = tovtest::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
}

// A framed packet of a random type (mostly the four the bridge knows) and
// random contents; the length word is right, so the connection lives on.
std::string RandomPacket(std::mt19937& rng)
{
    static const uint8_t kTypes[] = {VHCI_PACKET_PORT_CONTROL, VHCI_PACKET_PORT_STAT, VHCI_PACKET_COMMON_URB,
                                     VHCI_PACKET_CANCEL_URB, 0, 5, 0xff};
    size_t body = std::uniform_int_distribution<size_t>(0, 160)(rng);
    Bytes b;
    b.i32(static_cast<int32_t>(PACKET_HEADER_SIZE + body));
    b.u8(kTypes[rng() % std::size(kTypes)]);
    for (size_t i = 0; i < body; ++i)
        b.u8(static_cast<uint8_t>(rng()));
    std::string packet = b.str();
    // A failed IN URB makes the bridge hand the driver a zeroed buffer of
    // its buffer_length (up to 2 GB): random URBs claim at most 4 kB here,
    // and one failed IN URB with a huge claim is sent on its own below.
    constexpr size_t kBufferLengthAt = PACKET_HEADER_SIZE + offsetof(COMMON_URB, buffer_length);
    if (packet[offsetof(VHCI_PACKET, packet.type)] == VHCI_PACKET_COMMON_URB && packet.size() >= kBufferLengthAt + 4) {
        int32_t length = static_cast<int32_t>(rng() % 4096);
        memcpy(packet.data() + kBufferLengthAt, &length, sizeof(length));
    }
    return packet;
}

// What one broken connection sends before it closes: a length word alone,
// huge or negative or in pieces, or a packet cut short.
std::string BrokenStart(int i, std::mt19937& rng)
{
    switch (i % 6) {
    case 0:
        return Bytes().i32(INT32_MAX).str(); // allocated as sent, never filled
    case 1:
        return Bytes().i32(INT32_MAX).text(std::string(1000, 'x')).str();
    case 2:
        return Bytes().i32(0x40000000).u8(VHCI_PACKET_COMMON_URB).str();
    case 3:
        return Bytes().i32(INT32_MIN).str();
    case 4:
        return std::string("\xff\xff", 2);
    default: {
        std::string whole = RandomPacket(rng);
        return whole.substr(0, std::uniform_int_distribution<size_t>(5, whole.size())(rng));
    }
    }
}

TEST(BridgeAbuse, HostilePacketsLeaveTheBridgeServingTheNextClient)
{
    Bridge bridge;
    ASSERT_TRUE(bridge.start());
    const pid_t pid = bridge.process->pid();
    std::mt19937 rng(20260617);
    size_t hub = 0;
    const auto start = std::chrono::steady_clock::now();
    auto Elapsed = [&](const char* phase) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        printf("[abuse] %s done after %lld ms\n", phase, static_cast<long long>(ms.count()));
    };

    {
        // Random well-framed packets on one connection; whatever work they
        // cause the bridge to send is drained so its writes never block.
        auto client = bridge.connect_with_hub(4, hub++);
        ASSERT_TRUE(client) << bridge.out();
        std::atomic<bool> stop {false};
        std::thread drain([&] {
            while (!stop)
                client->read(1, 20);
        });
        int sent = 0;
        for (; sent < kRandomPackets; ++sent)
            if (!client->send(RandomPacket(rng)))
                break;
        stop = true;
        drain.join();
        EXPECT_EQ(sent, kRandomPackets) << "the bridge ended a connection of well-framed packets";
        client->close();
        ASSERT_TRUE(bridge.controller->wait_for_close(hub - 1)) << bridge.out();
        Elapsed("random packets");
    }

    for (int i = 0; i < kBrokenConnections; ++i) {
        auto client = bridge.connect_with_hub(1, hub++);
        ASSERT_TRUE(client) << "connection " << i;
        ASSERT_TRUE(client->send(BrokenStart(i, rng))) << i;
        client->close();
        // A 2 GiB length word is allocated before the bridge sees the end:
        // seconds under a sanitizer's calloc.
        ASSERT_TRUE(bridge.controller->wait_for_close(hub - 1, 120000)) << i;
    }
    Elapsed("broken connections");

    {
        // A failed IN URB whose buffer_length claims far more than the URB
        // holds: the bridge gives the driver a zeroed buffer of that length
        // (as it always has), the driver refuses it, the connection goes on.
        auto client = bridge.connect_with_hub(1, hub++);
        ASSERT_TRUE(client);
        ASSERT_NE(bridge.controller->queue_urb(hub - 1, in_urb(USB_VHCI_URB_TYPE_BULK, 0x81, 64)), 0u);
        auto p = client->packet();
        ASSERT_TRUE(p) << bridge.out();
        UrbAnswer failed = answer_to(*p, -EPIPE, "", 0);
        failed.buffer_length = kHugeBufferLength;
        ASSERT_TRUE(client->send(urb_packet(failed)));
        ASSERT_TRUE(bridge.controller->wait_for_givebacks(hub - 1, 1, 30000)) << bridge.out();
        EXPECT_NE(bridge.controller->givebacks(hub - 1)[0].error, 0) << "no URB of 64 bytes takes that much";
        EXPECT_FALSE(client->closed_by_peer(200)) << "the connection lives on";
        Elapsed("failed IN URB");
    }

    // A well-formed client after all of it: an IN URB answered with data.
    auto client = bridge.connect_with_hub(2, hub++);
    ASSERT_TRUE(client) << bridge.out();
    ASSERT_NE(bridge.controller->queue_urb(hub - 1, in_urb(USB_VHCI_URB_TYPE_BULK, 0x81, 8)), 0u);
    auto p = client->packet();
    ASSERT_TRUE(p) << bridge.out();
    ASSERT_TRUE(client->send(urb_packet(answer_to(*p, 0, "abcdefgh"))));
    ASSERT_TRUE(bridge.controller->wait_for_givebacks(hub - 1, 1));
    auto giveback = bridge.controller->givebacks(hub - 1)[0];
    EXPECT_EQ(giveback.status, 0);
    EXPECT_EQ(giveback.data, "abcdefgh");
    EXPECT_TRUE(bridge.process->running());

    long rss = ResidentKb(pid);
    printf("[abuse] vhci-bridge resident memory after %d random packets and %d broken connections: %ld kB\n",
           kRandomPackets, kBrokenConnections, rss);
    ::testing::Test::RecordProperty("bridge_rss_kb", std::to_string(rss));
}

} // namespace
