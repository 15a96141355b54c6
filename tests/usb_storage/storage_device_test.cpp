// The stick's device functions driven directly, URB by URB: what the host
// sees when it queues URBs in an order or of sizes the bridge tests do not
// reach - URBs that wait as a device NAKs, cancels, announced lengths that
// disagree with the command, an unconfigured device, a bus reset.
#include "usb_storage.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

using namespace tovsim;

namespace {

// Drives the storage functions in process on a real backing file, with no controller or bridge
// between. Device builds URBs with fresh handles and hands them to storage_urb, which fills a
// vector with the answers now due: an empty one means the URB was held, a second entry that an
// earlier URB was released. A typical exchange is SET_CONFIGURATION, a command wrapper OUT, the
// data URBs and a 13-byte IN for the status; cbw packs the wrapper and csw_of unpacks the status.
// All calls on one Device share its Storage, whose sense and file some tests read directly.
std::string cbw(uint32_t tag, uint32_t length, bool in, const std::string& cb, uint8_t lun = 0)
{
    // Zeroed first, so a 6-byte command leaves the rest of the command field zero and the wrapper
    // still has its full 31 bytes. The fields go out in the machine's byte order, which matches
    // the wire on a little-endian host.
    StorageCbw w {};
    w.signature = STORAGE_CBW_SIGNATURE;
    w.tag = tag;
    w.data_length = length;
    w.flags = in ? 0x80 : 0;
    w.lun = lun;
    w.cb_length = static_cast<uint8_t>(cb.size());
    // There is no length check here: cb must fit the wrapper's command field. The blocks used in
    // this file have 6, 10 or 12 bytes.
    memcpy(w.cb, cb.data(), cb.size());
    return std::string(reinterpret_cast<const char*>(&w), sizeof(w));
}

// Built from a range, not a C string, so zero bytes count: TEST UNIT READY, six zeros, becomes a
// string of size 6 and not an empty one.
std::string cb(std::initializer_list<uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

struct Csw {
    uint32_t tag = 0, residue = 0;
    // -1 marks an answer that held no valid status wrapper, apart from 0 (passed), 1 (failed) and
    // 2 (phase error).
    int status = -1;
};

// Gives the defaults unless the URB succeeded, moved exactly one status wrapper and carries its
// signature. Tag and residue are 0 in that case too, so a test must look at status or a nonzero
// tag to know a wrapper came.
Csw csw_of(const StorageAnswer& a)
{
    Csw c;
    StorageCsw raw {};
    if (a.status != 0 || a.data.size() != sizeof(raw))
        return c;
    memcpy(&raw, a.data.data(), sizeof(raw));
    if (raw.signature != STORAGE_CSW_SIGNATURE)
        return c;
    return Csw {raw.tag, raw.residue, raw.status};
}

class Device {
public:
    // Fills the file with 'd', so data read is recognizable and a block overwritten with 'w' would
    // show. The checks are EXPECT because gtest's ASSERT macros return from the function, which a
    // constructor does not allow. The name depends on the process id only, so two Devices must not
    // live at once in one process.
    explicit Device(size_t blocks)
    {
        path_ = testing::TempDir() + "/storage-device-" + std::to_string(getpid()) + ".img";
        EXPECT_TRUE(tovtest::write_file(path_, std::string(blocks * STORAGE_BLOCK_SIZE, 'd')));
        std::string why;
        EXPECT_EQ(storage_open(s, path_.c_str(), false, why), 0) << why;
    }
    ~Device() { unlink(path_.c_str()); }

    Storage s;

    COMMON_URB bulk(uint8_t endpoint, int32_t length)
    {
        COMMON_URB u {};
        u.urb_type = USB_VHCI_URB_TYPE_BULK;
        // Each URB of a Device gets its own handle, by which a waiting one is recognized or
        // cancelled later.
        u.handle = next_handle_++;
        u.epadr = endpoint;
        u.buffer_length = length;
        return u;
    }
    COMMON_URB control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength)
    {
        COMMON_URB u {};
        u.urb_type = USB_VHCI_URB_TYPE_CONTROL;
        u.handle = next_handle_++;
        // Endpoint 0 with only the direction bit taken from the request type: 0xa1 gives 0x80,
        // 0x21 gives 0.
        u.epadr = bmRequestType & 0x80;
        u.buffer_length = wLength;
        u.bmRequestType = bmRequestType;
        u.bRequest = bRequest;
        u.wValue = wValue;
        u.wIndex = wIndex;
        u.wLength = wLength;
        return u;
    }

    std::vector<StorageAnswer> submit(const COMMON_URB& u, const std::string& data = {})
    {
        std::vector<StorageAnswer> answers;
        storage_urb(s, u, data, answers);
        return answers;
    }
    std::vector<StorageAnswer> out(const std::string& data)
    {
        return submit(bulk(STORAGE_BULK_OUT, static_cast<int32_t>(data.size())), data);
    }
    std::vector<StorageAnswer> in(int32_t length) { return submit(bulk(STORAGE_BULK_IN, length)); }
    // SET_CONFIGURATION with value 1. With at(), a missing answer throws and fails the test
    // instead of reading past the vector.
    bool configure() { return submit(control(0x00, 9, 1, 0, 0)).at(0).status == 0; }

private:
    std::string path_;
    uint64_t next_handle_ = 1;
};

TEST(StorageDevice, AnInUrbBeforeTheCommandWaitsAndCarriesTheStatus)
{
    Device d(8);
    ASSERT_TRUE(d.configure());
    COMMON_URB early = d.bulk(STORAGE_BULK_IN, 13);
    EXPECT_TRUE(d.submit(early).empty()) << "no data to send yet: the URB waits";

    // TEST UNIT READY has no data phase, so its status is ready as soon as the wrapper is taken,
    // and the same call completes the waiting URB.
    auto answers = d.out(cbw(9, 0, false, cb({0, 0, 0, 0, 0, 0})));
    ASSERT_EQ(answers.size(), 2u) << "the wrapper, then the waiting URB";
    EXPECT_EQ(answers[0].actual, 31);
    EXPECT_EQ(uint64_t {answers[1].urb.handle}, uint64_t {early.handle});
    Csw c = csw_of(answers[1]);
    EXPECT_EQ(c.tag, 9u);
    EXPECT_EQ(c.status, 0);
}

TEST(StorageDevice, AnOutUrbWaitsWhileTheDeviceHasDataToSend)
{
    Device d(8);
    ASSERT_TRUE(d.configure());
    // READ(10) of one block: its 512 bytes are now pending, which is what holds up the next
    // wrapper.
    ASSERT_EQ(d.out(cbw(1, 512, true, cb({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}))).size(), 1u);
    EXPECT_TRUE(d.out(cbw(2, 0, false, cb({0, 0, 0, 0, 0, 0}))).empty()) << "the next wrapper waits";
    auto data = d.in(512);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].data, std::string(512, 'd'));
    auto status = d.in(13);
    // Reading the status ends the first command. Only then is the device open to another wrapper,
    // so this one call gives back both URBs, in that order.
    ASSERT_EQ(status.size(), 2u) << "the status of READ, then the waiting wrapper taken";
    EXPECT_EQ(csw_of(status[0]).tag, 1u);
    EXPECT_EQ(status[1].actual, 31);
    EXPECT_EQ(csw_of(d.in(13).at(0)).tag, 2u);
}

