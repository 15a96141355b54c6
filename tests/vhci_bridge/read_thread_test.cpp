// The client's packets reaching the controller: port commands, completed
// URBs, cancel answers, and packets that are dropped.
#include "bridge_client.h"
#include "usb_vhci_proto.h"

#include <gtest/gtest.h>

using namespace vhcitest;
namespace proto = usb_vhci_proto;

namespace {

// Sends packets as a client and checks what reaches the emulated controller and what the bridge
// prints. SetUp starts a bridge and opens hub 0 with 4 ports, and a test then usually has the
// controller queue a URB, reads its packet with fetched, answers it and looks at the recorded
// give-back. The bridge works on packets in the order they were sent, so a harmless port command
// sent last marks the point where all earlier ones are done. Tests that expect an error line or
// its absence rely on that marker. Recorded commands and give-backs pile up over a test, so their
// indexes go on counting.
class ReadThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bridge.start());
        client = bridge.connect_with_hub(4, 0);
        ASSERT_TRUE(client) << bridge.out();
    }
    tovsim::VhciController& controller() { return *bridge.controller; }

    // Queues a URB and reads its packet on the client's side.
    std::string fetched(tovsim::VhciUrb urb)
    {
        // Uses EXPECT because ASSERT works only in functions that return void. On a failure the
        // caller gets an empty string.
        EXPECT_NE(controller().queue_urb(0, urb), 0u);
        // Takes the next packet from the bridge, so packets sent earlier must have been read
        // before this call.
        auto packet = client->packet();
        EXPECT_TRUE(packet);
        return packet.value_or("");
    }

    // Declared before the client so that it is destroyed after it: the client's socket goes away
    // while the bridge still exists.
    Bridge bridge;
    std::unique_ptr<Client> client;
};

TEST_F(ReadThread, PortCommandsReachTheControllerWithTheirResults)
{
    struct Case {
        std::string packet;
        std::string line;
        uint8_t command; // 0: none reaches the controller
        // The errno that the controller records for the command, while the printed line shows only
        // -1.
        int error;
    };
    // The cases build on one another: port 1 is connected by the first and stays so for the reset,
    // resume and disable until the disconnect. The hub has 4 ports, so port 5 is out of range, as
    // is port 0.
    const std::vector<Case> cases = {
        {port_control(3, 1, 2), "[PORT_CONNECT][1], ret = 0\n", proto::port_connect, 0},
        {port_control(3, 2, 3), "[PORT_CONNECT][2], ret = -1\n", proto::port_connect, EINVAL},
        {port_control(3, 0, 0), "[PORT_CONNECT][0], ret = -1\n", proto::port_connect, EINVAL},
        {port_control(3, 5, 0), "[PORT_CONNECT][5], ret = -1\n", proto::port_connect, EINVAL},
        {port_control(8, 1, 1), "[PORT_RESETDONE][1], ret = 0\n", proto::port_reset_done, 0},
        {port_control(7, 4, 1), "[PORT_OVERCURRENT][4], ret = 0\n", proto::port_overcurrent, 0},
        {port_control(6, 1), "[PORT_RESUMED][1], ret = 0\n", proto::port_resumed, 0},
        {port_control(5, 1), "[PORT_DISABLE][1], ret = 0\n", proto::port_disable, 0},
        {port_control(4, 0), "[PORT_DISCONNECT][0], ret = -1\n", proto::port_disconnect, EINVAL},
        {port_control(4, 1), "[PORT_DISCONNECT][1], ret = 0\n", proto::port_disconnect, 0},
        {port_control(1, 4), "unknown port control type[1]\n", 0, 0},
        {port_control(0, 1), "unknown port control type[0]\n", 0, 0},
        {port_control(9, 1), "unknown port control type[9]\n", 0, 0},
        {Bytes().i32(7).u8(1).u8(3).u8(1).str(), "short port control packet len=[7]\n", 0, 0},
        {Bytes().i32(5).u8(2).str(), "unknow packet type\n", 0, 0},
        {Bytes().i32(9).u8(77).u32(0).str(), "unknow packet type\n", 0, 0},
    };
    size_t commands = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(client->send(c.packet));
        // A port command on port 1 after each case shows the case is done.
        ASSERT_TRUE(client->send(port_control(6, 1)));
        // Each case adds its own command, if it has one, and the marker. After the first case the
        // total is 0 + 1 + 1 = 2, and a dropped packet raises it by the marker alone.
        size_t expected = commands + (c.command ? 1 : 0) + 1;
        ASSERT_TRUE(controller().wait_for_port_commands(0, expected)) << c.line << bridge.out();
        auto recorded = controller().port_commands(0);
        ASSERT_EQ(recorded.size(), expected) << c.line;
        // The case's command sits at the old total, just before its marker.
        if (c.command) {
            EXPECT_EQ(recorded[commands].command, c.command) << c.line;
            EXPECT_EQ(recorded[commands].error, c.error) << c.line;
            EXPECT_EQ(recorded[commands].port, byte_at(c.packet, 6)) << c.line;
            // Byte 6 of the packet is the port and byte 7 the value. A disconnect is recorded with
            // value 0.
            EXPECT_EQ(recorded[commands].value, c.command == proto::port_disconnect ? 0 : byte_at(c.packet, 7));
        }
        commands = expected;
        EXPECT_TRUE(bridge.wait_for(c.line)) << bridge.out();
    }
    EXPECT_EQ(controller().port_status(0, 1) & USB_VHCI_PORT_STAT_CONNECTION, 0) << "port 1 was disconnected";
    EXPECT_TRUE(controller().port_status(0, 4) & USB_VHCI_PORT_STAT_OVERCURRENT);
    EXPECT_TRUE(controller().hub(0).open) << "the connection lives on";
}

