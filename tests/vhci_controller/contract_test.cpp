// libusb_vhci against the emulated controller, through tov-vhci-probe: OUT
// data and descriptors of every size through the work connection, the
// sequence of fetch results around bursts and idle spells, and the verdicts
// of give-backs and data fetches, with the controller recording give-backs
// and without.
#include "harness.h"
#include "vhci_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string hex_handle(uint64_t handle)
{
    char text[32];
    snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(handle));
    return text;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The probe's hash of what usb_vhci_fetch_data wrote: FNV-1a over the
// descriptors' bytes, then the data's.
uint64_t fnv1a(uint64_t hash, const void* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        hash = (hash ^ static_cast<const uint8_t*>(bytes)[i]) * 0x100000001b3ull;
    return hash;
}

tovsim::VhciUrb in_urb(uint64_t handle, uint8_t type, uint8_t epadr, int32_t length)
{
    tovsim::VhciUrb urb;
    urb.handle = handle;
    urb.type = type;
    urb.epadr = epadr;
    urb.devadr = 1;
    urb.buffer_length = length;
    return urb;
}

// An OUT URB whose every byte tells its place and its URB apart.
tovsim::VhciUrb out_urb(uint64_t handle, uint8_t type, int32_t length, size_t packets)
{
    tovsim::VhciUrb urb = in_urb(handle, type, 0x02, length);
    urb.out_data.resize(static_cast<size_t>(length));
    for (size_t i = 0; i < urb.out_data.size(); ++i)
        urb.out_data[i] = static_cast<char>((i * 131 + (i >> 16) + handle / 0x100) & 0xff);
    int32_t share = packets ? length / static_cast<int32_t>(packets) : 0;
    for (size_t i = 0; i < packets; ++i)
        urb.iso.push_back({static_cast<uint32_t>(i) * static_cast<uint32_t>(share), share});
    return urb;
}

// The probe's line for an OUT URB read with usb_vhci_fetch_data.
std::string data_line(const tovsim::VhciUrb& urb)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const auto& packet : urb.iso) {
        usb_vhci_iso_packet record {packet.offset, packet.length, 0, USB_VHCI_STATUS_PENDING};
        hash = fnv1a(hash, &record, sizeof(record));
    }
    hash = fnv1a(hash, urb.out_data.data(), urb.out_data.size());
    char text[96];
    snprintf(text, sizeof(text), "urb %s data %zu %zu %016llx\n", hex_handle(urb.handle).c_str(), urb.out_data.size(),
             urb.iso.size(), static_cast<unsigned long long>(hash));
    return text;
}

class LibraryContract : public ::testing::Test {
protected:
    LibraryContract() : controller(sandbox.root + "/usb-vhci") { sandbox.usb_vhci = controller.path(); }

    void start(const std::vector<std::string>& steps)
    {
        tovtest::RunOptions options;
        options.args = steps;
        options.sandbox = &sandbox;
        probe = std::make_unique<tovtest::Process>(tovtest::bin("tov-vhci-probe"), options);
        ASSERT_TRUE(probe->started());
    }
    // Waits until the probe has said "waiting" n times.
    bool waiting(size_t n)
    {
        return tovtest::eventually([&] { return count_of(probe->out(), "waiting\n") >= n; }, 10000);
    }
    std::string finish()
    {
        auto result = probe->wait(60000);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return result.out;
    }

    tovtest::Sandbox sandbox;
    tovsim::VhciController controller;
    std::unique_ptr<tovtest::Process> probe;
};

