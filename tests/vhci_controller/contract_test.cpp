// libusb_vhci against the emulated controller, through tov-vhci-probe: the
// sequence of fetch results across an idle spell, and the verdicts of
// give-backs (those the library judges itself and those the controller
// judges), with the controller recording give-backs and without.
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
        auto result = probe->wait(30000);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return result.out;
    }

    tovtest::Sandbox sandbox;
    tovsim::VhciController controller;
    std::unique_ptr<tovtest::Process> probe;
};

// A burst of URBs leaves fetches asked for ahead; after an idle spell longer
// than the wait, their "no work" answers are stale, and the next fetch must
// bring the URB that waits, not one of them.
TEST_F(LibraryContract, AfterABurstAndAnIdleSpellTheNextFetchBringsTheWaitingUrb)
{
    ASSERT_TRUE(controller.ok());
    start({"open:1", "fetch", "wait", "fetch-urbs:10", "wait", "fetch"});
    ASSERT_TRUE(waiting(1)) << probe->out();
    std::string expected = "open ok\nnone " + std::to_string(ETIMEDOUT) + "\nwaiting\n";
    for (int i = 0; i < 10; ++i) {
        uint64_t handle = controller.queue_urb(0, in_urb(0, USB_VHCI_URB_TYPE_INT, 0x81, 8));
        ASSERT_NE(handle, 0u);
        expected += "urb " + hex_handle(handle) + "\n";
    }
    expected += "waiting\n";
    probe->signal(SIGUSR1);
    ASSERT_TRUE(waiting(2)) << probe->out();
    // The idle spell: every fetch the library asked for ahead has run out
    // of its wait and been answered "no work".
    ASSERT_TRUE(tovtest::eventually(
        [&] { return controller.fetch_timeouts(0) >= 2 && controller.waiting_fetches(0) == 0; }, 10000));
    uint64_t last = controller.queue_urb(0, in_urb(0, USB_VHCI_URB_TYPE_INT, 0x81, 8));
    ASSERT_NE(last, 0u);
    expected += "urb " + hex_handle(last) + "\n";
    probe->signal(SIGUSR1);
    EXPECT_EQ(finish(), expected);
}

// Answers of every size come in the order the work was queued, with their
// data whole: small ones through the shared ring, one too large for it on
// the work connection in its place, and a large tail the caller skips.
TEST_F(LibraryContract, WorkOfEverySizeComesInOrderWithItsData)
{
    ASSERT_TRUE(controller.ok());
    start({"open:1", "wait", "fetch-data:3", "fetch-urbs:2", "fetch-data:2"});
    ASSERT_TRUE(waiting(1)) << probe->out();
    auto out_urb = [](uint64_t handle, int32_t length, char fill) {
        tovsim::VhciUrb urb = in_urb(handle, USB_VHCI_URB_TYPE_BULK, 0x02, length);
        urb.out_data = std::string(static_cast<size_t>(length), fill);
        return urb;
    };
    const struct {
        uint64_t handle;
        int32_t length;
        char fill;
    } urbs[] = {
        {0x2100, 16, 'a'},          // through the ring
        {0x2200, 3 << 20, 'b'},     // larger than the ring takes: on the connection
        {0x2300, 300 << 10, 'c'},   // through the ring, written by the channel's own thread
        {0x2400, 3 << 20, 'd'},     // skipped by the caller (fetch-urbs)
        {0x2500, 64 << 10, 'e'},    // skipped too
        {0x2600, 2 << 20, 'f'},     // with its answer's head, just over what the ring takes
        {0x2700, 1, 'g'},
    };
    std::string expected = "open ok\nwaiting\n";
    for (const auto& u : urbs) {
        ASSERT_NE(controller.queue_urb(0, out_urb(u.handle, u.length, u.fill)), 0u);
        bool skipped = u.handle == 0x2400 || u.handle == 0x2500;
        if (skipped)
            expected += "urb " + hex_handle(u.handle) + "\n";
        else
            expected += "urb " + hex_handle(u.handle) + " data " + std::to_string(u.length) + " " +
                        std::to_string(static_cast<unsigned long long>(u.length) * static_cast<unsigned char>(u.fill)) +
                        "\n";
    }
    probe->signal(SIGUSR1);
    EXPECT_EQ(finish(), expected);
}

struct GivebackCase {
    const char* step;      // the probe's give-back step
    const char* result;    // the library's answer
    int controller_error;  // what the controller recorded; -1: never reached it
};