TEST_F(ReadThread, HubCloseLeavesTheConnectionWithoutAHub)
{
    // Control type 2 closes the hub but leaves the socket open, which is the state the rest of the
    // test works in.
    ASSERT_TRUE(client->send(port_control(2, 0)));
    EXPECT_TRUE(controller().wait_for_close(0));
    EXPECT_TRUE(bridge.wait_for("[HUB_CLOSE], ret = 0\n"));
    ASSERT_TRUE(client->send(port_control(4, 1)));
    ASSERT_TRUE(client->send(port_control(3, 1, 0)));
    // Even a cancel answer for an unknown handle is passed on, and it fails with errno 9, EBADF,
    // as there is no open hub.
    ASSERT_TRUE(client->send(cancel_packet(0x99, 0)));
    ASSERT_TRUE(client->send(port_control(2, 0)));
    // The write loop prints its own lines in between.
    EXPECT_TRUE(bridge.wait_for("[PORT_DISCONNECT][1], ret = -1\n")) << bridge.out();
    EXPECT_TRUE(bridge.wait_for("[PORT_CONNECT][1], ret = -1\n"));
    EXPECT_TRUE(bridge.wait_for("usb_vhci_giveback error[9]\n"));
    EXPECT_TRUE(bridge.wait_for("[HUB_CLOSE], ret = -1\n"));
    // The write side finds no hub on every step, and says so.
    EXPECT_TRUE(bridge.wait_for("usb_vhci_fetch_work failed with errno 9\n"));
    // Several failures in a row show that the write side keeps trying and does not end the
    // connection.
    EXPECT_TRUE(tovtest::eventually([&] { return bridge.count("usb_vhci_fetch_work failed with errno 9\n") >= 5; }));
    EXPECT_TRUE(controller().port_commands(0).empty()) << "nothing reached the closed hub";
    EXPECT_EQ(bridge.count("client read thread exit"), 0u) << "the connection goes on";
    client->close();
    // The write loop goes on printing its failed fetches, so one of its lines
    // may come between the read thread's two.
    ASSERT_TRUE(bridge.wait_for("client read thread exit\n")) << bridge.out();
    std::string out = bridge.out();
    size_t receive_failed = out.find("recv len fail [0]\n");
    // Compares positions because the two lines need not be next to each other.
    EXPECT_NE(receive_failed, std::string::npos) << out;
    EXPECT_LT(receive_failed, out.find("client read thread exit\n"));
    // Nothing sent after the close may have opened another hub.
    EXPECT_EQ(controller().hub_count(), 1u);
    EXPECT_TRUE(bridge.connect_with_hub(2, 1)) << "a new client gets a new hub";
}

