// tovsdcutil against a scripted session data service.
#include "service_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

using tovsim::TransReply;
using tovtools::ints;

// Runs the tovsdcutil program against a scripted service peer and compares its output, error text
// and requests with exact expectations. Records are built as integers by record_of, turned into
// reply bytes by ints and into the expected text by text_of, so both sides of a comparison come
// from the same numbers. A reply has to be set on the peer before the tool starts. The exit status
// is expected to be 0 for failures too, so outcomes are told apart by the texts and by the
// requests the peer saw.
constexpr const char* kProgram = "tovsdcutil";
// Compared as the whole error output, so a line end after it would fail the tests. The same text
// is expected when nothing listens and when the service closes without a reply.
constexpr const char* kConnectFailed = "Failed to connect to tovsdc service";

const std::string kHelp =
    "\ntovsdcutil : The Norvel session data command line utility.\n"
    "         This utility allows RVL admins to query session data.\n"
    "Usage: tovsdcutil -q < all | SessionID > [-c]\n"
    "       Query LKQ data of all sessions or the specified session ID.\n"
    "Arguments:\n"
    "-q --query             query data\n"
    "-c                     query data once per second\n";

// Record of session id whose other fields are id * 100 + their offset.
std::vector<int32_t> record_of(int32_t id)
{
    // The id at offset 0 and ten fields at offsets 4 to 40 make 11 integers, 44 bytes.
    // record_of(3) is 3, 304, 308 and so on up to 340: the values differ by field, so a swapped or
    // shifted field changes the text.
    std::vector<int32_t> v {id};
    for (int32_t offset = 4; offset <= 40; offset += 4)
        v.push_back(id * 100 + offset);
    return v;
}

// Needs a record of 11 integers, since the indexing is unchecked. The text does not follow the
// stored order: offset 8 is printed before offset 4.
std::string text_of(const std::vector<int32_t>& v)
{
    // Offsets are in bytes, as in the record, so offset 24 reads v[6].
    auto n = [&](size_t offset) { return std::to_string(v[offset / 4]); };
    return "session id: " + n(0) + "\nInput Session Bandwidth: " + n(8) + " bps, Output Session Bandwidth: " + n(4) +
           " bps\nOutput Session Line Speed: " + n(12) + " bps\nLatency - Last Recorded: " + n(16) +
           " ms\nRound Trip Time: " + n(20) + " ms\nOutput DeltaPix Bandwidth: " + n(24) +
           " bps\nOutput Audio Bandwidth: " + n(28) + " bps\nOutput Printer Bandwidth: " + n(32) +
           " bps\nInput Drive Bandwidth: " + n(36) + " bps, Output Drive Bandwidth: " + n(40) + " bps.\n\n";
}

struct SdcFixture : tovtools::ServiceFixture {
    SdcFixture() : ServiceFixture(".tovsdc") {}
    tovtest::RunResult sdc(std::vector<std::string> args) const { return run(kProgram, std::move(args)); }
};