// OUT data of every size from 16 bytes to 3 MiB, and isochronous
// descriptors, reach the caller's record whole and in the order the work was
// queued; work whose data the caller does not fetch does not get in the way.
TEST_F(LibraryContract, OutDataOfEverySizeComesWholeAndInOrder)
{
    ASSERT_TRUE(controller.ok());
    const struct {
        int32_t length;
        size_t packets;
        uint8_t type;
    } sizes[] = {
        {16, 0, USB_VHCI_URB_TYPE_BULK},        {17, 0, USB_VHCI_URB_TYPE_CONTROL},
        {1000, 0, USB_VHCI_URB_TYPE_INT},       {4096, 0, USB_VHCI_URB_TYPE_BULK},
        {65535, 0, USB_VHCI_URB_TYPE_BULK},     {65536, 0, USB_VHCI_URB_TYPE_BULK},
        {65537, 0, USB_VHCI_URB_TYPE_BULK},     {300 << 10, 0, USB_VHCI_URB_TYPE_BULK},
        {(1 << 20) + 1, 0, USB_VHCI_URB_TYPE_BULK}, {2 << 20, 0, USB_VHCI_URB_TYPE_BULK},
        {3 << 20, 0, USB_VHCI_URB_TYPE_BULK},   {3 * 192, 3, USB_VHCI_URB_TYPE_ISO},
        {0, 8, USB_VHCI_URB_TYPE_ISO},          {3 << 20, 32, USB_VHCI_URB_TYPE_ISO},
    };
    size_t n = std::size(sizes);
    start({"open:1", "wait", "fetch-data:" + std::to_string(n), "fetch-urbs:1", "fetch-data:1"});
    ASSERT_TRUE(waiting(1)) << probe->out();
    std::string expected = "open ok\nwaiting\n";
    uint64_t handle = 0x1000;
    for (const auto& s : sizes) {
        tovsim::VhciUrb urb = out_urb(handle += 0x100, s.type, s.length, s.packets);
        ASSERT_EQ(controller.queue_urb(0, urb), urb.handle);
        expected += data_line(urb);
    }
    // One the caller fetches without its data, then a last one with.
    tovsim::VhciUrb skipped = out_urb(handle += 0x100, USB_VHCI_URB_TYPE_BULK, 3 << 20, 0);
    tovsim::VhciUrb last = out_urb(handle += 0x100, USB_VHCI_URB_TYPE_BULK, 16, 0);
    ASSERT_NE(controller.queue_urb(0, skipped), 0u);
    ASSERT_NE(controller.queue_urb(0, last), 0u);
    expected += "urb " + hex_handle(skipped.handle) + "\n" + data_line(last);
    probe->signal(SIGUSR1);
    EXPECT_EQ(finish(), expected);
}

// A data fetch is answered by the controller: the data of a fetched URB into
// a record with room for it; ENOENT for a handle it never handed out or one
// not fetched yet; EINVAL when the record has too little room.
TEST_F(LibraryContract, DataFetchVerdicts)
{
    ASSERT_TRUE(controller.ok());
    start({"open:1", "wait", "fetch-urbs:1", "data:1100:63", "data:1100:64", "data:1100:4096", "data:9999:64",
           "data:1200:64"});
    ASSERT_TRUE(waiting(1)) << probe->out();
    ASSERT_NE(controller.queue_urb(0, out_urb(0x1100, USB_VHCI_URB_TYPE_BULK, 64, 0)), 0u);
    ASSERT_NE(controller.queue_urb(0, out_urb(0x1200, USB_VHCI_URB_TYPE_BULK, 64, 0)), 0u);
    probe->signal(SIGUSR1);
    std::string expected = "open ok\nwaiting\nurb 0x1100\n";
    expected += "data 0x1100 -1 " + std::to_string(EINVAL) + "\n";
    expected += "data 0x1100 0\ndata 0x1100 0\n";
    expected += "data 0x9999 -1 " + std::to_string(ENOENT) + "\n";
    expected += "data 0x1200 -1 " + std::to_string(ENOENT) + "\n"; // queued, not fetched
    EXPECT_EQ(finish(), expected);
}

