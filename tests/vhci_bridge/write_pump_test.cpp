// The controller's work reaching the client: byte-exact URB, cancel and port
// status packets, and the URB trace.
#include "bridge_client.h"

#include <gtest/gtest.h>

using namespace vhcitest;

namespace {

// Queues URBs and port status changes on the emulated controller and compares what reaches a
// connected client, and what the bridge prints, with exact expectations. SetUp starts the bridge
// and connects one client before each test, so a test begins with the connection already made.
// Most tests pass a URB through sent(), which queues it and takes the client's next packet, then
// decode the 52-byte head with fixed_of and check any descriptors and data behind it. Packets are
// matched to work by order alone, so each one must be taken before the next piece of work is
// queued.
class WritePump : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bridge.start());
        client = bridge.connect_with_hub(2, 0);
        ASSERT_TRUE(client) << bridge.out();
    }
    // With no packet the EXPECT fails the test, but 52 zero bytes still come back, so fixed_of and
    // substr(52) in the caller stay within the string. ASSERT can't be used here, as it needs a
    // function returning void.
    std::string sent(const tovsim::VhciUrb& urb)
    {
        EXPECT_NE(bridge.controller->queue_urb(0, urb), 0u);
        auto packet = client->packet();
        EXPECT_TRUE(packet) << bridge.out();
        return packet.value_or(std::string(52, '\0'));
    }
    // Members are destroyed in reverse order, so the client goes before the bridge it is connected
    // to.
    Bridge bridge;
    std::unique_ptr<Client> client;
};

// The fixed part of a URB packet, field by field.
struct Fixed {
    int32_t length;
    uint8_t urb_type, no_buffer, no_iso_packets;
    uint64_t handle;
    int32_t buffer_length, buffer_actual, packet_count, error_count, status, interval;
    uint16_t flags, wValue, wIndex, wLength;
    uint8_t devadr, epadr, bmRequestType, bRequest;
};

// The values fill Fixed by position, so their order must match its declaration; two swapped fields
// of the same type would still compile. Byte 4 is left out, and a test that cares reads it
// directly.
Fixed fixed_of(const std::string& p)
{
    return Fixed {i32_at(p, 0),  byte_at(p, 5),  byte_at(p, 6),  byte_at(p, 7),  u64_at(p, 8),
                  i32_at(p, 16), i32_at(p, 20),  i32_at(p, 24),  i32_at(p, 28),  i32_at(p, 32),
                  i32_at(p, 36), u16_at(p, 40),  u16_at(p, 42),  u16_at(p, 44),  u16_at(p, 46),
                  byte_at(p, 48), byte_at(p, 49), byte_at(p, 50), byte_at(p, 51)};
}

TEST_F(WritePump, PortStatusChangeIsAnElevenBytePacketWithoutTrace)
{
    ASSERT_TRUE(bridge.controller->queue_port_stat(0, 1, 0x0101, 0x0001));
    auto packet = client->packet();
    ASSERT_TRUE(packet);
    // Little-endian: length 11, then 02, port 1, flags 0, status 0x0101 as 01 01 and change 0x0001
    // as 01 00.
    EXPECT_EQ(hex(*packet), "0b 00 00 00 02 01 00 01 01 01 00");
    ASSERT_TRUE(bridge.controller->queue_port_stat(0, 2, 0x0503, 0x0010, 0x7e));
    packet = client->packet();
    ASSERT_TRUE(packet);
    EXPECT_EQ(hex(*packet), "0b 00 00 00 02 02 7e 03 05 10 00") << "the driver's flags pass unchanged";
    ASSERT_TRUE(bridge.settle(*client));
    std::string out = bridge.out();
    EXPECT_EQ(out.find("created"), out.rfind("created"));
    // Keeps what follows the "open ret" line. If that text were missing, find would give npos, the
    // + 1 would wrap to 0, and the whole output would be compared.
    std::string after = out.substr(out.find('\n', out.find("open ret")) + 1);
    EXPECT_EQ(after, "unknown port control type[0]\n") << "nothing is printed after the handshake:\n" << out;
}

