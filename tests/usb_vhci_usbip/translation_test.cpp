// Each CMD_SUBMIT the kernel sends becomes the URB work the bridge fetches,
// and the bridge's give-back becomes the RET_SUBMIT the kernel reads.
#include "hub_fixture.h"

#include <cerrno>

namespace usbip_test {
namespace {

using usbip::Command;
using usbip::IsoResult;

// Byte i is i * 13 + seed cut to eight bits, so pattern(3, 1) is 1, 14, 27. Neighbouring bytes
// differ, so data that arrives shifted by a few bytes does not compare equal.
std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 13 + static_cast<size_t>(seed));
    return s;
}

// Offset and length are left out because they stay in the descriptors fetched from the library.
struct IsoAnswer {
    int32_t actual;
    int32_t status;
};

// The rows in cases() fill this by position, so a member added or moved in the middle shifts the
// values after it. Trailing members a row leaves out keep their defaults.
struct Case {
    std::string name;
    Command command;
    // The URB work.
    uint8_t type;
    uint8_t epadr;
    uint16_t flags = 0;
    int fetch_result = 0; // 1: OUT data or descriptors to fetch
    // The give-back.
    int32_t status = USB_VHCI_STATUS_SUCCESS;
    // For isochronous rows this is the sum over the packets, such as 100 + 40 + 0 = 140.
    int32_t actual = 0;
    std::string in_data; // IN: in the URB's layout
    std::vector<IsoAnswer> iso = {};
    int32_t error_count = 0;
    // The RET_SUBMIT.
    int32_t ret_status = 0;
    int32_t ret_actual = 0;
    std::string ret_data = {};
    std::vector<IsoResult> ret_iso = {};
};

// Sets the payload alone: transfer_length stays as the command was built, so a row has to name the
// same size twice, as with 64 and pattern(64, 5).
Command with_out(Command c, const std::string& data)
{
    c.out_data.assign(data.begin(), data.end());
    return c;
}

Command with_interval(Command c, int32_t interval)
{
    c.interval = interval;
    return c;
}

Command with_iso(Command c, std::vector<usbip::IsoPacket> packets)
{
    // The count has to be read before the move below, which may leave packets empty.
    c.packet_count = static_cast<int32_t>(packets.size());
    c.iso = std::move(packets);
    // The reply has to echo this number; being non-zero, it tells an echo from a zeroed field.
    c.start_frame = 77;
    return c;
}

