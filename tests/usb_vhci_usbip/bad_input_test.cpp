// What the kernel's side sends that is not USB/IP as vhci-hcd speaks it: a
// clear line for the administrator, the port disabled and detached, the
// client told, and nothing else harmed.
#include "hub_fixture.h"

#include "common/io.h"
#include "harness.h"

#include <cerrno>

namespace usbip_test {
namespace {

using namespace usb_vhci_proto;

// Writes raw USB/IP bytes into the kernel's end of a port's connection and checks what comes out
// on the other sides: the log, the detach record, the work the client fetches and the other port.
// The malformed inputs are a table of byte builders with expected log lines, run in turn through
// port 1 while port 2 stays up. Each round enables port 1, breaks it and disconnects it, so the
// next can start from an empty port. Two further tests cover a connection that simply ends and a
// valid command arriving in pieces.
struct BadCase {
    std::string name;
    // A function, since the device id is known only once the port is enabled for the round.
    std::function<std::vector<uint8_t>(uint32_t devid)> bytes;
    std::string logged; // the library's line for it
};

std::vector<uint8_t> encoded(usbip::Command c) { return usbip::encode_command(c); }

// The seqnums 90 to 98 tell the log lines apart. The last case reuses 80 on purpose, the one the
// test keeps pending. The ids in the lines follow from bus 3, port 1: 3 * 65536 + 1 = 196609, and
// one more for the foreign device.
std::vector<BadCase> bad_cases()
{
    return {
        {"unknown command",
         [](uint32_t d) {
             auto c = submit(90, d, usbip::dir_in, 1, 8);
             c.command = 9;
             return encoded(c);
         },
         "hub 7 port 1: bad USB/IP input from the kernel: unknown command 0x00000009 (seqnum 90); the port is disabled"},
        {"a reply from the kernel's side",
         [](uint32_t d) {
             auto c = submit(91, d, usbip::dir_in, 1, 8);
             c.command = usbip::ret_submit;
             return encoded(c);
         },
         "hub 7 port 1: bad USB/IP input from the kernel: unknown command 0x00000003 (seqnum 91); the port is disabled"},
        {"a transfer larger than any URB",
         [](uint32_t d) {
             auto c = submit(92, d, usbip::dir_in, 2, 0);
             // One byte above the limit: 67108864 + 1 = 67108865, the smallest length that must be
             // refused.
             c.transfer_length = usbip::max_transfer + 1;
             return encoded(c);
         },
         "hub 7 port 1: bad USB/IP input from the kernel: CMD_SUBMIT seqnum 92: transfer length 67108865 outside 0 to "
         "67108864; the port is disabled"},
        {"a negative transfer length",
         [](uint32_t d) {
             auto c = submit(93, d, usbip::dir_in, 2, 0);
             c.transfer_length = -5;
             return encoded(c);
         },
         "hub 7 port 1: bad USB/IP input from the kernel: CMD_SUBMIT seqnum 93: transfer length -5 outside 0 to "
         "67108864; the port is disabled"},
        {"an isochronous packet longer than the URB",
         [](uint32_t d) {
             auto c = submit(94, d, usbip::dir_in, 4, 100);
             c.interval = 1;
             c.packet_count = 2;
             // Offset and length: packet 0 ends at 50 and fits, packet 1 would end at 50 + 100 =
             // 150, past the URB's 100 bytes.
             c.iso = {{0, 50}, {50, 100}};
             return encoded(c);
         },
         "hub 7 port 1: bad USB/IP input from the kernel: CMD_SUBMIT seqnum 94: isochronous packet 1 reaches past the "
         "URB's 100 bytes; the port is disabled"},
        {"more isochronous packets than the kernel sends",
         [](uint32_t d) {
             auto c = submit(95, d, usbip::dir_in, 4, 100);
             // No packet descriptors are filled in; the count alone has to bring the refusal.
             c.packet_count = 2000;
             return encoded(c);
         },
         "hub 7 port 1: bad USB/IP input from the kernel: CMD_SUBMIT seqnum 95: 2000 isochronous packets, at most "
         "1024; the port is disabled"},
        {"a direction that is neither",
         [](uint32_t d) { return encoded(submit(96, d, 7, 1, 0)); },
         "hub 7 port 1: bad USB/IP input from the kernel: CMD_SUBMIT seqnum 96: direction 7 is neither IN nor OUT; the "
         "port is disabled"},
        {"an endpoint above 15",
         [](uint32_t d) { return encoded(submit(97, d, usbip::dir_in, 16, 0)); },
         "hub 7 port 1: bad USB/IP input from the kernel: CMD_SUBMIT seqnum 97: endpoint 16 above 15; the port is "
         "disabled"},
        {"another device's id",
         [](uint32_t d) { return encoded(submit(98, d + 1, usbip::dir_in, 1, 8)); },
         "hub 7 port 1: CMD_SUBMIT seqnum 98 names device 196610, the port's is 196609; the port is disabled"},
        {"a seqnum already pending",
         [](uint32_t d) { return encoded(submit(80, d, usbip::dir_in, 1, 8)); },
         "hub 7 port 1: CMD_SUBMIT seqnum 80 is already pending; the port is disabled"},
    };
}

TEST_F(UsbipHub, BadInputFromTheKernelDisablesOnlyItsPortWithAClearLine)
{
    // Enabled once, outside the loop, so the same connection has to survive all the broken rounds
    // of port 1.
    int other = enable(2);
    ASSERT_GE(other, 0);
    uint32_t other_seqnum = 500;
    // The log is never emptied between rounds, so this is both the count of lines so far and the
    // index of the next.
    size_t lines = 0;
    for (const auto& c : bad_cases()) {
        SCOPED_TRACE(c.name);
        int kfd = enable(1);
        ASSERT_GE(kfd, 0);
        // A URB the client holds when the stream breaks.
        ASSERT_TRUE(send_bytes(kfd, usbip::encode_command(submit(80, devid_of(1), usbip::dir_in, 1, 8))));
        usb_vhci_work held {};
        // The client must have fetched this URB before the stream breaks; that is why a cancel is
        // expected for it further down.
        ASSERT_TRUE(fetch_some(held));
        ASSERT_EQ(held.type, USB_VHCI_WORK_TYPE_PROCESS_URB);
        size_t detached = kernel.detached().size();
        ASSERT_TRUE(send_bytes(kfd, c.bytes(devid_of(1))));
        EXPECT_TRUE(sees_end(kfd)) << "the kernel's side of the port ends";
        // Waits, as the line may be logged a little after the socket's end is seen. Asking for
        // exactly one more line also catches a second message for the same fault.
        ASSERT_TRUE(tovtest::eventually([&] { return log_lines().size() == lines + 1; }));
        EXPECT_EQ(log_lines()[lines], c.logged);
        ++lines;
        EXPECT_EQ(kernel.detached().size(), detached + 1);
        usb_vhci_work w {};
        ASSERT_TRUE(fetch_some(w));
        // The order matters to the client: first the cancel of the URB it holds, then the port
        // change.
        ASSERT_EQ(w.type, USB_VHCI_WORK_TYPE_CANCEL_URB);
        EXPECT_EQ(w.work.handle, held.work.urb.handle);
        ASSERT_TRUE(fetch_some(w));
        ASSERT_EQ(w.type, USB_VHCI_WORK_TYPE_PORT_STAT);
        EXPECT_EQ(w.work.port_stat.index, 1);
        EXPECT_EQ(w.work.port_stat.change, USB_VHCI_PORT_STAT_C_ENABLE);
        // Only the enable bit goes. The connection bit stays set until the client itself
        // disconnects the port below.
        EXPECT_FALSE(w.work.port_stat.status & USB_VHCI_PORT_STAT_ENABLE);
        EXPECT_TRUE(w.work.port_stat.status & USB_VHCI_PORT_STAT_CONNECTION) << "the client's device is still there";
        // A cancelled URB is still given back by the client, and the call succeeds although the
        // port's connection is gone.
        EXPECT_EQ(give_back(held.work.urb, USB_VHCI_STATUS_CANCELED, 0), 0);
        // The other port goes on.
        ASSERT_TRUE(send_bytes(other, usbip::encode_command(submit(++other_seqnum, devid_of(2), usbip::dir_in, 1, 8))));
        // The next work must be port 2's URB, which also shows that port 1 left nothing else
        // queued.
        ASSERT_TRUE(fetch_some(w));
        ASSERT_EQ(w.type, USB_VHCI_WORK_TYPE_PROCESS_URB);
        ASSERT_EQ(give_back(w.work.urb, USB_VHCI_STATUS_SUCCESS, 1, "k"), 0);
        auto reply = read_reply(other, true);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header.seqnum, other_seqnum);
        // The client unplugs the device of the broken port.
        ASSERT_EQ(port(port_disconnect, 1), 0);
        ASSERT_TRUE(fetch_some(w));
        EXPECT_EQ(w.work.port_stat.change, USB_VHCI_PORT_STAT_C_CONNECTION);
        // Work left over here would be fetched by the next round in place of its own URB.
        EXPECT_TRUE(no_work());
    }
}

TEST_F(UsbipHub, KernelEndingTheConnectionDisablesThePort)
{
    int kfd = enable(1);
    ASSERT_GE(kfd, 0);
    kernel.last()->fd->reset(); // as the kernel does when an administrator detaches the port
    usb_vhci_work w {};
    ASSERT_TRUE(fetch_some(w));
    ASSERT_EQ(w.type, USB_VHCI_WORK_TYPE_PORT_STAT);
    EXPECT_EQ(w.work.port_stat.change, USB_VHCI_PORT_STAT_C_ENABLE);
    ASSERT_TRUE(tovtest::eventually([&] { return !log_lines().empty(); }));
    EXPECT_EQ(log_lines()[0], "hub 7 port 1: the kernel ended the USB/IP connection; the port is disabled");
    // Unlike bad input, where the library detaches the port itself, an ended connection must not
    // lead to a detach, neither now nor at the disconnect below.
    EXPECT_TRUE(kernel.detached().empty()) << "the kernel's port may be another's by now";
    ASSERT_EQ(port(usb_vhci_proto::port_disconnect, 1), 0);
    EXPECT_TRUE(kernel.detached().empty());
}

// A command that comes a byte at a time is read whole all the same.
TEST_F(UsbipHub, CommandsSplitAnywhereAreReadWhole)
{
    int kfd = enable(1);
    ASSERT_GE(kfd, 0);
    auto c = submit(100, devid_of(1), usbip::dir_out, 2, 5);
    c.out_data = {1, 2, 3, 4, 5};
    auto bytes = usbip::encode_command(c);
    for (uint8_t b : bytes) {
        ASSERT_TRUE(tovhost::write_full(kfd, &b, 1));
        // The pause gives the reader time to take single bytes; without it, many could pile up in
        // the socket and be read in one piece. Header and payload are both split this way.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    usb_vhci_work w {};
    ASSERT_TRUE(fetch_some(w));
    ASSERT_EQ(w.type, USB_VHCI_WORK_TYPE_PROCESS_URB);
    ASSERT_EQ(rc, 1);
    uint8_t data[5] = {};
    // The fetched work describes the URB, while its OUT bytes are copied separately into a buffer
    // the caller provides, here sized for the five bytes sent.
    w.work.urb.buffer = data;
    ASSERT_EQ(usbip::hub_fetch_data(fd, &w.work.urb), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 5), std::string("\x01\x02\x03\x04\x05", 5));
}

} // namespace
} // namespace usbip_test