TEST(TovsdcutilOutput, OneRecordInTheFixedOrder)
{
    SdcFixture f;
    // A reply of kind 9 is printed like the kind 0 of the other tests. The last three values, 0,
    // -1 and 2147483647, show that fields are printed as signed 32-bit numbers.
    f.peer.set_default(TransReply::with(9, ints({7, 1000, 2000, 3000, 40, 80, 500, 64, 0, -1, 2147483647})));
    auto r = f.sdc({"-q", "7"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // Spelled out instead of calling text_of, which supplies the expectations elsewhere: a mistake
    // shared by text_of and the tool would go unnoticed there.
    EXPECT_EQ(r.out, "session id: 7\n"
                     "Input Session Bandwidth: 2000 bps, Output Session Bandwidth: 1000 bps\n"
                     "Output Session Line Speed: 3000 bps\n"
                     "Latency - Last Recorded: 40 ms\n"
                     "Round Trip Time: 80 ms\n"
                     "Output DeltaPix Bandwidth: 500 bps\n"
                     "Output Audio Bandwidth: 64 bps\n"
                     "Output Printer Bandwidth: 0 bps\n"
                     "Input Drive Bandwidth: -1 bps, Output Drive Bandwidth: 2147483647 bps.\n"
                     "\n");
}

TEST(TovsdcutilOutput, OnlyWholeRecordsArePrinted)
{
    auto rec1 = record_of(1), rec2 = record_of(2);
    // Two records, 88 bytes; the cases cut or extend them around the 44-byte boundaries.
    std::string two = ints(rec1) + ints(rec2);
    struct Case {
        std::string body;
        std::string out;
    };
    // The tool prints size / 44 records and drops the rest: 43 bytes give none, 100 and 131 bytes
    // give two. A reply without bytes is a case of its own with a message, while a single byte
    // prints nothing.
    const std::vector<Case> cases = {
        {"", "No data.\n"},
        {std::string(1, 'x'), ""},
        {two.substr(0, 43), ""},
        {two.substr(0, 44), text_of(rec1)},
        {two + std::string(12, '\xff'), text_of(rec1) + text_of(rec2)},
        {two + std::string(43, '\xff'), text_of(rec1) + text_of(rec2)},
    };
    for (const auto& c : cases) {
        SdcFixture f;
        f.peer.set_default(TransReply::with(0, c.body));
        auto r = f.sdc({"-q", "all"});
        EXPECT_EQ(r.exit_code, 0) << c.body.size();
        EXPECT_EQ(r.out, c.out) << c.body.size();
        EXPECT_EQ(r.err, "") << c.body.size();
    }
}

TEST(TovsdcutilQuery, ArgumentsChooseKindAndSession)
{
    struct Case {
        std::string arg;
        int32_t kind;
        std::string body;
    };
    // The word all in any letter case sends kind 0 with no body; a number sends kind 1 with the id
    // as four bytes. A leading blank or sign is accepted, and an empty argument counts as 0.
    // 4294967303 is 2^32 + 7, which leaves 7.
    const std::vector<Case> cases = {
        {"all", 0, ""},
        {"ALL", 0, ""},
        {"All", 0, ""},
        {"7", 1, ints({7})},
        {" 7", 1, ints({7})},
        {"+7", 1, ints({7})},
        {"-3", 1, ints({-3})},
        {"", 1, ints({0})},
        {"4294967303", 1, ints({7})}, // the low 32 bits of the number
        {std::string(62, '0') + "9", 1, ints({9})}, // 63 characters still fit
    };
    for (const auto& c : cases) {
        SdcFixture f;
        // Record 5 is the answer whatever session was asked for, so the output shows that the tool
        // prints what it receives without matching ids.
        f.peer.set_default(TransReply::with(0, ints(record_of(5))));
        auto r = f.sdc({"-q", c.arg});
        EXPECT_EQ(r.exit_code, 0) << c.arg;
        EXPECT_EQ(r.out, text_of(record_of(5))) << c.arg;
        auto requests = f.peer.requests();
        ASSERT_EQ(requests.size(), 1u) << c.arg;
        EXPECT_EQ(requests[0].kind, c.kind) << c.arg;
        EXPECT_EQ(requests[0].body, c.body) << c.arg;
    }
}

TEST(TovsdcutilQuery, InvalidInputIsRefusedLowerCasedWithoutConnecting)
{
    struct Case {
        std::string arg, shown;
    };
    // ALLE shows that the whole word must match, and a blank behind the number is refused although
    // one in front is accepted. 63 zeros and a 7 are 64 characters; cut to 63 they would read as
    // session 0.
    const std::vector<Case> cases = {
        {"12ABC", "12abc"},
        {"ALLE", "alle"},
        {"7 ", "7 "},
        {"x", "x"},
        {" ", " "},
        // 64 characters or more are refused whole, never cut to a shorter number.
        {std::string(63, '0') + "7", std::string(63, '0') + "7"},
        {std::string(70, 'A'), std::string(70, 'a')},
    };
    for (const auto& c : cases) {
        SdcFixture f;
        auto r = f.sdc({"-q", c.arg});
        EXPECT_EQ(r.exit_code, 0) << c.arg;
        EXPECT_EQ(r.out, "") << c.arg;
        // Unlike the connection message, this one ends its line.
        EXPECT_EQ(r.err, "Invalid input: '" + c.shown + "'\n") << c.arg;
        EXPECT_TRUE(f.peer.requests().empty()) << c.arg;
    }
}

TEST(TovsdcutilOptions, HelpQueryAndTheirCombinations)
{
    // One peer serves all rows, so its request list keeps growing from row to row.
    SdcFixture f;
    f.peer.set_default(TransReply::with(0, ints(record_of(3))));
    struct Case {
        std::vector<std::string> args;
        std::string out;
        size_t requests;
    };
    // Without -q, -c has nothing to repeat and the tool ends silently. Help comes before query
    // output even when -h is given last. 12ABC leaves no error text once a later -q replaces it,
    // so the argument is judged after the options are read.
    const std::vector<Case> cases = {
        {{}, "", 0},
        {{"-c"}, "", 0},
        {{"-h"}, kHelp, 0},
        {{"--help"}, kHelp, 0},
        {{"-q", "all", "-h"}, kHelp + text_of(record_of(3)), 1},
        {{"--query", "3"}, text_of(record_of(3)), 1},
        {{"--query=3", "stray", "words"}, text_of(record_of(3)), 1},
        {{"-q", "12ABC", "-q", "all"}, text_of(record_of(3)), 1}, // the last -q counts
    };
    // Running sum of the expected requests: still 0 after the fourth row, 4 after the last.
    size_t total = 0;
    for (const auto& c : cases) {
        auto r = f.sdc(c.args);
        total += c.requests;
        EXPECT_EQ(r.exit_code, 0) << c.args.size();
        EXPECT_EQ(r.out, c.out) << c.args.size();
        EXPECT_EQ(r.err, "") << c.args.size();
        EXPECT_EQ(f.peer.requests().size(), total) << c.args.size();
    }
}

TEST(TovsdcutilOptions, UnknownOptionsAndMissingArgumentsAreReportedAndPassedOver)
{
    SdcFixture f;
    f.peer.set_default(TransReply::with(0, ints(record_of(4))));
    struct Case {
        std::vector<std::string> args;
        std::string complaint;
        std::string out;
    };
    // A bad option does not stop the others: the query still runs and -h still prints. A -q at the
    // end lacks its argument and is reported like an unknown option, in the spelling used.
    const std::vector<Case> cases = {
        {{"-x", "-q", "4"}, "Invalid option: '-x'\n", text_of(record_of(4))},
        {{"--bogus", "-q", "4"}, "Invalid option: '--bogus'\n", text_of(record_of(4))},
        {{"-h", "-q"}, "Invalid option: '-q'\n", kHelp},
        {{"--query"}, "Invalid option: '--query'\n", ""},
    };
    for (const auto& c : cases) {
        auto r = f.sdc(c.args);
        EXPECT_EQ(r.exit_code, 0) << c.complaint;
        EXPECT_EQ(r.out, c.out) << c.complaint;
        // getopt's own diagnostic comes first, ours closes the error output.
        ASSERT_GE(r.err.size(), c.complaint.size()) << r.err;
        // Compares the tail alone, because the wording in front of it comes from getopt. The size
        // check above keeps the subtraction from wrapping.
        EXPECT_EQ(r.err.substr(r.err.size() - c.complaint.size()), c.complaint) << r.err;
        EXPECT_GT(r.err.size(), c.complaint.size()) << "the parser's diagnostics stay on";
    }
}

TEST(TovsdcutilFailures, ServiceProblemsAreReportedWithoutLineEnd)
{
    {
        // SdcFixture would put a peer at the endpoint, so this block uses a bare sandbox. Both
        // blocks pass -c: a tool that went on repeating after the failure would not end by itself.
        tovtest::Sandbox sandbox; // nobody listens at the endpoint
        tovtest::RunOptions options;
        options.args = {"-q", "all", "-c"};
        options.sandbox = &sandbox;
        auto r = tovtest::run(tovtest::bin(kProgram), options);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kConnectFailed);
    }
    {
        SdcFixture f;
        // The request arrives, but the connection closes without a reply; the tool reports this
        // with the same words as a failed connection.
        f.peer.set_default(TransReply::close());
        auto r = f.sdc({"-q", "1", "-c"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kConnectFailed);
        EXPECT_EQ(f.peer.requests().size(), 1u) << "a failure ends the repeat loop";
    }
}

TEST(TovsdcutilRepeat, PassesGoOnUntilAnEmptyReply)
{
    SdcFixture f;
    auto rec = record_of(6);
    // Four passes: the 43 bytes are one short of a record and print nothing, yet the loop goes on.
    // The reply without bytes prints its message and ends the loop.
    f.peer.script({TransReply::with(0, ints(rec)), TransReply::with(0, std::string(43, 'z')),
                   TransReply::with(0, ints(rec)), TransReply::with(0, "")});
    // Session 99 is in no expected text, so a fifth pass that got this reply would fail the output
    // check.
    f.peer.set_default(TransReply::with(0, ints(record_of(99))));
    auto r = f.run(kProgram, {"-c", "-q", "6"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, text_of(rec) + text_of(rec) + "No data.\n");
    auto requests = f.peer.requests();
    ASSERT_EQ(requests.size(), 4u) << "one connection and request per pass";
    for (const auto& q : requests) {
        EXPECT_EQ(q.kind, 1);
        EXPECT_EQ(q.body, ints({6}));
    }
}

TEST(TovsdcutilRepeat, EachPassReachesAPipeBeforeThePause)
{
    SdcFixture f;
    f.peer.set_default(TransReply::with(0, ints(record_of(8))));
    tovtest::RunOptions options;
    options.args = {"-q", "all", "-c"};
    options.sandbox = &f.sandbox;
    // Started as a Process, since run returns a finished result and the loop does not finish while
    // the service keeps answering.
    tovtest::Process p(tovtest::bin(kProgram), options);
    ASSERT_TRUE(p.started());
    // Standard output to a pipe is fully buffered by default, so without a flush in each pass this
    // short text could stay inside the tool beyond the 5 seconds.
    EXPECT_TRUE(p.wait_for_out(text_of(record_of(8)), 5000)) << "output: " << p.out();
    EXPECT_TRUE(p.wait_for_out(text_of(record_of(8)) + text_of(record_of(8)), 5000));
    EXPECT_TRUE(p.running()) << "the loop goes on while the service answers";
    // Nothing else ends the loop here. The signal stops it and wait collects the process; its
    // status is not checked.
    p.signal(SIGTERM);
    p.wait();
}

} // namespace