TEST_F(WritePump, OutControlUrbCarriesItsSetupAndData)
{
    tovsim::VhciUrb urb = control_urb(0x21, 0x09, 0x0200, 0x0001, 8, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    urb.handle = 0x1234;
    urb.devadr = 5;
    std::string p = sent(urb);
    // 52 bytes of fixed part plus the 8 data bytes.
    ASSERT_EQ(p.size(), 60u);
    Fixed f = fixed_of(p);
    EXPECT_EQ(f.length, 60);
    EXPECT_EQ(byte_at(p, 4), 3);
    EXPECT_EQ(f.urb_type, 2);
    EXPECT_EQ(f.no_buffer, 0);
    EXPECT_EQ(f.no_iso_packets, 1);
    EXPECT_EQ(f.handle, 0x1234u);
    EXPECT_EQ(f.buffer_length, 8);
    EXPECT_EQ(f.buffer_actual, 0);
    EXPECT_EQ(f.status, 0x10000001);
    EXPECT_EQ(f.wValue, 0x0200);
    EXPECT_EQ(f.wIndex, 1);
    EXPECT_EQ(f.wLength, 8);
    EXPECT_EQ(f.devadr, 5);
    EXPECT_EQ(f.epadr, 0);
    EXPECT_EQ(f.bmRequestType, 0x21);
    EXPECT_EQ(f.bRequest, 0x09);
    EXPECT_EQ(p.substr(52), urb.out_data);
    EXPECT_TRUE(bridge.wait_for("[SEND]handle[0x1234][CONTROL]devadr[0x5]epadr[0x0][OUT]buffer[NoNULL]iso_packets:[NULL]"
                                "buffer_length[8]buffer_actual[0]flags[0x0000]status[0x10000001]interval[0]\n"))
        << bridge.out();

    // The client completes it: the RECV trace, buffer_actual reaches the driver.
    ASSERT_TRUE(client->send(urb_packet(answer_to(p, 0, "", 8))));
    // Must hold before givebacks(0)[0] is read, or the index could be past the end.
    ASSERT_TRUE(bridge.controller->wait_for_givebacks(0, 1));
    EXPECT_EQ(bridge.controller->givebacks(0)[0].buffer_actual, 8);
    // The device address is 0 here although the URB went out with 5, and the buffer is NULL
    // because the answer carries no data, while buffer_actual is 8.
    EXPECT_TRUE(bridge.wait_for("[RECV]handle[0x1234][CONTROL]devadr[0x0]epadr[0x0][OUT]buffer[NULL]iso_packets:[NULL]"
                                "buffer_length[8]buffer_actual[8]flags[0x0000]status[0x0]interval[0]\n"))
        << bridge.out();
}

TEST_F(WritePump, InControlUrbIsTheFixedPartOnly)
{
    tovsim::VhciUrb urb = control_urb(0x80, 6, 0x0100, 0, 18);
    urb.handle = 0x10;
    std::string p = sent(urb);
    // The 18 bytes asked for show only in buffer_length; they add nothing to the packet's size.
    ASSERT_EQ(p.size(), 52u);
    EXPECT_EQ(fixed_of(p).no_buffer, 1);
    EXPECT_EQ(fixed_of(p).no_iso_packets, 1);
    EXPECT_EQ(fixed_of(p).wValue, 0x0100);
    EXPECT_TRUE(bridge.wait_for("[SEND]handle[0x10][CONTROL]devadr[0x0]epadr[0x80][IN]buffer[NULL]iso_packets:[NULL]"
                                "buffer_length[18]buffer_actual[0]flags[0x0000]status[0x10000001]interval[0]\n"))
        << bridge.out();
}

TEST_F(WritePump, BulkAndInterruptUrbs)
{
    tovsim::VhciUrb in = in_urb(USB_VHCI_URB_TYPE_BULK, 0x81, 512);
    in.flags = 0x0041;
    std::string p = sent(in);
    ASSERT_EQ(p.size(), 52u);
    EXPECT_EQ(fixed_of(p).no_buffer, 1);
    EXPECT_EQ(fixed_of(p).buffer_length, 512);
    EXPECT_EQ(fixed_of(p).flags, 0x0041);

    tovsim::VhciUrb out = out_urb(USB_VHCI_URB_TYPE_BULK, 0x02, std::string(3000, 'o'));
    p = sent(out);
    ASSERT_EQ(p.size(), 3052u);
    EXPECT_EQ(fixed_of(p).no_buffer, 0);
    EXPECT_EQ(p.substr(52), out.out_data);

    tovsim::VhciUrb interrupt = in_urb(USB_VHCI_URB_TYPE_INT, 0x83, 8);
    interrupt.interval = 10;
    p = sent(interrupt);
    ASSERT_EQ(p.size(), 52u);
    EXPECT_EQ(fixed_of(p).urb_type, 1);
    EXPECT_EQ(fixed_of(p).interval, 10);

    p = sent(out_urb(USB_VHCI_URB_TYPE_BULK, 0x02, ""));
    ASSERT_EQ(p.size(), 52u);
    EXPECT_EQ(fixed_of(p).no_buffer, 1) << "a zero-length OUT URB has no data block";
    // The absence of a trace means something only once the bridge has dealt with the URBs above,
    // so this comes before the output is read.
    ASSERT_TRUE(bridge.settle(*client));
    EXPECT_EQ(bridge.out().find("[SEND]"), std::string::npos) << "only control URBs are traced";
}

TEST_F(WritePump, IsochronousOutCarriesDescriptorsThenData)
{
    std::string data;
    for (int i = 0; i < 300; ++i)
        data.push_back(static_cast<char>(i));
    tovsim::VhciUrb urb = iso_urb(0x04, 3, 100, data);
    std::string p = sent(urb);
    // 52 + 3 * 16 bytes of descriptors + 300 of data, which therefore starts at byte 100.
    ASSERT_EQ(p.size(), 400u);
    EXPECT_EQ(fixed_of(p).no_buffer, 0);
    EXPECT_EQ(fixed_of(p).no_iso_packets, 0);
    EXPECT_EQ(fixed_of(p).packet_count, 3);
    for (size_t i = 0; i < 3; ++i) {
        size_t at = 52 + 16 * i;
        // Descriptor offsets count from the start of the data, not of the packet: 0, 100, 200.
        EXPECT_EQ(static_cast<uint32_t>(i32_at(p, at)), 100 * i);
        EXPECT_EQ(i32_at(p, at + 4), 100);
        EXPECT_EQ(i32_at(p, at + 8), 0);
        EXPECT_EQ(i32_at(p, at + 12), 0x10000001);
    }
    EXPECT_EQ(p.substr(100), urb.out_data);
}

TEST_F(WritePump, IsochronousInCarriesDescriptorsOnly)
{
    std::string p = sent(iso_urb(0x85, 8, 192));
    // 52 + 8 * 16; the 8 * 192 bytes expected from the device are not part of it.
    ASSERT_EQ(p.size(), 180u);
    EXPECT_EQ(fixed_of(p).no_buffer, 1);
    EXPECT_EQ(fixed_of(p).no_iso_packets, 0);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(static_cast<uint32_t>(i32_at(p, 52 + 16 * i)), 192 * i);
        EXPECT_EQ(i32_at(p, 52 + 16 * i + 8), 0);
        EXPECT_EQ(i32_at(p, 52 + 16 * i + 12), 0x10000001);
    }
    ASSERT_TRUE(bridge.settle(*client));
    EXPECT_EQ(bridge.out().find("[SEND]"), std::string::npos);
}

