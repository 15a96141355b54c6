// tovlpr and tovprinters against the session print service peer.
#include "harness.h"
#include "print_service.h"
#include "tov_trace_ids.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

// Runs tovlpr and tovprinters against a scripted print service and checks the jobs and printer
// queries it receives, the printed text and the trace records. A Session holds the sandbox, the
// peer and a readable test file for one test. Submission ends with status 0 even when it is
// refused or fails, so the tests rely on jobs, output and traces instead. Runs without a uid in
// their options are expected to act as root and to trace to the file; other users' records are
// looked for in the system log.
constexpr uid_t kUnknownUid = 4000123; // no password entry

const std::string kEquals(80, '=');
const std::string kHyphens(80, '-');
// Built from the two strings above, which must stay defined before it: globals in one file are
// initialized in order. The listing prints this header even when there are no printers.
const std::string kHeader = kEquals + "\nPrinter Name, Driver Name, Port Name, Comment\n" + kHyphens + "\n";

// The sandbox must stay the first member, because the initializers of peer and file use its paths.
// It is also destroyed last, after the peer that lives in it.
struct Session {
    tovtest::Sandbox sandbox;
    tovsim::PrintServicePeer peer {sandbox.rvl + "/.tovspool"};
    std::string file = sandbox.root + "/doc.txt";

    // Mode 0644 lets the tests that run as another user submit the same file.
    Session() { tovtest::write_file(file, "page one\n", 0644); }

    // Overwrites args and sandbox in its own copy of the options. The caller's uid, gid, cwd and
    // argv0 pass through, and the same options can be used for the next run.
    tovtest::RunResult lpr(std::vector<std::string> args, tovtest::RunOptions options = {})
    {
        options.args = std::move(args);
        options.sandbox = &sandbox;
        return tovtest::run(tovtest::bin("tovlpr"), options);
    }
    tovtest::RunResult printers(tovtest::RunOptions options = {})
    {
        options.sandbox = &sandbox;
        return tovtest::run(tovtest::bin("tovprinters"), options);
    }
    std::vector<std::string> texts() const { return sandbox.trace_texts(kModPrintClient); }
    // Records of runs without root: the trace file is root's, so they went to the system log.
    std::vector<std::string> syslog_texts() const { return sandbox.syslog_trace_texts(kModPrintClient); }
};

TEST(TovlprSubmit, SendsOneCopyWithoutSessionIdAndTheLastPrinterGiven)
{
    struct Case {
        std::vector<std::string> args; // "FILE" stands for the test file
        std::string printer;
    };
    // Of two -P options the last one counts, and -Pb is the same as -P b. The first argument that
    // is no option is the file; further ones are ignored.
    const std::vector<Case> cases = {
        {{"FILE"}, ""},
        {{"-P", "office", "FILE"}, "office"},
        {{"-P", "a", "-P", "b", "FILE"}, "b"},
        {{"-Pb", "FILE", "extra", "more"}, "b"},
    };
    for (const auto& c : cases) {
        Session s;
        ASSERT_TRUE(s.peer.ok());
        // The path is known only once the Session exists, hence the replacement at this point.
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(a == "FILE" ? s.file : a);
        auto r = s.lpr(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "") << "nothing is written on a submission";
        ASSERT_EQ(s.peer.jobs().size(), 1u) << args.size();
        auto job = s.peer.jobs()[0];
        EXPECT_EQ(job.file_name, s.file);
        EXPECT_EQ(job.printer_name, c.printer);
        EXPECT_EQ(job.copies, 1u);
        EXPECT_FALSE(job.session_id.has_value());
        EXPECT_EQ(job.user_name, "root");
        EXPECT_EQ(job.file_content, "page one\n");
        // One record comes before the submission and one after it. Without -P the printer name in
        // the text is empty.
        EXPECT_EQ(s.texts(), (std::vector<std::string> {
                                 "user name is root. printer name is " + c.printer + ". print file is " + s.file,
                                 "status return 0"}));
    }
}

TEST(TovlprSubmit, RelativePathStaysRelativeAndUnknownOptionsArePassedOver)
{
    Session s;
    tovtest::RunOptions options;
    // doc.txt exists in the sandbox's root directory, so the relative name can be opened only from
    // there. The service must receive the name as typed, not a full path.
    options.cwd = s.sandbox.root;
    auto r = s.lpr({"-x", "-P", "p1", "doc.txt"}, options);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("invalid option"), std::string::npos) << "getopt's own diagnostic: " << r.err;
    ASSERT_EQ(s.peer.jobs().size(), 1u);
    EXPECT_EQ(s.peer.jobs()[0].file_name, "doc.txt");
    EXPECT_EQ(s.peer.jobs()[0].printer_name, "p1");
}

