// The handshake: the hub-open request, its checks and the byte-exact reply.
#include "bridge_client.h"

#include <gtest/gtest.h>

using namespace vhcitest;

namespace {

// Checks the first exchange on a connection: the client asks for a hub with a number of ports, and
// the bridge either opens it and replies or prints an error code and closes the socket. The
// failing requests come as a table of this type, run one after another against a single bridge to
// show that a bad client does not stop the next. The other tests check the bytes of a good reply
// and the code -4, which covers a controller that is absent and one that refuses the hub.
struct FailedHandshake {
    const char* what;
    std::string request; // sent, then the client waits for the bridge to close
    std::string lines;   // what the bridge prints for it
};

TEST(BridgeHandshake, BadRequestsFailWithTheirCodesAndTheNextClientIsServed)
{
    // Every case has lines of its own, so output left by an earlier case cannot satisfy a later
    // wait. A length word of 6 is long enough to be received and fails later with -8, while 4
    // already fails in the receive with -1.
    const std::vector<FailedHandshake> cases = {
        {"type 2", Bytes().i32(8).u8(2).u8(1).u8(4).u8(0).str(),
         "handleshake recv len=[8]\nclient handshake error[-2]\n"},
        {"control type 3", port_control(3, 4),
         "handleshake recv len=[8]\nclient handshake error[-3]\n"},
        {"32 ports", port_control(1, 32),
         "handleshake recv len=[8]\nopen new hub, port_num=[32]\nport number error=[32]\nclient handshake error[-7]\n"},
        {"255 ports", port_control(1, 255),
         "handleshake recv len=[8]\nopen new hub, port_num=[255]\nport number error=[255]\nclient handshake error[-7]\n"},
        {"a 6-byte request", Bytes().i32(6).u8(1).u8(1).str(),
         "handleshake recv len=[6]\nclient handshake error[-8]\n"},
        {"length word 4", Bytes().i32(4).str(), "recv len fail [4]\nclient handshake error[-1]\n"},
        {"no packet", "", "recv len fail [0]\nclient handshake error[-1]\n"},
    };
    Bridge bridge;
    ASSERT_TRUE(bridge.start());
    for (const auto& c : cases) {
        Client client(bridge.socket);
        ASSERT_TRUE(client.connected()) << c.what;
        if (c.request.empty())
            client.close();
        else
            ASSERT_TRUE(client.send(c.request)) << c.what;
        EXPECT_TRUE(bridge.wait_for(c.lines)) << c.what << "\n" << bridge.out();
        // In the "no packet" case the client closed its own socket, so there is no close by the
        // bridge left to see.
        if (client.connected()) {
            EXPECT_TRUE(client.closed_by_peer()) << c.what;
        }
    }
    EXPECT_EQ(bridge.controller->hub_count(), 0u) << "no hub was opened";
    // 31 is the largest accepted count, as the table has 32 refused.
    auto served = bridge.connect_with_hub(31, 0);
    ASSERT_TRUE(served) << bridge.out();
    EXPECT_EQ(bridge.controller->hub(0).ports, 31) << "31 ports pass the check";
}

TEST(BridgeHandshake, ReplyCarriesTheLowBytesOfControllerIdAndBusNumber)
{
    Bridge bridge;
    // 260 does not fit in one byte, which makes the cut visible in the reply.
    bridge.controller->set_next_ids(1, 260);
    ASSERT_TRUE(bridge.start());
    Client client(bridge.socket);
    auto reply = client.open_hub(4);
    ASSERT_TRUE(reply);
    // The last two bytes are controller id 1 and bus number 260, which is 0x104 and leaves 04. In
    // a request the same places hold the port count and a zero.
    EXPECT_EQ(hex(*reply), "08 00 00 00 01 01 01 04");
    EXPECT_EQ(hex(port_control(1, 4)), "08 00 00 00 01 01 04 00") << "the request's own layout";
    auto hub = bridge.controller->hub(0);
    EXPECT_EQ(hub.ports, 4);
    EXPECT_TRUE(hub.open);
    EXPECT_TRUE(bridge.wait_for("handleshake recv len=[8]\nopen new hub, port_num=[4]\ncreated usb_vhci_hcd.1 (bus# 260), open ret = ["));
    EXPECT_FALSE(client.read(1, 300)) << "nothing follows the reply while there is no work";
}

// Neither the emulated controller's socket nor the kernel's USB/IP
// controller: the library says on standard error what to load.
TEST(BridgeHandshake, NoControllerGivesCodeMinus4ForEveryClient)
{
    Bridge bridge(false);
    const std::string line = "libusb_vhci: the kernel's USB/IP virtual host controller is not loaded (no "
                             "/sys/devices/platform/vhci_hcd.0): load it with 'modprobe vhci-hcd'\n";
    // The message is expected once for each of the two clients, so the missing controller is
    // reported again on the second attempt.
    bridge.expected_err = line + line;
    ASSERT_TRUE(bridge.start());
    for (int i = 0; i < 2; ++i) {
        Client client(bridge.socket);
        ASSERT_TRUE(client.send(port_control(1, 4)));
        EXPECT_TRUE(client.closed_by_peer());
    }
    EXPECT_TRUE(tovtest::eventually(
        [&] { return bridge.count("open new hub, port_num=[4]\nclient handshake error[-4]\n") == 2; }))
        << bridge.out();
}

TEST(BridgeHandshake, ControllerRefusingTheHubGivesCodeMinus4)
{
    Bridge bridge;
    ASSERT_TRUE(bridge.start());
    {
        // The bridge's own port check lets 0 pass, so the refusal comes from the controller and
        // the code is -4, not the -7 of a count that is too high.
        Client zero_ports(bridge.socket); // the driver wants at least one port
        ASSERT_TRUE(zero_ports.send(port_control(1, 0)));
        EXPECT_TRUE(zero_ports.closed_by_peer());
    }
    // From here on opens fail with EBUSY, until the 0 further down lifts it.
    bridge.controller->refuse_opens(EBUSY);
    {
        Client busy(bridge.socket);
        ASSERT_TRUE(busy.send(port_control(1, 2)));
        EXPECT_TRUE(busy.closed_by_peer());
    }
    EXPECT_TRUE(tovtest::eventually([&] { return bridge.count("client handshake error[-4]\n") == 2; }))
        << bridge.out();
    bridge.controller->refuse_opens(0);
    // The new hub has index 0, so neither refused open left a hub behind.
    EXPECT_TRUE(bridge.connect_with_hub(2, 0));
}

} // namespace