class GivebackVerdicts : public LibraryContract, public ::testing::WithParamInterface<bool> {};

// Each verdict as the driver gives it, for give-backs the library judges
// itself (fetched URBs that fit) and for those only the controller can judge;
// the same with the controller recording give-backs and without.
TEST_P(GivebackVerdicts, EachGivebackGetsTheDriversVerdict)
{
    ASSERT_TRUE(controller.ok());
    bool recording = GetParam();
    controller.set_recording(recording);
    const GivebackCase cases[] = {
        {"gb:1100:1:81:8:0", "giveback 0x1100 0", 0},                          // fetched, fits
        {"gb:1100:1:81:8:0", "giveback 0x1100 -1 2", ENOENT},                  // given back already
        {"gb:9999:1:81:8:0", "giveback 0x9999 -1 2", ENOENT},                  // never queued
        {"gb:1200:1:81:16:0", "giveback 0x1200 -1 22", EINVAL},                // more data than the URB holds
        {"gb:1200:1:81:8:0", "giveback 0x1200 0", 0},                          // the same URB, fitting
        {"gb:1300:0:83:0:1", "giveback 0x1300 -1 22", EINVAL},                 // one descriptor of two
        {"gb:1300:0:83:0:2", "giveback 0x1300 0", 0},                          // both
        {"gb:1300:0:83:0:2", "giveback 0x1300 -1 2", ENOENT},                  // again
        {"gb:1400:3:82:4:0", "giveback 0x1400 0", ECANCELED},                  // cancelled before it was fetched
        {"gb:1400:3:82:4:0", "giveback 0x1400 -1 2", ENOENT},                  // again
        {"gb:1500:3:02:0:0", "giveback 0x1500 0", ECANCELED},                  // fetched, then completed as cancelled
        {"gb:1600:1:81:1:0", "giveback 0x1600 -1 22", EINVAL},                 // data for an IN URB of length 0
        {"gb:1700:3:82:3145728:0", "giveback 0x1700 0", 0},                    // too large for the ring: by the channel
        {"gb:1700:3:82:3145728:0", "giveback 0x1700 -1 2", ENOENT},            // again
        {"gb:1100:1:81:8:0", "giveback 0x1100 -1 2", ENOENT},                  // long given back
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
    tovsim::VhciUrb out = in_urb(0x1500, USB_VHCI_URB_TYPE_BULK, 0x02, 16);
    out.out_data = std::string(16, 'o');
    for (const auto& urb : {in_urb(0x1100, USB_VHCI_URB_TYPE_INT, 0x81, 8), in_urb(0x1200, USB_VHCI_URB_TYPE_INT, 0x81, 8),
                            iso, in_urb(0x1400, USB_VHCI_URB_TYPE_BULK, 0x82, 16), out,
                            in_urb(0x1600, USB_VHCI_URB_TYPE_INT, 0x81, 0),
                            in_urb(0x1700, USB_VHCI_URB_TYPE_BULK, 0x82, 3 << 20)})
        ASSERT_NE(controller.queue_urb(0, urb), 0u);
    ASSERT_TRUE(controller.cancel_urb(0, 0x1400)); // not fetched yet: completed as cancelled at once
    probe->signal(SIGUSR1);
    ASSERT_TRUE(waiting(2)) << probe->out();
    ASSERT_TRUE(controller.cancel_urb(0, 0x1500, true)); // fetched: completed as cancelled at once too
    probe->signal(SIGUSR1);

    std::string expected = "open ok\nwaiting\nurb 0x1100\nurb 0x1200\nurb 0x1300\nurb 0x1500\nurb 0x1600\nurb 0x1700\nwaiting\n";
    for (const auto& c : cases)
        expected += std::string(c.result) + "\n";
    expected += "close 0\ngiveback 0x1600 -1 " + std::to_string(EBADF) + "\n";
    EXPECT_EQ(finish(), expected);

    size_t reached = std::count_if(std::begin(cases), std::end(cases), [](const auto& c) { return c.controller_error >= 0; });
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
        EXPECT_EQ(backs[i].after_cancel, cases[i].controller_error == ECANCELED) << cases[i].step;
    }
    EXPECT_EQ(backs[0].data, std::string(8, 'i'));
    EXPECT_EQ(backs[12].data.size(), size_t {3} << 20);
}

INSTANTIATE_TEST_SUITE_P(Recording, GivebackVerdicts, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("On") : std::string("Off"); });

} // namespace
