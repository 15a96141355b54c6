// The emulated controller's enumeration through the bridge with the sample
// client: a keyboard enumerates, types, and leaves.
#include "bridge_client.h"

#include <gtest/gtest.h>

using namespace vhcitest;

namespace {

// Lets the emulated controller act as the USB driver and enumerate a device through the bridge,
// once with the sample keyboard program and once with a client that the test plays by hand.
// Enumeration is switched on before the bridge starts, and the controller then records for each
// device its steps, descriptor values, reports and any failure. The tests wait for a recorded
// state, such as disconnected or failed, and only then read the record. The list below is the full
// order of steps that a successful run must leave.
const std::vector<std::string> all_steps = {
    "port reset",
    "GET_DESCRIPTOR device (64)",
    "SET_ADDRESS",
    "GET_DESCRIPTOR device (18)",
    "GET_DESCRIPTOR configuration (9)",
    "GET_DESCRIPTOR configuration (all)",
    "GET_DESCRIPTOR string 0",
    "GET_DESCRIPTOR product string",
    "SET_CONFIGURATION",
};

// Returns the running process instead of its result, so that a test can watch the controller while
// the keyboard is still typing. The caller waits for the exit itself.
std::unique_ptr<tovtest::Process> run_client(const Bridge& bridge, const std::string& keys)
{
    tovtest::RunOptions options;
    options.args = {"--keys", keys, bridge.socket};
    return std::make_unique<tovtest::Process>(tovtest::bin("tov-usb-client"), options);
}

TEST(Enumeration, SampleKeyboardEnumeratesTypesAndLeavesCleanly)
{
    Bridge bridge;
    bridge.controller->set_enumeration(true);
    ASSERT_TRUE(bridge.start());

    auto client = run_client(bridge, "hi");
    ASSERT_TRUE(bridge.controller->wait_for_hubs(1));
    // The disconnect is the last thing the keyboard does on its port, so the record is complete
    // once this flag is set.
    ASSERT_TRUE(bridge.controller->wait_for_device(0, 1, [](const tovsim::VhciDevice& d) { return d.disconnected; }))
        << client->out() << client->err() << bridge.out();
    auto result = client->wait(10000);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;

    auto devices = bridge.controller->devices(0);
    // One entry shows that the keyboard was connected once and did not come back as a second
    // device.
    ASSERT_EQ(devices.size(), 1u);
    const auto& d = devices[0];
    EXPECT_EQ(d.failure, "");
    EXPECT_TRUE(d.enumerated);
    EXPECT_EQ(d.steps, all_steps);
    EXPECT_EQ(d.vendor, 0xf055);
    EXPECT_EQ(d.product, 0x4b42);
    EXPECT_EQ(d.device_class, 0);
    EXPECT_EQ(d.interface_class, 3) << "HID";
    EXPECT_EQ(d.max_packet0, 64);
    EXPECT_EQ(d.address, 1);
    EXPECT_EQ(d.total_length, 57);
    EXPECT_EQ(d.interfaces, 2);
    EXPECT_EQ(d.configuration, 1);
    // 0x0409 is the USB language code for US English.
    EXPECT_EQ(d.language, 0x0409);
    EXPECT_EQ(d.product_name, "TOV Sample Keyboard");
    // Bit 7 of an endpoint address means IN, so 0x81 is endpoint 1 towards the host.
    EXPECT_EQ(d.interrupt_in, 0x81);

    // Press and release of 'h' (code 11) and 'i' (code 12) crossed to the controller.
    ASSERT_EQ(d.reports.size(), 4u);
    // The key code is in the third byte, here 0x0b, which is 11. A report of zeros releases the
    // key.
    EXPECT_EQ(hex(d.reports[0]), "00 00 0b 00 00 00 00 00");
    EXPECT_EQ(hex(d.reports[1]), "00 00 00 00 00 00 00 00");
    EXPECT_EQ(hex(d.reports[2]), "00 00 0c 00 00 00 00 00");

    // The interrupt URB the keyboard still held was cancelled, and the client said so.
    EXPECT_TRUE(d.disconnected);
    EXPECT_EQ(d.cancels, 1u);
    EXPECT_NE(result.out.find("cancel of URB 0x"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("done\n"), std::string::npos);
    EXPECT_TRUE(bridge.wait_for("[PORT_DISCONNECT][1], ret = 0\n"));
    EXPECT_TRUE(bridge.wait_for("client read thread exit\n"));
    EXPECT_TRUE(bridge.controller->wait_for_close(0));
    // A give-back error would mean that the controller did not accept an answer, for instance the
    // one for the cancelled URB.
    EXPECT_EQ(bridge.count("usb_vhci_giveback error"), 0u) << bridge.out();

    // The next client gets a fresh hub, and its keyboard enumerates again.
    auto next = run_client(bridge, "a");
    ASSERT_TRUE(bridge.controller->wait_for_hubs(2));
    ASSERT_TRUE(bridge.controller->wait_for_device(1, 1, [](const tovsim::VhciDevice& d) { return d.disconnected; }));
    EXPECT_EQ(next->wait(10000).exit_code, 0);
    auto again = bridge.controller->devices(1);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].enumerated);
    EXPECT_EQ(again[0].address, 1) << "addresses are the new hub's own";
    // One key gives two reports, a press and a release.
    ASSERT_EQ(again[0].reports.size(), 2u);
    EXPECT_EQ(hex(again[0].reports[0]), "00 00 04 00 00 00 00 00");
}