TEST_F(WritePump, IdleBridgeWaitsInTheDriverAndPrintsNothing)
{
    std::string before = bridge.out();
    size_t start = bridge.controller->fetches(0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    size_t fetches = bridge.controller->fetches(0) - start;
    EXPECT_GE(fetches, 1u);
    // At about 110 ms a step, one second holds roughly 9 fetches; 12 leaves some slack, while a
    // loop that didn't wait would go far beyond it.
    EXPECT_LE(fetches, 12u) << "each step waits up to 100 ms in the driver, then 10 ms";
    EXPECT_EQ(bridge.out(), before);
}

TEST_F(WritePump, UnknownWorkEndsTheConnectionOfASilentClient)
{
    // A port command answered shows the read thread is in its loop, where it
    // then waits for the client's next packet.
    ASSERT_TRUE(client->send(port_control(6, 1)));
    ASSERT_TRUE(bridge.controller->wait_for_port_commands(0, 1));
    ASSERT_TRUE(bridge.wait_for("[PORT_RESUMED][1], ret = 0\n"));
    ASSERT_TRUE(bridge.controller->queue_unknown_work(0, 7));
    // The write side stops first, and that is what ends the read thread's receive; the 0 in its
    // message is a connection ended before any byte of a length word.
    EXPECT_TRUE(bridge.wait_for("got invalid work\nclient write fail error[-5], going to stop\n")) << bridge.out();
    // The read thread was waiting for the silent client: its receive ends.
    EXPECT_TRUE(bridge.wait_for("recv len fail [0]\nclient read thread exit\n")) << bridge.out();
    EXPECT_TRUE(client->closed_by_peer());
    EXPECT_TRUE(bridge.controller->wait_for_close(0));
    EXPECT_TRUE(bridge.connect_with_hub(1, 1)) << "the bridge goes on with the next client";
}

} // namespace