// n only selects the device id. The test loop sets each command's sequence number before sending,
// so the 0 given here never reaches the wire.
std::vector<Case> cases(uint8_t n)
{
    uint32_t d = devid_of(n);
    std::string descriptor = pattern(18, 1), report = pattern(8, 2), bulk = pattern(13, 3);
    std::string iso_in = pattern(300, 4);
    // RET_SUBMIT carries the received bytes of the packets back to back: 100 from offset 0 and 40
    // from offset 100, none for the failed third.
    std::string iso_in_sent = iso_in.substr(0, 100) + iso_in.substr(100, 40);
    Command bulk_out = with_out(submit(0, d, usbip::dir_out, 2, 64), pattern(64, 5));
    bulk_out.transfer_flags = usbip::flag_zero_packet | 0x0200; // the direction bit stays on the wire
    // Failures reach the kernel as negative errno values: a stall as -EPIPE, babble as -EOVERFLOW.
    // A CRC error in one isochronous packet becomes -EILSEQ in that packet's result, while the
    // URB's own status stays 0 and error_count is 1.
    return {
        {"control IN: GET_DESCRIPTOR device", control(0, d, 0x80, 6, 0x0100, 0, 18), USB_VHCI_URB_TYPE_CONTROL, 0x80, 0, 0,
         USB_VHCI_STATUS_SUCCESS, 18, descriptor, {}, 0, 0, 18, descriptor},
        {"control OUT with data: SET_REPORT", with_out(control(0, d, 0x21, 9, 0x0200, 0, 8), pattern(8, 6)),
         USB_VHCI_URB_TYPE_CONTROL, 0x00, 0, 1, USB_VHCI_STATUS_SUCCESS, 8, {}, {}, 0, 0, 8},
        {"control IN stalled", control(0, d, 0x80, 6, 0x0600, 0, 10), USB_VHCI_URB_TYPE_CONTROL, 0x80, 0, 0,
         USB_VHCI_STATUS_STALL, 0, {}, {}, 0, -EPIPE, 0},
        {"bulk IN, short", submit(0, d, usbip::dir_in, 2, 512), USB_VHCI_URB_TYPE_BULK, 0x82, 0, 0,
         USB_VHCI_STATUS_SUCCESS, 13, bulk, {}, 0, 0, 13, bulk},
        {"bulk IN, babble", submit(0, d, usbip::dir_in, 2, 512), USB_VHCI_URB_TYPE_BULK, 0x82, 0, 0,
         USB_VHCI_STATUS_BABBLE, 0, {}, {}, 0, -EOVERFLOW, 0},
        {"bulk OUT ending with a zero-length packet", bulk_out, USB_VHCI_URB_TYPE_BULK, 0x02, USB_VHCI_URB_FLAGS_ZERO_PACKET,
         1, USB_VHCI_STATUS_SUCCESS, 64, {}, {}, 0, 0, 64},
        {"interrupt IN", with_interval(submit(0, d, usbip::dir_in, 1, 8), 10), USB_VHCI_URB_TYPE_INT, 0x81, 0, 0,
         USB_VHCI_STATUS_SUCCESS, 8, report, {}, 0, 0, 8, report},
        {"interrupt OUT", with_interval(with_out(submit(0, d, usbip::dir_out, 3, 2), "\x01\x02"), 8),
         USB_VHCI_URB_TYPE_INT, 0x03, 0, 1, USB_VHCI_STATUS_SUCCESS, 2, {}, {}, 0, 0, 2},
        {"isochronous IN, three packets: full, short, failed",
         with_iso(with_interval(submit(0, d, usbip::dir_in, 4, 300), 1), {{0, 100}, {100, 100}, {200, 100}}),
         USB_VHCI_URB_TYPE_ISO, 0x84, 0, 1, USB_VHCI_STATUS_SUCCESS, 140, iso_in.substr(0, 140),
         {{100, USB_VHCI_STATUS_SUCCESS}, {40, USB_VHCI_STATUS_SUCCESS}, {0, USB_VHCI_STATUS_CRC}}, 1, 0, 140,
         iso_in_sent, {{0, 100, 100, 0}, {100, 100, 40, 0}, {200, 100, 0, -EILSEQ}}},
        {"isochronous OUT, three packets",
         with_iso(with_interval(with_out(submit(0, d, usbip::dir_out, 5, 192), pattern(192, 7)), 1),
                  {{0, 64}, {64, 64}, {128, 64}}),
         USB_VHCI_URB_TYPE_ISO, 0x05, 0, 1, USB_VHCI_STATUS_SUCCESS, 192, {},
         {{64, USB_VHCI_STATUS_SUCCESS}, {64, USB_VHCI_STATUS_SUCCESS}, {64, USB_VHCI_STATUS_SUCCESS}}, 0, 0, 192, {},
         {{0, 64, 64, 0}, {64, 64, 64, 0}, {128, 64, 64, 0}}},
    };
}