TEST(StorageDevice, AWrapperWaitingBehindUnreadDataIsTakenAfterABulkOnlyReset)
{
    Device d(8);
    ASSERT_TRUE(d.configure());
    ASSERT_EQ(d.out(cbw(1, 512, true, cb({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}))).size(), 1u);
    ASSERT_TRUE(d.out(cbw(2, 0, false, cb({0, 0, 0, 0, 0, 0}))).empty());
    // The Bulk-Only Mass Storage Reset request. It discards the READ but not the queued OUT URB,
    // which therefore becomes the next command within the same call.
    auto reset = d.submit(d.control(0x21, 0xff, 0, 0, 0));
    ASSERT_EQ(reset.size(), 2u) << "the reset, then the waiting wrapper";
    EXPECT_EQ(reset[0].status, 0);
    EXPECT_EQ(reset[1].actual, 31);
    Csw c = csw_of(d.in(13).at(0));
    EXPECT_EQ(c.tag, 2u) << "READ was dropped by the reset";
    EXPECT_EQ(c.status, 0);
}

TEST(StorageDevice, ACancelledWaitingUrbIsDropped)
{
    Device d(8);
    ASSERT_TRUE(d.configure());
    COMMON_URB early = d.bulk(STORAGE_BULK_IN, 13);
    ASSERT_TRUE(d.submit(early).empty());
    EXPECT_TRUE(storage_cancel(d.s, early.handle));
    EXPECT_FALSE(storage_cancel(d.s, early.handle)) << "only once";
    // Had the cancelled URB still been queued, this would give two answers and the status below
    // would already be consumed.
    EXPECT_EQ(d.out(cbw(3, 0, false, cb({0, 0, 0, 0, 0, 0}))).size(), 1u) << "the cancelled URB gets no status";
    EXPECT_EQ(csw_of(d.in(13).at(0)).tag, 3u);
}