TEST(TovlprSubmit, FailedSubmissionIsTracedButExitsZero)
{
    // With the service, its status 77 must come through to the trace. Without it, the tool reports
    // 190.
    for (bool service : {true, false}) {
        Session s;
        s.peer.set_write_status(77);
        // Removing the socket's path makes a new connection fail although the peer object still
        // exists.
        if (!service)
            unlink((s.sandbox.rvl + "/.tovspool").c_str());
        auto r = s.lpr({s.file});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "");
        auto texts = s.texts();
        ASSERT_FALSE(texts.empty());
        // The outcome is the last record; the exit status and the output are the same in both
        // rounds.
        EXPECT_EQ(texts.back(), service ? "status return 77" : "status return 190");
    }
}

TEST(TovlprSubmit, RunsAsTheEffectiveUser)
{
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    Session s;
    tovtest::RunOptions options;
    options.uid = user.uid;
    options.gid = user.gid;
    auto r = s.lpr({"-P", "x", s.file}, options);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(s.peer.jobs().size(), 1u);
    // The name has to match the account's, while peer_uid below is the user id recorded for the
    // connection. Both must belong to the user the tool ran as.
    EXPECT_EQ(s.peer.jobs()[0].user_name, user.name);
    EXPECT_EQ(s.peer.jobs()[0].peer_uid, user.uid);
    EXPECT_TRUE(s.texts().empty()) << "the user may not write the host's trace file";
    // The same two texts as in a run by root, only in the other place.
    EXPECT_EQ(s.syslog_texts(), (std::vector<std::string> {
                                    "user name is " + user.name + ". printer name is x. print file is " + s.file,
                                    "status return 0"}));
}

TEST(TovprintersList, AnOrdinaryUserListsTheirPrinters)
{
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    Session s;
    s.peer.set_printers({{"Office", "Laser", "cups-tov:/", "c"}});
    tovtest::RunOptions options;
    options.uid = user.uid;
    options.gid = user.gid;
    auto r = s.printers(options);
    EXPECT_EQ(r.exit_code, 0);
    // Each printer is one line followed by a line of hyphens, so the output ends with hyphens.
    EXPECT_EQ(r.out, kHeader + "\"Office\", \"Laser\", \"cups-tov:/\", \"c\"\n" + kHyphens + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(s.peer.enum_users(), std::vector<std::string> {user.name});
    EXPECT_TRUE(s.texts().empty());
    auto texts = s.syslog_texts();
    // Only the first two texts are compared; the check keeps the indexing within bounds. The
    // records for each printer are covered by the test with two entries.
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "test client start...");
    EXPECT_EQ(texts[1], "enumerate printers return 1 printers");
    for (const auto& record : s.sandbox.syslog_traces())
        EXPECT_EQ(record.program, "tovprinters");
}

TEST(TovlprSubmit, RefusedFilesNeverReachTheLibrary)
{
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool as_user;
        std::string out;
    };
    Session s;
    std::string secret = s.sandbox.root + "/secret.txt";
    // Mode 0600 shuts out the test user but not root, so the row that uses this file has to run as
    // the user.
    tovtest::write_file(secret, "root only\n", 0600);
    // A readable file whose path does not fit the 256-byte request record.
    std::string deep = s.sandbox.root;
    // Adds one directory level of 41 characters per pass, each created inside the one before,
    // until the path has at least 270. The file name adds 6 more, which is well past the 255
    // characters that fit with a NUL.
    while (deep.size() < 270) {
        deep += "/" + std::string(40, 'd');
        mkdir(deep.c_str(), 0755);
    }
    std::string long_file = deep + "/f.txt";
    tovtest::write_file(long_file, "x", 0644);
    ASSERT_GE(long_file.size(), 256u);

    // The output tells the refusals apart: no file name is an invalid parameter, the others cannot
    // be accessed. The long path exists and is readable by root, so its length alone causes the
    // refusal.
    const std::vector<Case> cases = {
        {"no file", {}, false, "invalid parameter.\n"},
        {"only options", {"-P", "b"}, false, "invalid parameter.\n"},
        {"missing file", {s.sandbox.root + "/none.txt"}, false, "file can't be accessed.\n"},
        {"unreadable file", {secret}, true, "file can't be accessed.\n"},
        {"path too long for the request", {long_file}, false, "file can't be accessed.\n"},
    };
    for (const auto& c : cases) {
        tovtest::RunOptions options;
        if (c.as_user) {
            options.uid = user.uid;
            options.gid = user.gid;
        }
        auto r = s.lpr(c.args, options);
        EXPECT_EQ(r.exit_code, 0) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
    }
    // All rows share one session, so a single check at the end covers them.
    EXPECT_TRUE(s.peer.jobs().empty());
}

TEST(TovlprNames, OtherProgramNamesGiveTheUsageLine)
{
    Session s;
    // The program is the same tovlpr binary each time; only argv[0] differs. The comparison is
    // exact: upper case, an added suffix and a missing letter are all refused. tovlpr/ has an
    // empty name behind its last slash.
    for (std::string argv0 : {"lpr", "/usr/bin/TOVLPR", "/opt/tovprinters.old", "tovlpr/", "tovlp"}) {
        tovtest::RunOptions options;
        options.argv0 = argv0;
        auto r = s.lpr({s.file}, options);
        EXPECT_EQ(r.exit_code, 1) << argv0;
        EXPECT_EQ(r.out, "tovlpr [-P printerName] fileName\n") << argv0;
    }
    EXPECT_TRUE(s.peer.jobs().empty());
    EXPECT_TRUE(s.peer.enum_users().empty());
}