TEST_F(ReadThread, CompletedInUrbDataReachesTheController)
{
    std::string sent = fetched(in_urb(USB_VHCI_URB_TYPE_BULK, 0x81, 512));
    ASSERT_EQ(sent.size(), 52u);
    // 13 bytes for a 512-byte request is a normal short transfer: the controller must see 13 as
    // the actual length and only those bytes.
    UrbAnswer answer = answer_to(sent, 0, "thirteen byte");
    ASSERT_TRUE(client->send(urb_packet(answer)));
    ASSERT_TRUE(controller().wait_for_givebacks(0, 1));
    auto back = controller().givebacks(0)[0];
    EXPECT_EQ(back.handle, answer.handle);
    EXPECT_EQ(back.error, 0);
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.buffer_actual, 13);
    EXPECT_EQ(back.data, "thirteen byte");
    // That a line is absent proves something only once the bridge is done with the answer.
    ASSERT_TRUE(bridge.settle(*client));
    EXPECT_EQ(bridge.out().find("[RECV]"), std::string::npos) << "bulk URBs are not traced";
}

TEST_F(ReadThread, StalledInUrbIsGivenBackWithAZeroBuffer)
{
    std::string sent = fetched(in_urb(USB_VHCI_URB_TYPE_CONTROL, 0x80, 64, 0x77));
    // The answer is made without data, yet the controller receives the full 64 bytes, all zero.
    ASSERT_TRUE(client->send(urb_packet(answer_to(sent, 0x74000001))));
    ASSERT_TRUE(controller().wait_for_givebacks(0, 1));
    auto back = controller().givebacks(0)[0];
    EXPECT_EQ(back.status, -EPIPE);
    EXPECT_EQ(back.buffer_actual, 64);
    EXPECT_EQ(back.data, std::string(64, '\0'));
    // The trace shows the status as the client sent it, while the controller got the converted
    // -EPIPE.
    EXPECT_TRUE(bridge.wait_for("[RECV]handle[0x77][CONTROL]devadr[0x0]epadr[0x80][IN]buffer[NoNULL]iso_packets:[NULL]"
                                "buffer_length[64]buffer_actual[64]flags[0x0000]status[0x74000001]interval[0]\n"))
        << bridge.out();
}

TEST_F(ReadThread, StatusCodesReachTheControllerAsKernelErrors)
{
    struct Case {
        int32_t status;
        int error;
    };
    // The last code is not one the bridge has an error for, and it becomes -EPROTO. The two before
    // it give other errors on an isochronous URB, which the isochronous test checks.
    const std::vector<Case> cases = {
        {0x10000002, -EREMOTEIO}, {0x30000002, -ETIMEDOUT}, {0x71000002, -ENODEV}, {0x72000004, -EOVERFLOW},
        {0x78000001, -EPROTO},    {0x7ff00000, -EPROTO},    {0x12345678, -EPROTO},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string sent = fetched(out_urb(USB_VHCI_URB_TYPE_BULK, 0x02, "abcd"));
        // Reports 2 of the 4 bytes as written. This length must arrive even though the answer has
        // no data.
        ASSERT_TRUE(client->send(urb_packet(answer_to(sent, cases[i].status, "", 2))));
        ASSERT_TRUE(controller().wait_for_givebacks(0, i + 1));
        // Give-backs of earlier cases stay in the list, so case i is found at index i.
        auto back = controller().givebacks(0)[i];
        EXPECT_EQ(back.status, cases[i].error) << std::hex << cases[i].status;
        EXPECT_EQ(back.buffer_actual, 2);
        EXPECT_EQ(back.data, "") << "an OUT URB carries no data back";
    }
}