// After a burst, fetches with nothing queued report "no work" each after its
// own wait, and the next fetch brings work queued meanwhile at once: no
// answer of an earlier fetch is taken for a later one.
TEST_F(LibraryContract, AfterABurstEachFetchReportsWhatWaitsWhenItIsMade)
{
    ASSERT_TRUE(controller.ok());
    start({"open:1", "fetch", "wait", "fetch-urbs:10", "fetch", "fetch", "wait", "fetch", "fetch"});
    ASSERT_TRUE(waiting(1)) << probe->out();
    std::string none = "none " + std::to_string(ETIMEDOUT) + "\n";
    std::string expected = "open ok\n" + none + "waiting\n";
    for (int i = 0; i < 10; ++i) {
        uint64_t handle = controller.queue_urb(0, in_urb(0, USB_VHCI_URB_TYPE_INT, 0x81, 8));
        ASSERT_NE(handle, 0u);
        expected += "urb " + hex_handle(handle) + "\n";
    }
    expected += none + none + "waiting\n";
    probe->signal(SIGUSR1);
    ASSERT_TRUE(waiting(2)) << probe->out();
    EXPECT_EQ(controller.fetch_timeouts(0), 3u);
    EXPECT_EQ(controller.waiting_fetches(0), 0u) << "no fetch is asked for ahead";
    uint64_t last = controller.queue_urb(0, in_urb(0, USB_VHCI_URB_TYPE_INT, 0x81, 8));
    ASSERT_NE(last, 0u);
    expected += "urb " + hex_handle(last) + "\n" + none;
    probe->signal(SIGUSR1);
    EXPECT_EQ(finish(), expected);
    EXPECT_EQ(controller.fetches(0), 15u);
    EXPECT_EQ(controller.fetch_timeouts(0), 4u);
}

// Work queued while a fetch waits is its answer: every "no work" the library
// reported is one the controller gave after a whole wait with nothing queued.
TEST_F(LibraryContract, WorkQueuedWhileAFetchWaitsIsItsAnswer)
{
    ASSERT_TRUE(controller.ok());
    start({"open:1", "fetch-urbs:1"});
    ASSERT_TRUE(tovtest::eventually([&] { return controller.waiting_fetches(0) == 1; }, 10000));
    uint64_t handle = controller.queue_urb(0, in_urb(0, USB_VHCI_URB_TYPE_INT, 0x81, 8));
    ASSERT_NE(handle, 0u);
    std::string out = finish();
    std::string expected = "open ok\n";
    for (size_t i = 0; i < controller.fetch_timeouts(0); ++i)
        expected += "none " + std::to_string(ETIMEDOUT) + "\n";
    EXPECT_EQ(out, expected + "urb " + hex_handle(handle) + "\n");
}

struct GivebackCase {
    const char* step;     // the probe's give-back step
    const char* result;   // the library's answer
    int controller_error; // what the controller recorded; -1: never reached it
    bool after_cancel;
};

class GivebackVerdicts : public LibraryContract, public ::testing::WithParamInterface<bool> {};

