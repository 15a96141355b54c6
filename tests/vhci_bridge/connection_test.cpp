// The end of a connection: by the client, inside a packet, by a bad length.
#include "bridge_client.h"

#include <gtest/gtest.h>

using namespace vhcitest;

namespace {

// Ends a client's connection by a close, by a close inside a packet and by length words that start
// no usable packet, and checks what the bridge prints and whether the hub is closed. Each test
// runs its own bridge with an emulated controller. Hubs are numbered from 0 in the order they were
// opened, so the second argument of connect_with_hub goes up by one with each new client.
TEST(BridgeConnection, ClientClosingEndsTheConnectionAndTheNextGetsAFreshHub)
{
    Bridge bridge;
    ASSERT_TRUE(bridge.start());
    auto first = bridge.connect_with_hub(3, 0);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->send(port_control(3, 1, 2)));
    ASSERT_TRUE(bridge.controller->wait_for_port_commands(0, 1));
    first->close();
    EXPECT_TRUE(bridge.wait_for("recv len fail [0]\nclient read thread exit\n")) << bridge.out();
    EXPECT_TRUE(bridge.controller->wait_for_close(0));

    auto second = bridge.connect_with_hub(3, 1);
    ASSERT_TRUE(second) << bridge.out();
    auto hub = bridge.controller->hub(1);
    EXPECT_TRUE(hub.open);
    EXPECT_NE(hub.id, bridge.controller->hub(0).id);
    EXPECT_EQ(bridge.controller->port_status(1, 1), 0) << "a fresh hub has nothing connected";
    ASSERT_TRUE(bridge.controller->queue_port_stat(1, 2, 0x0100, 0));
    EXPECT_TRUE(second->packet()) << "work of the new hub reaches the new client";
    EXPECT_EQ(bridge.count("client read thread exit"), 1u);
}

TEST(BridgeConnection, ClientVanishingInsideAPacketEndsTheConnection)
{
    Bridge bridge;
    ASSERT_TRUE(bridge.start());
    auto client = bridge.connect_with_hub(1, 0);
    ASSERT_TRUE(client);
    UrbAnswer answer;
    answer.handle = 1;
    answer.buffer_length = 100;
    answer.buffer_actual = 100;
    answer.data = std::string(100, 'x');
    std::string packet = urb_packet(answer);
    // The packet is 152 bytes, a 52-byte header and 100 bytes of data, so 60 bytes carry the whole
    // header and only 8 bytes of data.
    ASSERT_TRUE(client->send(packet.substr(0, 60)));
    // Gives the bridge time to take the first part before the close arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client->close();
    EXPECT_TRUE(bridge.wait_for("read data error, ret=[0], errno=[")) << bridge.out();
    EXPECT_TRUE(bridge.wait_for("client read thread exit\n"));
    EXPECT_TRUE(bridge.controller->wait_for_close(0));
    EXPECT_TRUE(bridge.controller->givebacks(0).empty()) << "a partial packet is discarded";
    EXPECT_TRUE(bridge.connect_with_hub(1, 1));
}

TEST(BridgeConnection, BadLengthWordsEndTheConnection)
{
    struct Case {
        std::string bytes;
        std::string line;
    };
    // The length word counts its own 4 bytes, so 4 announces an empty packet, and 0 and -20 are
    // below even that.
    const std::vector<Case> cases = {
        {Bytes().i32(4).str(), "recv len fail [4]\n"},
        {Bytes().i32(0).str(), "recv len fail [4]\n"},
        {Bytes().i32(-20).str(), "recv len fail [4]\n"},
        {std::string("\x08\x00", 2), "recv len fail [2]\n"}, // the first read returns 2 bytes
    };
    Bridge bridge;
    ASSERT_TRUE(bridge.start());
    for (size_t i = 0; i < cases.size(); ++i) {
        auto client = bridge.connect_with_hub(1, i);
        ASSERT_TRUE(client) << i;
        ASSERT_TRUE(client->send(cases[i].bytes));
        EXPECT_TRUE(client->closed_by_peer()) << i << bridge.out();
        EXPECT_TRUE(bridge.controller->wait_for_close(i)) << i;
        // Cases 0 to 2 print the same line.
        size_t seen = i == 1 ? 2 : i == 2 ? 3 : 1;
        // The count runs over the output of all cases, because one bridge serves them all: case 1
        // expects 2 and case 2 expects 3.
        EXPECT_TRUE(tovtest::eventually([&] { return bridge.count(cases[i].line + "client read thread exit\n") == seen; }))
            << i << bridge.out();
    }
}

} // namespace