TEST_F(ReadThread, IsochronousResultsReachTheController)
{
    tovsim::VhciUrb urb = iso_urb(0x83, 3, 32);
    std::string sent = fetched(urb);
    // The 52-byte header is followed by three packet descriptors of 16 bytes each.
    ASSERT_EQ(sent.size(), 52u + 48u);
    UrbAnswer answer = answer_to(sent, 0, std::string(40, 'i'));
    answer.error_count = 1;
    // Each entry is offset, length, actual length and status. The actual lengths 32, 8 and 0 add
    // up to the 40 bytes of data.
    answer.iso = {{0, 32, 32, 0}, {32, 32, 8, 0x10000002}, {64, 32, 0, 0x78000001}};
    ASSERT_TRUE(client->send(urb_packet(answer)));
    ASSERT_TRUE(controller().wait_for_givebacks(0, 1));
    auto back = controller().givebacks(0)[0];
    EXPECT_EQ(back.error, 0);
    EXPECT_EQ(back.packet_count, 3);
    EXPECT_EQ(back.error_count, 1);
    ASSERT_EQ(back.iso.size(), 3u);
    EXPECT_EQ(back.iso[0].actual, 32);
    EXPECT_EQ(back.iso[1].actual, 8);
    EXPECT_EQ(back.iso[1].status, -EREMOTEIO);
    EXPECT_EQ(back.iso[2].status, -EPROTO) << "a packet's status converts as for a non-isochronous URB";
    EXPECT_EQ(back.data, std::string(40, 'i'));

    // The isochronous-only codes as the status of an isochronous URB.
    for (auto [status, error] : std::vector<std::pair<int32_t, int>> {{0x78000001, -EINVAL}, {0x7ff00000, -EXDEV}}) {
        std::string again = fetched(urb);
        // The answer is used again with its descriptors and error count. Only the handle, the
        // status and the data change, and the handle must be that of the newly queued URB.
        answer.handle = u64_at(again, 8);
        answer.status = status;
        answer.data.clear();
        // Taken before the answer is sent, so that n is the index of the give-back it causes.
        size_t n = controller().givebacks(0).size();
        ASSERT_TRUE(client->send(urb_packet(answer)));
        ASSERT_TRUE(controller().wait_for_givebacks(0, n + 1));
        EXPECT_EQ(controller().givebacks(0)[n].status, error);
        // Without data from the client the buffer comes back as zeros, 3 packets of 32 bytes.
        EXPECT_EQ(controller().givebacks(0)[n].data, std::string(96, '\0'));
    }
}

TEST_F(ReadThread, CancelAnswerGivesTheUrbBackWithTheClientsStatus)
{
    // The packet is read but not answered, so the client still holds the URB when the cancel
    // comes.
    fetched(in_urb(USB_VHCI_URB_TYPE_INT, 0x81, 8, 0x2a));
    ASSERT_TRUE(controller().cancel_urb(0, 0x2a));
    auto cancel = client->packet();
    ASSERT_TRUE(cancel);
    // Length 17, type 4, the 8-byte handle 0x2a and 4 zero bytes.
    EXPECT_EQ(hex(*cancel), "11 00 00 00 04 2a 00 00 00 00 00 00 00 00 00 00 00");
    // 0x30000001 is the 805306369 that the trace prints in decimal. The controller gets it as
    // -ECONNRESET.
    ASSERT_TRUE(client->send(cancel_packet(0x2a, 0x30000001)));
    ASSERT_TRUE(controller().wait_for_givebacks(0, 1));
    auto back = controller().givebacks(0)[0];
    EXPECT_EQ(back.handle, 0x2au);
    EXPECT_EQ(back.status, -ECONNRESET);
    EXPECT_EQ(back.error, 0);
    EXPECT_TRUE(bridge.wait_for("[SEND]handle[0x2a] cancel URB\n[RECV]handle[0x2a] cancel URB, status [805306369]\n"))
        << bridge.out();
    ASSERT_TRUE(client->send(port_control(6, 1)));
    ASSERT_TRUE(bridge.wait_for("[PORT_RESUMED][1], ret = 0\n"));
    // The port command above has been carried out by now, so an error from the cancel answer would
    // already be in the output.
    EXPECT_EQ(bridge.count("usb_vhci_giveback error"), 0u);
}

