// usb-notify against a scripted USB service.
#include "service_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tovsim::TransReply;

// Runs the usb-notify program against a scripted peer and checks the request it builds from its
// arguments and what it prints of the reply. The first argument is the mode, which is also the
// request kind: 0 turns a device path into a number, 1 joins four fields with #, 2 sends one text.
// Tests that share one fixture across rows compare the recorded requests by index afterwards, so
// each row must send exactly one.
constexpr const char* kProgram = "usb-notify";

std::string with_nul(const std::string& text)
{
    // The length is given explicitly because appending the literal "\0" would add nothing: it
    // reads as an empty C string.
    return text + std::string(1, '\0');
}

// Replies ok unless a test sets something else, so ok in the output also shows that a request was
// made and answered.
struct UsbFixture : tovtools::ServiceFixture {
    UsbFixture() : ServiceFixture(".tovusb") { peer.set_default(TransReply::with(0, "ok")); }
    tovtest::RunResult notify(std::vector<std::string> args) const { return run(kProgram, std::move(args)); }
};

TEST(UsbNotifyDevice, PathsGiveTheirDeviceNumber)
{
    struct Case {
        std::string path, text;
    };
    // The number is (bus << 16) + device, taken from the pair right behind usbN/ and not from N:
    // /usb3/0-0 gives 0. For 1-4 it is 65536 + 4 = 65540, and the rest of the path is ignored. The
    // device keeps its low 16 bits, so 70000 counts as 4464. Bus 65536 shifts out of 32 bits
    // entirely, which leaves device 1.
    const std::vector<Case> cases = {
        {"/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4.2", "65540"},
        {"/devices/pci0000:00/0000:00:1d.0/usb2/2-1.3", "131073"},
        {"usb12/12-3", "786435"},
        {"/sys/bus/usb/devices/usb1/1-1", "65537"}, // the first "usb" has no digit behind it
        {"/usb3/0-0", "0"},
        {"usb1/65535-70000", std::to_string((65535u << 16) + (70000u & 0xFFFFu))},
        {"usb1/65536-1", "1"}, // modulo 2^32
    };
    UsbFixture f;
    for (const auto& c : cases) {
        auto r = f.notify({"0", c.path});
        EXPECT_EQ(r.exit_code, 0) << c.path;
        EXPECT_EQ(r.out, "ok") << c.path;
        EXPECT_EQ(r.err, "") << c.path;
    }
    auto requests = f.peer.requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(requests[i].kind, 0) << cases[i].path;
        EXPECT_EQ(requests[i].body, with_nul(cases[i].text)) << cases[i].path;
    }
}

TEST(UsbNotifyDevice, PathsWithoutABusDevicePairFail)
{
    UsbFixture f;
    // Each path lacks some part of usbN/bus-device: the digit behind usb, the slash, the dash or
    // one of the numbers. The tool then ends with status 1 and prints nothing, before any request.
    for (std::string path : {"", "usb1", "usb1/x", "xusb1", "usb1/", "/devices/usb1", "/usb/1-1", "usb1/1x",
                             "usb1/1-", "usb1/1-x", "/usbx/usb2/"}) {
        auto r = f.notify({"0", path});
        EXPECT_EQ(r.exit_code, 1) << path;
        EXPECT_EQ(r.out, "") << path;
        EXPECT_EQ(r.err, "") << path;
    }
    EXPECT_TRUE(f.peer.requests().empty());
}

