// The port life the bridge and its client see on the USB/IP controller:
// connection, reset, enable and the address, disconnect, close; and the
// kernel's CMD_UNLINK before and after completion.
#include "hub_fixture.h"

#include <atomic>
#include <cerrno>
#include <thread>

namespace usbip_test {
namespace {

using namespace usb_vhci_proto;

// Follows one port from plug to unplug at each speed, checking every step from both sides: the
// work the client fetches and the bytes on the kernel's socket. Fetches are made one by one
// instead of through enable(), because the exact order, status bits and change bits are what is
// tested.
TEST_F(UsbipHub, ConnectAttachesAtTheClientsSpeedAndTheClientSeesConnectionResetEnableAndAddress)
{
    struct Rate {
        uint8_t rate;
        int kernel_speed;
        uint16_t speed_bit;
    };
    // Port 2 is used again for each rate, so a round must end with the port disconnected and no
    // work left, or the next round's first fetch would get a stale change.
    for (Rate r : {Rate {USB_VHCI_DATA_RATE_FULL, 2, 0}, Rate {USB_VHCI_DATA_RATE_LOW, 1, USB_VHCI_PORT_STAT_LOW_SPEED},
                   Rate {USB_VHCI_DATA_RATE_HIGH, 3, USB_VHCI_PORT_STAT_HIGH_SPEED}}) {
        SCOPED_TRACE(r.rate);
        const uint8_t n = 2;
        ASSERT_EQ(port(port_connect, n, r.rate), 0);
        auto attached = kernel.last();
        ASSERT_TRUE(attached);
        EXPECT_EQ(attached->speed, r.kernel_speed);
        // Hub bus 3 and port 2 give 3 << 16 | 2, that is 0x00030002.
        EXPECT_EQ(attached->devid, devid_of(n));
        // Full speed has no bit of its own, so its speed_bit is 0 and the status holds just power
        // and connection.
        const uint16_t connected = USB_VHCI_PORT_STAT_POWER | USB_VHCI_PORT_STAT_CONNECTION | r.speed_bit;
        usb_vhci_work w = fetch();
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(w.type, USB_VHCI_WORK_TYPE_PORT_STAT);
        EXPECT_EQ(w.work.port_stat.index, n);
        EXPECT_EQ(w.work.port_stat.status, connected);
        EXPECT_EQ(w.work.port_stat.change, USB_VHCI_PORT_STAT_C_CONNECTION);
        w = fetch();
        ASSERT_EQ(w.type, USB_VHCI_WORK_TYPE_PORT_STAT);
        EXPECT_EQ(w.work.port_stat.status, connected | USB_VHCI_PORT_STAT_RESET);
        // The reset has begun but not ended, so the status bit is set with no change bit; C_RESET
        // comes once the client reports it done.
        EXPECT_EQ(w.work.port_stat.change, 0);
        // The kernel asks before the client has finished the reset: it waits.
        int kfd = attached->fd->get();
        // GET_DESCRIPTOR for the device descriptor, 64 bytes at most: 0x80 makes it an IN request
        // and wValue 0x0100 asks for descriptor type 1, index 0.
        ASSERT_TRUE(send_bytes(kfd, usbip::encode_command(control(1, devid_of(n), 0x80, 6, 0x0100, 0, 64))));
        EXPECT_TRUE(no_work());
        ASSERT_EQ(port(port_reset_done, n, 1), 0);
        w = fetch();
        ASSERT_EQ(w.type, USB_VHCI_WORK_TYPE_PORT_STAT);
        EXPECT_EQ(w.work.port_stat.status, connected | USB_VHCI_PORT_STAT_ENABLE);
        EXPECT_EQ(w.work.port_stat.change, USB_VHCI_PORT_STAT_C_RESET);
        // The hub driver's SET_ADDRESS, to address 0.
        w = fetch();
        ASSERT_EQ(w.type, USB_VHCI_WORK_TYPE_PROCESS_URB);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(w.work.urb.type, USB_VHCI_URB_TYPE_CONTROL);
        EXPECT_EQ(w.work.urb.devadr, 0);
        EXPECT_EQ(w.work.urb.epadr, 0);
        EXPECT_EQ(w.work.urb.bmRequestType, 0);
        EXPECT_EQ(w.work.urb.bRequest, 5);
        EXPECT_EQ(w.work.urb.wLength, 0);
        EXPECT_EQ(w.work.urb.buffer_length, 0);
        uint8_t address = static_cast<uint8_t>(w.work.urb.wValue);
        // Address 0 belongs to devices without an address yet, and USB addresses have seven bits,
        // so 1 to 127 is the valid range.
        EXPECT_GE(address, 1);
        EXPECT_LE(address, 127);
        EXPECT_TRUE(no_work()) << "the kernel's request waits for the address";
        ASSERT_EQ(give_back(w.work.urb, USB_VHCI_STATUS_SUCCESS, 0), 0);
        // The library made this request itself, so its completion must not turn into a reply for a
        // seqnum the kernel never sent.
        EXPECT_TRUE(quiet(kfd, 50)) << "the kernel never hears of the address";
        w = fetch();
        ASSERT_EQ(w.type, USB_VHCI_WORK_TYPE_PROCESS_URB);
        // The request held since before the reset now comes out, already carrying the new address
        // in place of 0.
        EXPECT_EQ(w.work.urb.devadr, address);
        EXPECT_EQ(w.work.urb.wValue, 0x0100);
        ASSERT_EQ(give_back(w.work.urb, USB_VHCI_STATUS_SUCCESS, 8, "\x12\x01\x00\x02\x00\x00\x00\x40"), 0);
        auto reply = read_reply(kfd, true);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header.seqnum, 1u);
        EXPECT_EQ(reply->data.size(), 8u);
        // Unplugged: the kernel's side ends and the client sees the connection go.
        ASSERT_EQ(port(port_disconnect, n), 0);
        EXPECT_TRUE(sees_end(kfd));
        ASSERT_FALSE(kernel.detached().empty());
        // The detach must name the port number the attach callback gave out, not the hub's own
        // port number.
        EXPECT_EQ(kernel.detached().back(), attached->kernel_port);
        w = fetch();
        ASSERT_EQ(w.type, USB_VHCI_WORK_TYPE_PORT_STAT);
        EXPECT_EQ(w.work.port_stat.status, USB_VHCI_PORT_STAT_POWER);
        EXPECT_EQ(w.work.port_stat.change, USB_VHCI_PORT_STAT_C_CONNECTION);
        EXPECT_TRUE(no_work());
    }
    // A port's ordinary life, unplugging included, logs nothing.
    EXPECT_TRUE(log_lines().empty());
}

// Each refused command must return -1 with the right errno and leave no trace: no attachment and
// no work for the client. The bad ports and the bad rate are turned down before the link is
// called, which the attach count of 0 shows.
TEST_F(UsbipHub, PortCommandsRefuseWhatTheDriverRefuses)
{
    EXPECT_EQ(port(port_connect, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(port(port_connect, 3, 0), -1) << "a two-port hub";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(port(port_connect, 1, 3), -1) << "no data rate above high speed";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(port(port_reset_done, 0, 1), -1);
    EXPECT_EQ(kernel.attach_count(), 0u);
    // From here on the double refuses every attach with EBUSY, and that error must reach the
    // caller unchanged.
    kernel.refuse_attach(EBUSY);
    EXPECT_EQ(port(port_connect, 1, 0), -1);
    EXPECT_EQ(errno, EBUSY) << "the kernel's ports were taken meanwhile";
    EXPECT_TRUE(no_work()) << "nothing happened on the port";
    // Commands the kernel's controller has no use for change only the port's bits.
    EXPECT_EQ(port(port_resumed, 1), 0);
    EXPECT_EQ(port(port_overcurrent, 1, 1), 0);
    EXPECT_TRUE(no_work());
}

// Two ways a port can fail to come up. On port 1 the client ends the reset without enabling; on
// port 2 the reset succeeds but the device stalls SET_ADDRESS. In both the kernel's socket must
// close, so the kernel isn't left with a device that can't answer.
TEST_F(UsbipHub, ResetNotEnabledOrAddressRefusedLeavesTheKernelWithoutTheDevice)
{
    ASSERT_EQ(port(port_connect, 1, 0), 0);
    int kfd = kernel.last()->fd->get();
    usb_vhci_work w {};
    // These two fetches take the connection and the start of the reset, so the next work can only
    // come from the reset's end.
    ASSERT_TRUE(fetch_some(w));
    ASSERT_TRUE(fetch_some(w));
    ASSERT_EQ(port(port_reset_done, 1, 0), 0);
    ASSERT_TRUE(fetch_some(w));
    EXPECT_EQ(w.work.port_stat.change, USB_VHCI_PORT_STAT_C_RESET);
    EXPECT_FALSE(w.work.port_stat.status & USB_VHCI_PORT_STAT_ENABLE);
    EXPECT_TRUE(sees_end(kfd));
    EXPECT_TRUE(no_work()) << "no address for a port that is not enabled";

    ASSERT_EQ(port(port_connect, 2, 0), 0);
    kfd = kernel.last()->fd->get();
    ASSERT_TRUE(fetch_some(w));
    ASSERT_TRUE(fetch_some(w));
    ASSERT_EQ(port(port_reset_done, 2, 1), 0);
    // First the change to enabled, then the library's SET_ADDRESS, which the next line checks by
    // its request number 5.
    ASSERT_TRUE(fetch_some(w));
    ASSERT_TRUE(fetch_some(w));
    ASSERT_EQ(w.work.urb.bRequest, 5);
    ASSERT_EQ(give_back(w.work.urb, USB_VHCI_STATUS_STALL, 0), 0);
    EXPECT_TRUE(sees_end(kfd));
    ASSERT_TRUE(fetch_some(w));
    EXPECT_EQ(w.type, USB_VHCI_WORK_TYPE_PORT_STAT);
    EXPECT_EQ(w.work.port_stat.index, 2);
    // The port had been enabled, so losing that is a change of its own; on port 1 the port never
    // was, and C_RESET was the single change.
    EXPECT_EQ(w.work.port_stat.change, USB_VHCI_PORT_STAT_C_ENABLE);
    EXPECT_FALSE(w.work.port_stat.status & USB_VHCI_PORT_STAT_ENABLE);
    auto lines = log_lines();
    // One line for both ports: a client that chooses not to enable is no fault, a refused address
    // is worth a log line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "hub 7 port 2: the device refused SET_ADDRESS; the port is disabled");
}

// Submit and unlink are sent with no fetch between them, so the URB is still in the library's
// queue when the unlink arrives. Reading the reply before looking for work makes sure both
// commands were taken.
TEST_F(UsbipHub, UnlinkBeforeTheClientHasTheUrbIsAnsweredAtOnce)
{
    int kfd = enable(1);
    ASSERT_GE(kfd, 0);
    ASSERT_TRUE(send_bytes(kfd, usbip::encode_command(submit(40, devid_of(1), usbip::dir_in, 2, 64))));
    ASSERT_TRUE(send_bytes(kfd, usbip::encode_command(unlink(41, devid_of(1), 40))));
    auto reply = read_reply(kfd, false);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.command, usbip::ret_unlink);
    EXPECT_EQ(reply->header.seqnum, 41u);
    // In a RET_UNLINK, -ECONNRESET says that the URB was really unlinked; 0 would say it had
    // already completed.
    EXPECT_EQ(reply->header.status, -ECONNRESET);
    EXPECT_TRUE(no_work()) << "the client never sees the unlinked URB";
    EXPECT_TRUE(quiet(kfd)) << "and no RET_SUBMIT follows";
}

// Once the client holds a URB the library can't just drop it, so an unlink becomes a cancel and
// its answer waits for the client. Both outcomes are played: URB 50 is given back as canceled, URB
// 52 completes with data in spite of the cancel.
TEST_F(UsbipHub, UnlinkOfAUrbTheClientHasBecomesACancel)
{
    int kfd = enable(1);
    ASSERT_GE(kfd, 0);
    ASSERT_TRUE(send_bytes(kfd, usbip::encode_command(submit(50, devid_of(1), usbip::dir_in, 1, 8))));
    ASSERT_TRUE(send_bytes(kfd, usbip::encode_command(submit(52, devid_of(1), usbip::dir_in, 2, 8))));
    usb_vhci_work first {}, second {}, cancel {};
    ASSERT_TRUE(fetch_some(first));
    // Both URBs must be in the client's hands before either unlink is sent; a queued one would be
    // answered at once, with no cancel.
    ASSERT_TRUE(fetch_some(second));
    ASSERT_TRUE(send_bytes(kfd, usbip::encode_command(unlink(51, devid_of(1), 50))));
    ASSERT_TRUE(fetch_some(cancel));
    ASSERT_EQ(cancel.type, USB_VHCI_WORK_TYPE_CANCEL_URB);
    // The handle is the client's link from a cancel to the URB it fetched earlier.
    EXPECT_EQ(cancel.work.handle, first.work.urb.handle);
    EXPECT_TRUE(quiet(kfd)) << "the kernel waits for the client's answer";
    // The client answers the cancel: the kernel gets the unlink's answer only.
    ASSERT_EQ(give_back(first.work.urb, USB_VHCI_STATUS_CANCELED, 0), 0);
    auto reply = read_reply(kfd, false);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.command, usbip::ret_unlink);
    EXPECT_EQ(reply->header.seqnum, 51u);
    EXPECT_EQ(reply->header.status, -ECONNRESET);
    EXPECT_TRUE(quiet(kfd));
    // The other URB completed before its cancel reached the client: the kernel
    // gets its data, then the unlink's answer that it was done already.
    ASSERT_TRUE(send_bytes(kfd, usbip::encode_command(unlink(53, devid_of(1), 52))));
    ASSERT_TRUE(fetch_some(cancel));
    ASSERT_EQ(cancel.type, USB_VHCI_WORK_TYPE_CANCEL_URB);
    // A success after the cancel was fetched still counts: 4 of the 8 bytes asked for are passed
    // on.
    ASSERT_EQ(give_back(second.work.urb, USB_VHCI_STATUS_SUCCESS, 4, "abcd"), 0);
    reply = read_reply(kfd, true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.command, usbip::ret_submit);
    EXPECT_EQ(reply->header.seqnum, 52u);
    EXPECT_EQ(reply->data, "abcd");
    reply = read_reply(kfd, false);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.command, usbip::ret_unlink);
    EXPECT_EQ(reply->header.seqnum, 53u);
    // Status 0 here, not -ECONNRESET, because the RET_SUBMIT for 52 has gone out before.
    EXPECT_EQ(reply->header.status, 0);
    // The first give-back used up the handle, so a second one finds no URB and sends the kernel
    // nothing.
    EXPECT_EQ(give_back(second.work.urb, USB_VHCI_STATUS_CANCELED, 0), -1) << "the cancel's answer comes too late";
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(quiet(kfd));
}