TEST_F(ReadThread, GivebackOfAnAlreadyCancelledUrbSucceedsAndOfAnUnknownOneFails)
{
    std::string sent = fetched(in_urb(USB_VHCI_URB_TYPE_BULK, 0x81, 8, 0x500));
    // The client has fetched the URB but not answered it, so its normal answer arrives after the
    // cancel.
    ASSERT_TRUE(controller().cancel_urb(0, 0x500, true));
    UrbAnswer answer = answer_to(sent, 0, "12345678");
    ASSERT_TRUE(client->send(urb_packet(answer)));
    // The same answer goes out once more with a handle that was not queued, which the controller
    // refuses with ENOENT, errno 2.
    answer.handle = 0xdead;
    ASSERT_TRUE(client->send(urb_packet(answer)));
    ASSERT_TRUE(client->send(port_control(6, 1)));
    ASSERT_TRUE(controller().wait_for_port_commands(0, 1)) << "the packet after the failed give-back is read";
    ASSERT_TRUE(bridge.wait_for("[PORT_RESUMED][1], ret = 0\n")); // every earlier line is in
    auto backs = controller().givebacks(0);
    ASSERT_EQ(backs.size(), 2u);
    EXPECT_TRUE(backs[0].after_cancel);
    EXPECT_EQ(backs[1].error, ENOENT);
    // Exactly one error line means that the late answer to the cancelled URB was accepted.
    EXPECT_EQ(bridge.count("usb_vhci_giveback error["), 1u) << bridge.out();
    EXPECT_TRUE(bridge.wait_for("usb_vhci_giveback error[2]\n"));
}

TEST_F(ReadThread, ShortAndMalformedUrbPacketsAreDroppedWhileTheConnectionLives)
{
    UrbAnswer in13;
    in13.handle = 0x1;
    in13.buffer_length = 64;
    in13.buffer_actual = 13;
    in13.data = std::string(13, 'd');
    std::string whole = urb_packet(in13);
    ASSERT_EQ(whole.size(), 65u);
    // Drops the last data byte and sets the length word to match. The packet boundary stays right,
    // and only buffer_actual, still 13, disagrees with the 12 bytes present.
    std::string missing_data = whole.substr(0, 64);
    missing_data.replace(0, 4, Bytes().i32(64).str());

    UrbAnswer iso;
    iso.urb_type = USB_VHCI_URB_TYPE_ISO;
    iso.handle = 0x2;
    iso.iso = {{0, 8, 8, 0}};
    iso.packet_count = 1000000; // far more descriptors than the packet holds
    const std::string million_descriptors = urb_packet(iso);
    // At 16 bytes each this many descriptors would take 34359738352 bytes, more than a 32-bit size
    // can hold.
    iso.packet_count = 0x7fffffff;
    const std::string most_descriptors = urb_packet(iso);

    // The first packet has 4 + 1 + 46 = 51 bytes, one less than the URB header. All of these have
    // a correct length word, so the next packet is still found.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"51 bytes", Bytes().i32(51).u8(3).text(std::string(46, '\0')).str()},
        {"IN data shorter than buffer_actual", missing_data},
        {"a million descriptors", million_descriptors},
        {"2^31-1 descriptors", most_descriptors},
    };
    for (const auto& [what, packet] : cases)
        ASSERT_TRUE(client->send(packet)) << what;
    // A cancel answer of 16 bytes, one short of the full 17.
    ASSERT_TRUE(client->send(Bytes().i32(16).u8(4).u64(0x2a).u8(0).u8(0).u8(0).str()));
    ASSERT_TRUE(client->send(port_control(6, 1)));
    ASSERT_TRUE(bridge.wait_for("[PORT_RESUMED][1], ret = 0\n")) << bridge.out(); // every earlier line is in
    EXPECT_EQ(bridge.count("extract common urb error\n"), cases.size()) << bridge.out();
    EXPECT_EQ(bridge.count("extract cancel urb error\n"), 1u);
    // The bad packets use handles that were not queued, so one that got through would show up here
    // as a failed give-back.
    EXPECT_TRUE(controller().givebacks(0).empty()) << "a refused packet has no effect";
}