// One enabled port serves the rows in turn over the same descriptor, so a row that leaves bytes or
// a URB behind disturbs the next. A failed ASSERT ends the whole test, a failed EXPECT lets the
// row go on.
TEST_F(UsbipHub, EachTransferBecomesUrbWorkAndItsGivebackARetSubmit)
{
    const uint8_t n = 1;
    int kfd = enable(n);
    ASSERT_GE(kfd, 0);
    uint32_t seqnum = 10;
    // A copy, because the loop writes the sequence number and later hands out a mutable pointer
    // into in_data.
    for (Case c : cases(n)) {
        SCOPED_TRACE(c.name);
        c.command.seqnum = ++seqnum;
        ASSERT_TRUE(send_bytes(kfd, usbip::encode_command(c.command)));
        usb_vhci_work w {};
        ASSERT_TRUE(fetch_some(w));
        ASSERT_EQ(w.type, USB_VHCI_WORK_TYPE_PROCESS_URB);
        // 0 means the work is complete as fetched, 1 that hub_fetch_data has to be called; the
        // block below follows the same value.
        EXPECT_EQ(rc, c.fetch_result);
        usb_vhci_urb urb = w.work.urb;
        EXPECT_EQ(urb.type, c.type);
        EXPECT_EQ(urb.epadr, c.epadr);
        EXPECT_EQ(urb.devadr, addresses[n]) << "the address the client's device was given";
        EXPECT_EQ(urb.buffer_length, c.command.transfer_length);
        EXPECT_EQ(urb.flags, c.flags);
        EXPECT_EQ(urb.interval, c.command.interval);
        EXPECT_EQ(urb.status, USB_VHCI_STATUS_PENDING);
        EXPECT_EQ(urb.packet_count, c.command.packet_count);
        if (c.type == USB_VHCI_URB_TYPE_CONTROL) {
            EXPECT_EQ(urb.bmRequestType, c.command.setup[0]);
            EXPECT_EQ(urb.bRequest, c.command.setup[1]);
            // The setup bytes are little-endian: for wValue 0x0100, setup[2] is 0x00 and setup[3]
            // is 0x01, and 0x00 | 0x01 << 8 gives 0x0100.
            EXPECT_EQ(urb.wValue, c.command.setup[2] | c.command.setup[3] << 8);
            EXPECT_EQ(urb.wIndex, c.command.setup[4] | c.command.setup[5] << 8);
            EXPECT_EQ(urb.wLength, c.command.setup[6] | c.command.setup[7] << 8);
        }
        // The bridge fetches OUT data and descriptors into its own packet.
        std::string buffer(static_cast<size_t>(urb.buffer_length), '\0');
        std::vector<usb_vhci_iso_packet> packets(static_cast<size_t>(urb.packet_count));
        if (rc == 1) {
            urb.buffer = reinterpret_cast<uint8_t*>(buffer.data());
            urb.iso_packets = packets.empty() ? nullptr : packets.data();
            ASSERT_EQ(usbip::hub_fetch_data(fd, &urb), 0) << strerror(errno);
            // Bit 7 of the endpoint address marks IN. Isochronous IN (0x84) gets here for its
            // descriptors alone and has no OUT data to compare.
            if (!(c.epadr & 0x80)) {
                EXPECT_EQ(buffer, std::string(c.command.out_data.begin(), c.command.out_data.end()));
            }
            for (size_t i = 0; i < packets.size(); ++i) {
                EXPECT_EQ(packets[i].offset, c.command.iso[i].offset);
                EXPECT_EQ(packets[i].packet_length, static_cast<int32_t>(c.command.iso[i].length));
                EXPECT_EQ(packets[i].packet_actual, 0);
                EXPECT_EQ(packets[i].status, USB_VHCI_STATUS_PENDING);
            }
        }
        // The client's answer, as the bridge hands it over.
        urb.status = c.status;
        urb.buffer_actual = c.actual;
        urb.error_count = c.error_count;
        urb.buffer = c.in_data.empty() ? nullptr : reinterpret_cast<uint8_t*>(c.in_data.data());
        for (size_t i = 0; i < c.iso.size(); ++i) {
            // Only the outcome is filled in; offset and length are still those the fetch wrote, as
            // both isochronous rows expect rc to be 1.
            packets[i].packet_actual = c.iso[i].actual;
            packets[i].status = c.iso[i].status;
        }
        urb.iso_packets = packets.empty() ? nullptr : packets.data();
        ASSERT_EQ(usbip::hub_giveback(fd, &urb), 0) << strerror(errno);
        // An OUT reply reports its actual_length, such as 64, yet carries no data, so the reader
        // has to be told the direction to know whether bytes follow.
        auto reply = read_reply(kfd, (c.epadr & 0x80) != 0);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header.command, usbip::ret_submit);
        EXPECT_EQ(reply->header.seqnum, c.command.seqnum);
        EXPECT_EQ(reply->header.devid, 0u);
        EXPECT_EQ(reply->header.status, c.ret_status);
        EXPECT_EQ(reply->header.actual_length, c.ret_actual);
        EXPECT_EQ(reply->data, c.ret_data);
        EXPECT_EQ(reply->header.error_count, c.error_count);
        EXPECT_EQ(reply->header.packet_count, c.command.packet_count);
        if (c.type == USB_VHCI_URB_TYPE_ISO) {
            EXPECT_EQ(reply->header.start_frame, c.command.start_frame);
        }
        // Has to stop here on a mismatch, since the loop indexes both vectors with the same i.
        ASSERT_EQ(reply->iso.size(), c.ret_iso.size());
        for (size_t i = 0; i < c.ret_iso.size(); ++i) {
            EXPECT_EQ(reply->iso[i].offset, c.ret_iso[i].offset) << i;
            EXPECT_EQ(reply->iso[i].length, c.ret_iso[i].length) << i;
            EXPECT_EQ(reply->iso[i].actual_length, c.ret_iso[i].actual_length) << i;
            EXPECT_EQ(reply->iso[i].status, c.ret_iso[i].status) << i;
        }
        // A second reply left in the socket would be read as the next row's answer.
        EXPECT_TRUE(quiet(kfd, 50)) << "one reply per URB";
    }
    EXPECT_TRUE(log_lines().empty());
}