TEST(UsbNotifyModes, BodiesOfEachModeAndTheModeAsKind)
{
    // Two of these and the # between them make 401 characters. The text is cut to 255, so 200 + 1
    // + 54 characters remain and c and d are lost; the NUL brings the body to 256 bytes.
    const std::string long_field(200, 'f');
    struct Case {
        std::vector<std::string> args;
        int32_t kind;
        std::string text;
    };
    // Mode 2 ignores the three arguments behind its text, as mode 0 does behind its path. Empty
    // fields keep their separators, and \\n is sent as a backslash and an n. 4294967298 is 2^32 +
    // 2, which leaves mode 2.
    const std::vector<Case> cases = {
        {{"1", "a", "b", "c", "d"}, 1, "a#b#c#d"},
        {{"1", "", "x y", "", "\\n"}, 1, "#x y##\\n"},
        {{"1", long_field, long_field, "c", "d"}, 1, (long_field + "#" + long_field).substr(0, 255)},
        {{"2", "hello world"}, 2, "hello world"},
        {{"2", std::string(300, 't')}, 2, std::string(255, 't')},
        {{"2", "first", "ignored", "ignored", "ignored"}, 2, "first"},
        {{"0", "usb2/2-1.3", "ignored", "ignored", "ignored"}, 0, "131073"},
        {{" 2", "lead"}, 2, "lead"},
        {{"+2xyz", "digits then text"}, 2, "digits then text"},
        {{"abc", "usb1/1-4"}, 0, "65540"}, // no digits: mode 0
        {{"4294967298", "wraps"}, 2, "wraps"}, // taken as a 32-bit value
    };
    UsbFixture f;
    for (const auto& c : cases) {
        auto r = f.notify(c.args);
        EXPECT_EQ(r.exit_code, 0) << c.text;
        EXPECT_EQ(r.out, "ok") << c.text;
    }
    auto requests = f.peer.requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(requests[i].kind, cases[i].kind) << cases[i].text;
        EXPECT_EQ(requests[i].body, with_nul(cases[i].text)) << cases[i].text;
    }
}

TEST(UsbNotifyModes, RefusedCommandLinesSendNothing)
{
    // A command line has two or five arguments, mode included; mode 1 needs all five. The last
    // three rows have an accepted count but a mode outside 0 to 2.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"2"},
        {"2", "a", "b"},
        {"1", "a", "b", "c"},
        {"2", "a", "b", "c", "d", "e"},
        {"1", "only-one-field"}, // four fields are needed; nothing beyond argv is read
        {"3", "x"},
        {"-1", "x"},
        {"7", "a", "b", "c", "d"},
    };
    UsbFixture f;
    for (const auto& args : cases) {
        auto r = f.notify(args);
        EXPECT_EQ(r.exit_code, 1) << args.size();
        EXPECT_EQ(r.out, "") << args.size();
        EXPECT_EQ(r.err, "") << args.size();
    }
    EXPECT_TRUE(f.peer.requests().empty());
}

TEST(UsbNotifyReply, PrintedByteByByteUpToTheFirstNul)
{
    struct Case {
        TransReply reply;
        std::string out;
    };
    // Backslash, tab, line end and bytes outside printable ASCII must come out unchanged, with no
    // escaping.
    std::string binary = "a\\b\tc\n\xff\x01";
    // The explicit lengths keep the bytes behind the NUL in the reply. An empty reply and a
    // connection closed without one both print nothing and still end with status 0.
    const std::vector<Case> cases = {
        {TransReply::with(0, std::string("abc\0def", 7)), "abc"},
        {TransReply::with(9, binary), binary},
        {TransReply::with(0, std::string("\0abc", 4)), ""},
        {TransReply::with(0, ""), ""},
        {TransReply::close(), ""},
    };
    for (const auto& c : cases) {
        UsbFixture f;
        f.peer.set_default(c.reply);
        auto r = f.notify({"2", "q"});
        EXPECT_EQ(r.exit_code, 0) << c.out;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(f.peer.requests().size(), 1u);
    }
}

TEST(UsbNotifyReply, NoServiceIsStatusOne)
{
    // No peer listens in a bare sandbox. Failing to connect gives status 1, whereas a connection
    // dropped after the request gives 0.
    tovtest::Sandbox sandbox;
    tovtest::RunOptions options;
    options.args = {"2", "hello"};
    options.sandbox = &sandbox;
    auto r = tovtest::run(tovtest::bin(kProgram), options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

} // namespace