// An unlink can cross a completion on the wire, so the library must answer one whose target it no
// longer knows. A finished URB and one that never existed get the same answer.
TEST_F(UsbipHub, UnlinkAfterCompletionOrOfASeqnumNobodySubmittedIsAnsweredWithZero)
{
    int kfd = enable(1);
    ASSERT_GE(kfd, 0);
    ASSERT_TRUE(send_bytes(kfd, usbip::encode_command(submit(60, devid_of(1), usbip::dir_out, 2, 4))));
    usb_vhci_work w {};
    ASSERT_TRUE(fetch_some(w));
    ASSERT_EQ(give_back(w.work.urb, USB_VHCI_STATUS_SUCCESS, 4), 0);
    // An OUT reply is a bare header, so no data is read although 4 bytes were transferred.
    auto reply = read_reply(kfd, false);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.command, usbip::ret_submit);
    // 60 has completed and 999 was never submitted; the unlinks themselves use seqnums 1060 and
    // 1999, clear of both.
    for (uint32_t target : {60u, 999u}) {
        ASSERT_TRUE(send_bytes(kfd, usbip::encode_command(unlink(target + 1000, devid_of(1), target))));
        reply = read_reply(kfd, false);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header.command, usbip::ret_unlink);
        EXPECT_EQ(reply->header.seqnum, target + 1000);
        EXPECT_EQ(reply->header.status, 0);
    }
    EXPECT_TRUE(no_work()) << "nothing for the client";
    EXPECT_TRUE(log_lines().empty()) << "the protocol's own race, not an error";
}