TEST(Enumeration, AStalledRequestIsReportedAsTheFailedStep)
{
    Bridge bridge;
    bridge.controller->set_enumeration(true);
    ASSERT_TRUE(bridge.start());
    auto client = bridge.connect_with_hub(2, 0);
    ASSERT_TRUE(client);
    // Connects a device to port 2, so the packets that follow must carry that port number and not
    // simply the first.
    ASSERT_TRUE(client->send(port_control(3, 2, 2)));

    auto connected = client->packet();
    ASSERT_TRUE(connected);
    // After the port and a zero byte come two little-endian words: status 0x0501 (connected
    // 0x0001, powered 0x0100, high speed 0x0400) and change 0x0001.
    EXPECT_EQ(hex(*connected), "0b 00 00 00 02 02 00 01 05 01 00") << "connection change, high speed";
    auto reset = client->packet();
    ASSERT_TRUE(reset);
    // The status is now 0x0511, the former value with the reset bit 0x0010 added, and no change
    // bit is set.
    EXPECT_EQ(hex(*reset), "0b 00 00 00 02 02 00 11 05 00 00") << "the port is being reset";
    EXPECT_FALSE(client->packet(300)) << "no request before the reset is done";
    // The client reports the reset as done, and only this lets the controller send its first
    // request.
    ASSERT_TRUE(client->send(port_control(8, 2, 1)));

    auto request = client->packet();
    ASSERT_TRUE(request);
    // An IN request carries no data on its way to the client, so the packet is the bare 52-byte
    // header.
    ASSERT_EQ(request->size(), 52u);
    EXPECT_EQ(byte_at(*request, 48), 0) << "address 0";
    EXPECT_EQ(byte_at(*request, 50), 0x80);
    EXPECT_EQ(byte_at(*request, 51), 6) << "GET_DESCRIPTOR";
    // The high byte is the descriptor type, 1 for a device, and the low byte is the index, 0.
    EXPECT_EQ(u16_at(*request, 42), 0x0100);
    EXPECT_EQ(u16_at(*request, 46), 64);

    // This status stands for a stall, which the bridge hands to the controller as -EPIPE.
    ASSERT_TRUE(client->send(urb_packet(answer_to(*request, 0x74000001))));
    ASSERT_TRUE(bridge.controller->wait_for_device(0, 2, [](const tovsim::VhciDevice& d) { return !d.failure.empty(); }));
    auto d = bridge.controller->devices(0).at(0);
    EXPECT_EQ(d.failure, "GET_DESCRIPTOR device (64) stalled");
    EXPECT_FALSE(d.enumerated);
    // A step is listed only after it succeeded, so the stalled request appears in failure and not
    // here.
    EXPECT_EQ(d.steps, std::vector<std::string> {"port reset"});
    EXPECT_FALSE(client->packet(300)) << "enumeration stops at the failed step";
}

} // namespace