// Each verdict as the driver gives it, all from the controller; the same with
// the controller recording give-backs and without.
TEST_P(GivebackVerdicts, EachGivebackGetsTheDriversVerdict)
{
    ASSERT_TRUE(controller.ok());
    bool recording = GetParam();
    controller.set_recording(recording);
    const GivebackCase cases[] = {
        {"gb:1100:1:81:8:0", "giveback 0x1100 0", 0, false},                // fetched, fits
        {"gb:1100:1:81:8:0", "giveback 0x1100 -1 2", ENOENT, false},        // given back already
        {"gb:9999:1:81:8:0", "giveback 0x9999 -1 2", ENOENT, false},        // never queued
        {"gb:1200:1:81:16:0", "giveback 0x1200 -1 22", EINVAL, false},      // more data than the URB holds
        {"gb:1200:1:81:8:0", "giveback 0x1200 0", 0, false},                // the same URB, fitting
        {"gb:1300:0:83:0:1", "giveback 0x1300 -1 22", EINVAL, false},       // one descriptor of two
        {"gb:1300:0:83:0:3", "giveback 0x1300 -1 22", EINVAL, false},       // three descriptors of two
        {"gb:1300:0:83:0:2", "giveback 0x1300 0", 0, false},                // both
        {"gb:1300:0:83:0:2", "giveback 0x1300 -1 2", ENOENT, false},        // again
        {"gb:1400:3:82:4:0", "giveback 0x1400 0", 0, true},                 // cancelled before it was fetched
        {"gb:1400:3:82:4:0", "giveback 0x1400 -1 2", ENOENT, false},        // again
        {"gb:1500:3:02:0:0", "giveback 0x1500 0", 0, true},                 // fetched, then completed as cancelled
        {"gb:1600:1:81:1:0", "giveback 0x1600 -1 22", EINVAL, false},       // data for an IN URB of length 0
        {"gb:1700:3:82:3145728:0", "giveback 0x1700 0", 0, false},          // 3 MiB of IN data
        {"gb:1700:3:82:3145728:0", "giveback 0x1700 -1 2", ENOENT, false},  // again
        {"gb:1800:3:82:4:0", "giveback 0x1800 -1 2", ENOENT, false},        // queued, not fetched yet
        {"gb:1100:1:81:8:0", "giveback 0x1100 -1 2", ENOENT, false},        // long given back
    };
    std::vector<std::string> steps = {"open:1", "wait", "fetch-urbs:6", "wait"};
    for (const auto& c : cases)
        steps.push_back(c.step);
    steps.push_back("close");
    steps.push_back("gb:1600:1:81:0:0"); // after close: EBADF, the controller never hears of it
    start(steps);
    ASSERT_TRUE(waiting(1)) << probe->out();
    tovsim::VhciUrb iso = in_urb(0x1300, USB_VHCI_URB_TYPE_ISO, 0x83, 64);
    iso.iso = {{0, 32}, {32, 32}};
    tovsim::VhciUrb out = out_urb(0x1500, USB_VHCI_URB_TYPE_BULK, 16, 0);
    for (const auto& urb : {in_urb(0x1100, USB_VHCI_URB_TYPE_INT, 0x81, 8), in_urb(0x1200, USB_VHCI_URB_TYPE_INT, 0x81, 8),
                            iso, in_urb(0x1400, USB_VHCI_URB_TYPE_BULK, 0x82, 16), out,
                            in_urb(0x1600, USB_VHCI_URB_TYPE_INT, 0x81, 0),
                            in_urb(0x1700, USB_VHCI_URB_TYPE_BULK, 0x82, 3 << 20)})
        ASSERT_NE(controller.queue_urb(0, urb), 0u);
    ASSERT_TRUE(controller.cancel_urb(0, 0x1400)); // not fetched yet: completed as cancelled at once
    probe->signal(SIGUSR1);
    ASSERT_TRUE(waiting(2)) << probe->out();
    ASSERT_TRUE(controller.cancel_urb(0, 0x1500, true)); // fetched: completed as cancelled at once too
    ASSERT_NE(controller.queue_urb(0, in_urb(0x1800, USB_VHCI_URB_TYPE_BULK, 0x82, 16)), 0u);
    probe->signal(SIGUSR1);

    std::string expected = "open ok\nwaiting\nurb 0x1100\nurb 0x1200\nurb 0x1300\nurb 0x1500\nurb 0x1600\nurb 0x1700\nwaiting\n";
    for (const auto& c : cases)
        expected += std::string(c.result) + "\n";
    expected += "close 0\ngiveback 0x1600 -1 " + std::to_string(EBADF) + "\n";
    EXPECT_EQ(finish(), expected);

    size_t reached = std::size(cases);
    ASSERT_TRUE(controller.wait_for_givebacks(0, reached));
    EXPECT_EQ(controller.giveback_count(0), reached);
    if (!recording) {
        EXPECT_TRUE(controller.givebacks(0).empty());
        return;
    }
    auto backs = controller.givebacks(0);
    ASSERT_EQ(backs.size(), reached);
    for (size_t i = 0; i < reached; ++i) {
        EXPECT_EQ(backs[i].error, cases[i].controller_error) << cases[i].step;
        EXPECT_EQ(backs[i].after_cancel, cases[i].after_cancel) << cases[i].step;
    }
    EXPECT_EQ(backs[0].data, std::string(8, 'i'));
    EXPECT_EQ(backs[13].data, std::string(size_t {3} << 20, 'i'));
    EXPECT_EQ(backs[7].iso.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Recording, GivebackVerdicts, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("On") : std::string("Off"); });

} // namespace