// At disconnect, URB 70 is with the client and URB 71 still queued. The client must get a cancel
// for the first and never see the second, and the port must then work for a new device.
TEST_F(UsbipHub, DisconnectWithUrbsOutstandingCancelsThoseTheClientHas)
{
    int kfd = enable(1);
    ASSERT_GE(kfd, 0);
    ASSERT_TRUE(send_bytes(kfd, usbip::encode_command(submit(70, devid_of(1), usbip::dir_in, 1, 8))));
    usb_vhci_work held {};
    ASSERT_TRUE(fetch_some(held));
    ASSERT_TRUE(send_bytes(kfd, usbip::encode_command(submit(71, devid_of(1), usbip::dir_in, 2, 8))));
    // The second is queued, not fetched, when the client unplugs. Commands are
    // taken in order: once an unlink after it is answered, it is queued.
    ASSERT_TRUE(send_bytes(kfd, usbip::encode_command(unlink(72, devid_of(1), 12345))));
    ASSERT_TRUE(read_reply(kfd, false));
    ASSERT_EQ(port(port_disconnect, 1), 0);
    EXPECT_TRUE(sees_end(kfd));
    usb_vhci_work w {};
    // The cancel comes ahead of the port change, so the client hears of its URB before it learns
    // the connection is gone.
    ASSERT_TRUE(fetch_some(w));
    ASSERT_EQ(w.type, USB_VHCI_WORK_TYPE_CANCEL_URB);
    EXPECT_EQ(w.work.handle, held.work.urb.handle);
    ASSERT_TRUE(fetch_some(w));
    EXPECT_EQ(w.type, USB_VHCI_WORK_TYPE_PORT_STAT);
    EXPECT_EQ(w.work.port_stat.change, USB_VHCI_PORT_STAT_C_CONNECTION);
    EXPECT_TRUE(no_work()) << "the URB the client never had is gone";
    // The handle outlives the connection until the client has answered its cancel, then it is
    // spent, as the second try shows.
    EXPECT_EQ(give_back(held.work.urb, USB_VHCI_STATUS_CANCELED, 0), 0) << "the cancel's answer";
    EXPECT_EQ(give_back(held.work.urb, USB_VHCI_STATUS_CANCELED, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    // The port takes a new device.
    kfd = enable(1);
    ASSERT_GE(kfd, 0);
    // The same seqnum 70 again, on purpose: a handle made from the seqnum alone would match the
    // old device's URB, and a late give-back could complete the wrong one.
    ASSERT_TRUE(send_bytes(kfd, usbip::encode_command(submit(70, devid_of(1), usbip::dir_in, 1, 8))));
    ASSERT_TRUE(fetch_some(w));
    EXPECT_NE(w.work.urb.handle, held.work.urb.handle) << "a new device's seqnums name new URBs";
}

// Closing must end both kernel connections and detach each port once. Afterwards the number in fd
// is no longer a hub, so fetch, port command and a second close all fail alike, and TearDown skips
// its own close.
TEST_F(UsbipHub, CloseDetachesEveryPortAndLaterCallsFailWithEbadf)
{
    int first = enable(1);
    int second = enable(2);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_EQ(usbip::hub_close(fd), 0);
    EXPECT_TRUE(sees_end(first));
    EXPECT_TRUE(sees_end(second));
    EXPECT_EQ(kernel.detached().size(), 2u);
    EXPECT_FALSE(usbip::owns(fd));
    usb_vhci_work w {};
    EXPECT_EQ(usbip::hub_fetch_work(fd, &w), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(port(port_connect, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(usbip::hub_close(fd), -1);
    EXPECT_EQ(errno, EBADF);
}

// A client thread usually sits in a fetch when another thread closes the hub. The fetch must come
// back with EBADF, or the join below would hang.
TEST_F(UsbipHub, CloseEndsAFetchWaitingInAnotherThread)
{
    std::atomic<int> result {0}, result_errno {0};
    std::thread fetcher([&] {
        usb_vhci_work w {};
        int r;
        // A timeout just means no work yet, so the loop goes on until some other result ends it.
        do
            r = usbip::hub_fetch_work(fd, &w);
        while (r == -1 && errno == ETIMEDOUT);
        // errno belongs to the thread, so it has to be copied out here before the thread ends.
        result_errno = errno;
        result = r;
    });
    // Gives the fetcher time to be waiting inside the library. If it is slower than that, it meets
    // a closed hub and gets EBADF as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(usbip::hub_close(fd), 0);
    fetcher.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(result_errno, EBADF);
}

// Two hubs are open at once, each with its own kernel double. A connect on port 1 of the second
// must reach that hub's link and queue alone, though the first hub has a port 1 too.
TEST_F(UsbipHub, TwoHubsKeepTheirPortsApart)
{
    KernelDouble other_kernel;
    int other = usbip::hub_open(1, usbip::HubIdentity {8, 4, "vhci_hcd.8"}, other_kernel.link());
    ASSERT_GE(other, 0);
    ASSERT_EQ(usbip::hub_port(other, port_connect, 1, USB_VHCI_DATA_RATE_HIGH), 0);
    EXPECT_EQ(kernel.attach_count(), 0u);
    ASSERT_EQ(other_kernel.attach_count(), 1u);
    // Bus 4 comes from the second hub's identity, giving 0x00040001, while the fixture's hub would
    // give 0x00030001.
    EXPECT_EQ(other_kernel.last()->devid, 4u << 16 | 1);
    usb_vhci_work w {};
    EXPECT_TRUE(no_work()) << "the other hub's work stays there";
    // Called directly because the fixture's fetch() is bound to fd, the first hub.
    EXPECT_EQ(usbip::hub_fetch_work(other, &w), 0);
    EXPECT_EQ(w.work.port_stat.index, 1);
    EXPECT_EQ(usbip::hub_close(other), 0);
    EXPECT_TRUE(sees_end(other_kernel.last()->fd->get()));
}

} // namespace
} // namespace usbip_test