TEST_F(ReadThread, UrbOfAnUnknownTypeIsTracedAndPassedToTheDriver)
{
    // No URB with this handle was queued, so the controller answers ENOENT whatever it makes of
    // the type.
    UrbAnswer odd;
    odd.urb_type = 9;
    odd.handle = 0x31;
    odd.epadr = 0x01;
    ASSERT_TRUE(client->send(urb_packet(odd)));
    ASSERT_TRUE(controller().wait_for_givebacks(0, 1));
    EXPECT_EQ(controller().givebacks(0)[0].error, ENOENT) << "the driver judges it";
    // The trace has no line end of its own; the give-back error ends the line.
    EXPECT_TRUE(bridge.wait_for("unkown vhci urb type[9]usb_vhci_giveback error[2]\n")) << bridge.out();
}

TEST_F(ReadThread, APacketWrittenInPiecesIsAssembledWhole)
{
    std::string sent = fetched(in_urb(USB_VHCI_URB_TYPE_BULK, 0x81, 4096));
    std::string data;
    // Neighbouring bytes differ, so a lost or doubled piece shows up in the comparison.
    for (int i = 0; i < 4096; ++i)
        data.push_back(static_cast<char>(i * 31));
    UrbAnswer answer = answer_to(sent, 0, data);
    std::string packet = urb_packet(answer);
    // The packet has 52 + 4096 = 4148 bytes and goes out as four pieces of 1000 and one of 148.
    for (size_t at = 0; at < packet.size(); at += 1000) {
        ASSERT_TRUE(client->send(packet.substr(at, 1000)));
        // The pause makes it likely that the bridge receives the pieces separately and has to wait
        // for the rest.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(controller().wait_for_givebacks(0, 1));
    EXPECT_EQ(controller().givebacks(0)[0].data, answer.data);
}

TEST_F(ReadThread, AnswersSentInOneWriteReachTheControllerWholeAndInOrder)
{
    // Sizes around the bridge's 64 KiB receive buffer, and one over it.
    const std::vector<int32_t> lengths = {65482, 13, 70000, 1, 512};
    // The first packet takes 65482 + 52 = 65534 bytes, so a 64 KiB buffer has room for only 2
    // more, half of the next length word. The third, with 70052 bytes, does not fit in such a
    // buffer at all.
    std::string together;
    std::vector<UrbAnswer> answers;
    for (size_t i = 0; i < lengths.size(); ++i) {
        // All five URBs are fetched before any is answered, so they are outstanding together and
        // the order of the give-backs comes from the order of the answers.
        std::string sent = fetched(in_urb(USB_VHCI_URB_TYPE_BULK, 0x81, lengths[i]));
        std::string data;
        for (int32_t k = 0; k < lengths[i]; ++k)
            data.push_back(static_cast<char>(k * 7 + i));
        answers.push_back(answer_to(sent, 0, data));
        together += urb_packet(answers.back());
    }
    // The rest of the connection: the first 2 bytes of a length word.
    ASSERT_TRUE(client->send(together + std::string("\x10\x00", 2)));
    // The wait comes before the look at the order, since the list is complete only when all five
    // are back.
    ASSERT_TRUE(controller().wait_for_givebacks(0, answers.size())) << bridge.out();
    auto back = controller().givebacks(0);
    ASSERT_EQ(back.size(), answers.size());
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(back[i].handle, answers[i].handle) << i;
        EXPECT_EQ(back[i].error, 0) << i;
        // Compares inside EXPECT_TRUE so that a failure prints the size and not up to 70000 bytes
        // of data.
        EXPECT_TRUE(back[i].data == answers[i].data) << i << ": " << back[i].data.size() << " bytes";
    }
    // The 2 bytes left at the end are no complete length word, so the connection ends, but only
    // after the five whole packets were handled.
    EXPECT_TRUE(bridge.wait_for("recv len fail [2]\nclient read thread exit\n")) << bridge.out();
}

} // namespace
