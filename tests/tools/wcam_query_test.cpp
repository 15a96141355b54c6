// wcam-query against a scripted camera service.
#include "service_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tovsim::TransReply;
using tovtools::ints;

// Runs the wcam-query program against a scripted camera service and checks the device index it
// sends and the integer it prints. Mode 0 takes the index from the path, sends one request and
// prints the answer; other modes connect and end without a request. Status 255 stands for bad
// arguments, an unreachable service and a missing or short reply alike, so the tests use the
// request count to show how far the tool got.
constexpr const char* kProgram = "wcam-query";
// Stops right before the index, so that a test appends the digits it wants.
const std::string kDevice = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/video4linux/video";

struct CamFixture : tovtools::ServiceFixture {
    CamFixture() : ServiceFixture(".tovwcamsd") {}
    tovtest::RunResult query(std::vector<std::string> args) const { return run(kProgram, std::move(args)); }
};

TEST(WcamQuery, DeviceIndexIsSentAndTheAnswerPrintedWithoutLineEnd)
{
    struct Case {
        std::string mode, path;
        int32_t index;
        std::string reply, out;
    };
    // The index is the number behind video4linux/video: 12abc gives 12, no digits give 0 and a
    // minus sign is kept. The answer is the first four bytes of the reply as a signed integer. Its
    // lowest value is written as a subtraction because 2147483648 does not fit a 32-bit int.
    const std::vector<Case> cases = {
        {"0", kDevice + "3", 3, ints({7}), "7"},
        {"0", kDevice + "0", 0, ints({-1}), "-1"},
        {"0", "video4linux/video12abc", 12, ints({2147483647, 99}), "2147483647"}, // later bytes unread
        {"0", "video4linux/video", 0, ints({-2147483647 - 1}), "-2147483648"},
        {"0", "/x/video4linux/video-4", -4, ints({5}), "5"},
        {"cam", kDevice + "1", 1, ints({42}), "42"}, // a mode without digits is mode 0
        {" 0x", kDevice + "9", 9, ints({0}), "0"},
        {"4294967296", kDevice + "5", 5, ints({1}), "1"}, // 2^32 taken as a 32-bit value is 0
    };
    for (const auto& c : cases) {
        CamFixture f;
        // The reply kind 11 does not keep the answer from being printed.
        f.peer.set_default(TransReply::with(11, c.reply));
        auto r = f.query({c.mode, c.path});
        EXPECT_EQ(r.exit_code, 0) << c.path;
        EXPECT_EQ(r.out, c.out) << c.path;
        EXPECT_EQ(r.err, "") << c.path;
        auto requests = f.peer.requests();
        ASSERT_EQ(requests.size(), 1u) << c.path;
        // The request has kind 2 whatever the index, and its body is two integers, 0 and then the
        // index: video3 sends {0, 3}.
        EXPECT_EQ(requests[0].kind, 2);
        EXPECT_EQ(requests[0].body, ints({0, c.index})) << c.path;
    }
}

TEST(WcamQuery, OtherModesOnlyConnect)
{
    CamFixture f;
    // 4294967297 is 2^32 + 1 and so counts as mode 1. No reply is scripted, since none of these
    // modes sends a request.
    for (std::string mode : {"1", "-1", "2 ", "4294967297"}) {
        auto r = f.query({mode, kDevice + "3"});
        EXPECT_EQ(r.exit_code, 0) << mode;
        EXPECT_EQ(r.out, "") << mode;
        EXPECT_TRUE(f.peer.requests().empty()) << mode;
    }
}

TEST(WcamQuery, NoWholeAnswerTakesTheFailurePath)
{
    struct Case {
        std::string name;
        std::vector<std::string> args;
        TransReply reply;
        size_t requests;
    };
    // The first four rows fail before sending, the last three after. The early rows still have a
    // good reply ready, so a request sent by mistake would show as a printed 1. Three bytes are
    // one short of the integer.
    const std::vector<Case> cases = {
        {"no argument", {}, TransReply::with(0, ints({1})), 0},
        {"one argument", {"0"}, TransReply::with(0, ints({1})), 0},
        {"three arguments", {"0", kDevice + "1", "x"}, TransReply::with(0, ints({1})), 0},
        {"path without video4linux/video", {"0", "/dev/video0"}, TransReply::with(0, ints({1})), 0},
        {"empty reply", {"0", kDevice + "1"}, TransReply::with(0, ""), 1},
        {"reply of 3 bytes", {"0", kDevice + "1"}, TransReply::with(0, "\x01\x02\x03"), 1},
        {"no reply", {"0", kDevice + "1"}, TransReply::close(), 1},
    };
    for (const auto& c : cases) {
        CamFixture f;
        f.peer.set_default(c.reply);
        auto r = f.query(c.args);
        EXPECT_EQ(r.exit_code, 255) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(f.peer.requests().size(), c.requests) << c.name;
    }
}

TEST(WcamQuery, NoServiceIsStatus255)
{
    tovtest::Sandbox sandbox;
    // Mode 1 fails here although it sends nothing when a service is present: the connection is
    // made whatever the mode.
    for (std::string mode : {"0", "1"}) {
        tovtest::RunOptions options;
        options.args = {mode, kDevice + "3"};
        options.sandbox = &sandbox;
        auto r = tovtest::run(tovtest::bin(kProgram), options);
        EXPECT_EQ(r.exit_code, 255) << mode;
        EXPECT_EQ(r.out, "") << mode;
        EXPECT_EQ(r.err, "") << mode;
    }
}

} // namespace