// What the library cannot send as the kernel expects it stays with the
// caller: the URB is still there for a give-back that fits.
TEST_F(UsbipHub, GivebackThatDoesNotFitTheUrbIsRefusedAndTheUrbStays)
{
    int kfd = enable(1);
    ASSERT_GE(kfd, 0);
    ASSERT_TRUE(send_bytes(kfd, usbip::encode_command(submit(20, devid_of(1), usbip::dir_in, 2, 8))));
    usb_vhci_work w {};
    ASSERT_TRUE(fetch_some(w));
    ASSERT_EQ(w.type, USB_VHCI_WORK_TYPE_PROCESS_URB);
    // Nine bytes for a URB of eight; quiet() below checks that the refusal sent the kernel
    // nothing.
    EXPECT_EQ(give_back(w.work.urb, USB_VHCI_STATUS_SUCCESS, 9, pattern(9, 1)), -1);
    EXPECT_EQ(errno, EINVAL) << "more IN data than the URB holds";
    EXPECT_TRUE(quiet(kfd));
    usb_vhci_urb unknown = w.work.urb;
    // XOR with a non-zero value always changes the handle, and the copy keeps the real one for the
    // give-back below.
    unknown.handle ^= 0x5555;
    EXPECT_EQ(give_back(unknown, USB_VHCI_STATUS_SUCCESS, 0), -1);
    EXPECT_EQ(errno, ENOENT) << "a handle the library never gave out";
    // This can succeed only if the refusal for size left the URB in place.
    ASSERT_EQ(give_back(w.work.urb, USB_VHCI_STATUS_SUCCESS, 8, pattern(8, 1)), 0);
    auto reply = read_reply(kfd, true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.seqnum, 20u);
    EXPECT_EQ(reply->data, pattern(8, 1));
    // The successful give-back used up the handle, so the library now answers as for an unknown
    // one.
    EXPECT_EQ(give_back(w.work.urb, USB_VHCI_STATUS_SUCCESS, 8, pattern(8, 1)), -1);
    EXPECT_EQ(errno, ENOENT) << "a second give-back";
}

// Calls hub_giveback directly, because the packet count and buffer_actual have to be set wrong
// independently. Both refusals and the final success use the same URB, which shows that a refusal
// does not consume it.
TEST_F(UsbipHub, IsochronousGivebackWithOtherPacketsOrDataOutsideThePacketsIsRefused)
{
    int kfd = enable(1);
    ASSERT_GE(kfd, 0);
    ASSERT_TRUE(send_bytes(kfd, usbip::encode_command(with_iso(with_interval(submit(30, devid_of(1), usbip::dir_in, 4, 200), 1),
                                                               {{0, 100}, {100, 100}}))));
    usb_vhci_work w {};
    ASSERT_TRUE(fetch_some(w));
    usb_vhci_urb urb = w.work.urb;
    std::string data = pattern(200, 9);
    std::vector<usb_vhci_iso_packet> packets(2);
    urb.buffer = reinterpret_cast<uint8_t*>(data.data());
    urb.iso_packets = packets.data();
    urb.packet_count = 1;
    urb.buffer_actual = 200;
    EXPECT_EQ(usbip::hub_giveback(fd, &urb), -1);
    EXPECT_EQ(errno, EINVAL) << "one result for two packets";
    urb.packet_count = 2;
    // The second packet lies at bytes 100 to 199, so a buffer_actual of 150 covers only 50 of the
    // 100 bytes it claims.
    packets[1].packet_actual = 100;
    urb.buffer_actual = 150; // the second packet's data is not all there
    EXPECT_EQ(usbip::hub_giveback(fd, &urb), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(quiet(kfd));
    urb.buffer_actual = 200;
    ASSERT_EQ(usbip::hub_giveback(fd, &urb), 0);
    auto reply = read_reply(kfd, true);
    ASSERT_TRUE(reply);
    // buffer_actual spans the URB's layout, gaps included, while actual_length counts received
    // bytes: the first packet is still zeroed and adds 0, the second adds 100.
    EXPECT_EQ(reply->header.actual_length, 100);
    EXPECT_EQ(reply->data, data.substr(100, 100));
}

} // namespace
} // namespace usbip_test