// The host announces a data phase of another length or direction than the
// command's: the device moves what both allow and reports it.
struct Mismatch {
    const char* what;
    std::string cb;
    // The length announced in the wrapper; the command block in cb carries its own, which may
    // differ.
    uint32_t length;
    bool in;
    std::vector<int32_t> urbs;          // the host's data URBs
    std::vector<int32_t> actual;        // what each moved (-1: stalled)
    int status;
    // The announced length less what the command really used, not less what the URBs moved: a
    // refused WRITE takes 512 bytes and still reports 512.
    uint32_t residue;
};

TEST(StorageDevice, AnnouncedLengthsThatDisagreeWithTheCommand)
{
    // Worked numbers: INQUIRY returns 36 of 512 bytes, residue 476. READ of two blocks announced
    // as 512 bytes moves 512, residue 0, but ends in status 2. WRITE of one block announced as
    // 1024 takes both URBs and uses one, residue 512.
    const std::vector<Mismatch> cases = {
        {"less data than announced ends short", cb({0x12, 0, 0, 0, 36, 0}), 512, true, {512}, {36}, 0, 476},
        {"less data ending at a URB boundary: the next URB stalls", cb({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}), 1024, true,
         {512, 512}, {512, -1}, 0, 512},
        {"a command without data, IN announced: stall", cb({0, 0, 0, 0, 0, 0}), 64, true, {64}, {-1}, 0, 64},
        {"a command without data, OUT announced: taken", cb({0, 0, 0, 0, 0, 0}), 64, false, {64}, {64}, 0, 64},
        {"more data than announced: phase error", cb({0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}), 512, true, {512}, {512}, 2,
         0},
        {"WRITE with less announced: phase error, nothing written", cb({0x2a, 0, 0, 0, 0, 0, 0, 0, 2, 0}), 512,
         false, {512}, {512}, 2, 512},
        {"WRITE with more announced: the rest dropped", cb({0x2a, 0, 0, 0, 0, 0, 0, 0, 1, 0}), 1024, false,
         {512, 512}, {512, 512}, 0, 512},
        {"WRITE announced as IN: stall, phase error", cb({0x2a, 0, 0, 0, 0, 0, 0, 0, 1, 0}), 512, true, {512}, {-1},
         2, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new device and file for each case, so no halt, phase error or written block carries
        // over to the next.
        Device d(8);
        ASSERT_TRUE(d.configure());
        ASSERT_EQ(d.out(cbw(5, c.length, c.in, c.cb)).at(0).status, 0);
        for (size_t i = 0; i < c.urbs.size(); ++i) {
            auto a = c.in ? d.in(c.urbs[i]) : d.out(std::string(static_cast<size_t>(c.urbs[i]), 'w'));
            ASSERT_EQ(a.size(), 1u);
            if (c.actual[i] < 0) {
                EXPECT_EQ(a[0].status, USB_VHCI_STATUS_STALL);
                // CLEAR_FEATURE(ENDPOINT_HALT) on the stalled endpoint. The status below travels
                // on bulk IN as well, so a halt left there would block it.
                ASSERT_EQ(d.submit(d.control(0x02, 1, 0, c.in ? STORAGE_BULK_IN : STORAGE_BULK_OUT, 0)).at(0).status, 0);
            } else {
                EXPECT_EQ(a[0].status, 0);
                EXPECT_EQ(a[0].actual, c.actual[i]);
            }
        }
        Csw csw = csw_of(d.in(13).at(0));
        EXPECT_EQ(csw.status, c.status);
        EXPECT_EQ(csw.residue, c.residue);
    }
}

TEST(StorageDevice, ARefusedWriteLeavesTheFileAsItWas)
{
    Device d(8);
    ASSERT_TRUE(d.configure());
    ASSERT_EQ(d.out(cbw(1, 512, false, cb({0x2a, 0, 0, 0, 0, 0, 0, 0, 2, 0}))).size(), 1u);
    d.out(std::string(512, 'w'));
    ASSERT_EQ(csw_of(d.in(13).at(0)).status, 2);
    char block[512];
    // Reads block 0, the WRITE's target, through the descriptor itself, so the check does not
    // depend on the device's own READ.
    ASSERT_EQ(pread(d.s.file.get(), block, sizeof(block), 0), 512);
    EXPECT_EQ(std::string(block, sizeof(block)), std::string(512, 'd'));
}

TEST(StorageDevice, OnlyLogicalUnitZeroExists)
{
    Device d(8);
    ASSERT_TRUE(d.configure());
    // GET MAX LUN answers with the highest unit number, not a count, so one zero byte means a
    // single unit.
    auto max_lun = d.submit(d.control(0xa1, 0xfe, 0, 0, 1));
    ASSERT_EQ(max_lun.size(), 1u);
    EXPECT_EQ(max_lun[0].data, std::string(1, '\0'));
    d.out(cbw(1, 0, false, cb({0, 0, 0, 0, 0, 0}), 1));
    EXPECT_EQ(csw_of(d.in(13).at(0)).status, 1);
    EXPECT_EQ(d.s.sense.asc, 0x25) << "logical unit not supported";
}

TEST(StorageDevice, SenseDescribesTheLastCommandOnly)
{
    Device d(8);
    ASSERT_TRUE(d.configure());
    d.out(cbw(1, 0, false, cb({0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
    EXPECT_EQ(csw_of(d.in(13).at(0)).status, 1);
    EXPECT_EQ(d.s.sense.asc, 0x20) << "invalid command operation code";
    d.out(cbw(2, 0, false, cb({0, 0, 0, 0, 0, 0})));
    EXPECT_EQ(csw_of(d.in(13).at(0)).status, 0);
    // REQUEST SENSE with an allocation length of 18. In fixed-format sense data, byte 2 holds the
    // sense key and byte 12 the additional sense code.
    d.out(cbw(3, 18, true, cb({0x03, 0, 0, 0, 18, 0})));
    std::string sense = d.in(18).at(0).data;
    ASSERT_EQ(sense.size(), 18u);
    EXPECT_EQ(sense[2], 0) << "the passed command cleared it";
    EXPECT_EQ(sense[12], 0);
}

TEST(StorageDevice, BulkEndpointsAnswerOnlyOnceConfiguredAndAfterABusResetNoMore)
{
    Device d(8);
    // Unconfigured, the endpoint stalls at once; the same URB on a configured device would wait.
    EXPECT_EQ(d.in(13).at(0).status, USB_VHCI_STATUS_STALL);
    ASSERT_TRUE(d.configure());
    d.out(cbw(1, 0, false, cb({0, 0, 0, 0, 0, 0})));
    EXPECT_EQ(csw_of(d.in(13).at(0)).status, 0);
    storage_bus_reset(d.s);
    EXPECT_EQ(d.out(cbw(2, 0, false, cb({0, 0, 0, 0, 0, 0}))).at(0).status, USB_VHCI_STATUS_STALL);
    // GET_CONFIGURATION returns 0, so the bus reset took the device back to unconfigured, and
    // endpoint 0 still answers.
    auto config = d.submit(d.control(0x80, 8, 0, 0, 1));
    EXPECT_EQ(config.at(0).data, std::string(1, '\0'));
}

TEST(StorageDevice, AStatusUrbTooSmallForTheWrapperIsBabble)
{
    Device d(8);
    ASSERT_TRUE(d.configure());
    d.out(cbw(1, 0, false, cb({0, 0, 0, 0, 0, 0})));
    // One byte short of the 13: the device reports babble instead of a truncated status, and keeps
    // the wrapper for the next URB.
    EXPECT_EQ(d.in(12).at(0).status, USB_VHCI_STATUS_BABBLE);
    EXPECT_EQ(csw_of(d.in(13).at(0)).tag, 1u) << "the status is still there";
}

TEST(StorageDevice, DescriptorsNameAHighSpeedBulkOnlyStick)
{
    Device d(8);
    auto device = d.submit(d.control(0x80, 6, 0x0100, 0, 18)).at(0).data;
    ASSERT_EQ(device.size(), 18u);
    EXPECT_EQ(device.substr(2, 2), std::string("\x00\x02", 2)) << "USB 2.0";
    auto config = d.submit(d.control(0x80, 6, 0x0200, 0, 255)).at(0).data;
    // 9 bytes of configuration, 9 of interface and 7 for each of two endpoints make 32, so the
    // endpoint descriptors start at 18 and 25. Asking for 255 returns just these.
    ASSERT_EQ(config.size(), 32u);
    EXPECT_EQ(config.substr(9 + 5, 3), "\x08\x06\x50") << "mass storage, SCSI, bulk-only";
    EXPECT_EQ(config.substr(18 + 2, 4), std::string("\x81\x02\x00\x02", 4)) << "bulk IN, 512 bytes";
    EXPECT_EQ(config.substr(25 + 2, 4), std::string("\x02\x02\x00\x02", 4)) << "bulk OUT, 512 bytes";
    auto serial = d.submit(d.control(0x80, 6, 0x0303, 0x0409, 255)).at(0).data;
    // Two header bytes, then two bytes for each UTF-16 character: 26 in all.
    EXPECT_EQ(serial.size(), 2u + 2 * 12) << "a serial number of 12 characters";
    EXPECT_EQ(d.submit(d.control(0x80, 6, 0x0600, 0, 10)).at(0).status, USB_VHCI_STATUS_STALL)
        << "high speed only: no device qualifier";
}

} // namespace