TEST(TovlprNames, NameBehindTheLastSlashChoosesTheMode)
{
    Session s;
    tovtest::RunOptions options;
    // The tovlpr binary started under the other name lists printers, so the name decides and not
    // the binary.
    options.argv0 = "/some/where/tovprinters";
    auto r = s.lpr({s.file}, options);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kHeader) << "listing mode ignores its arguments";
    EXPECT_TRUE(s.peer.jobs().empty());
    // The same session and file under the name tovlpr now give one job, which shows that the file
    // was fit to print before as well.
    options.argv0 = "tovlpr";
    EXPECT_EQ(s.lpr({s.file}, options).exit_code, 0);
    EXPECT_EQ(s.peer.jobs().size(), 1u);
}

TEST(TovprintersList, NoPrintersGiveTheHeaderOnly)
{
    Session s;
    auto r = s.printers();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kHeader);
    // The service is asked once, in the name of the user who runs the tool.
    EXPECT_EQ(s.peer.enum_users(), std::vector<std::string> {"root"});
    EXPECT_EQ(s.texts(), (std::vector<std::string> {"test client start...",
                                                    "enumerate printers return 0 printers"}));
}

TEST(TovprintersList, EntriesAreQuotedEachFollowedByAHyphenLine)
{
    Session s;
    // The second entry has an empty driver name, quotes inside the port and a comma inside the
    // comment. They are printed as they are, without escaping.
    s.peer.set_printers({{"Office Laser", "HP LaserJet", "cups-tov:/", "PLDDefault"},
                         {"p2:dsk7", "", "port \"2\"", "second, with comma"}});
    auto r = s.printers();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kHeader + "\"Office Laser\", \"HP LaserJet\", \"cups-tov:/\", \"PLDDefault\"\n" + kHyphens +
                         "\n\"p2:dsk7\", \"\", \"port \"2\"\", \"second, with comma\"\n" + kHyphens + "\n");
    EXPECT_EQ(r.out.find("(default)"), std::string::npos);
    // Two opening records, then five per printer: its index from 0 and the four fields. The empty
    // driver name leaves two blanks between the hyphens.
    EXPECT_EQ(s.texts(), (std::vector<std::string> {
                             "test client start...", "enumerate printers return 2 printers",
                             "-------- 0 ---------", "Printer Name: -------- Office Laser ---------",
                             "Driver  Name: -------- HP LaserJet ---------",
                             "Port    Name: -------- cups-tov:/ ---------",
                             "Comment     : -------- PLDDefault ---------", "-------- 1 ---------",
                             "Printer Name: -------- p2:dsk7 ---------", "Driver  Name: --------  ---------",
                             "Port    Name: -------- port \"2\" ---------",
                             "Comment     : -------- second, with comma ---------"}));
}

TEST(TovprintersList, UnreachableServiceListsNothing)
{
    // With no peer the listing looks just like one without printers: the header and status 0.
    tovtest::Sandbox sandbox;
    tovtest::RunOptions options;
    options.sandbox = &sandbox;
    auto r = tovtest::run(tovtest::bin("tovprinters"), options);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kHeader);
}

TEST(TovlprBothModes, UserWithoutPasswordEntryIsOnlyTraced)
{
    Session s;
    // A printer is on offer, so the empty output below comes from the failed user lookup and not
    // from an empty list.
    s.peer.set_printers({{"a", "b", "c", "d"}});
    tovtest::RunOptions options;
    options.uid = kUnknownUid;
    options.gid = kUnknownUid;
    auto submit = s.lpr({s.file}, options);
    EXPECT_EQ(submit.exit_code, 0);
    EXPECT_EQ(submit.out, "");
    auto list = s.printers(options);
    EXPECT_EQ(list.exit_code, 0);
    EXPECT_EQ(list.out, "");
    EXPECT_TRUE(s.peer.jobs().empty());
    EXPECT_TRUE(s.peer.enum_users().empty());
    // Keeps level and text of this module's records in the order they were logged, so the
    // submission must run before the listing.
    std::vector<std::pair<int, std::string>> records;
    for (const auto& t : s.sandbox.syslog_traces())
        if (t.module == kModPrintClient)
            records.push_back({t.level, t.text});
    EXPECT_TRUE(s.texts().empty());
    // The submission stops at the user lookup and leaves one record. The listing traces its start
    // at level 2 first and then fails the same way at level 4.
    EXPECT_EQ(records, (std::vector<std::pair<int, std::string>> {
                           {4, "can't get data from password database."},
                           {2, "test client start..."},
                           {4, "can't get data from password database."}}));
}

} // namespace
