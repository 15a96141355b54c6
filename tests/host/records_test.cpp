// Trace and event records, and the session print calls, seen from a program
// run in a private mount namespace.
#include "harness.h"
#include "print_service.h"
#include "tov_trace_ids.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sys/stat.h>

using tovtest::RunOptions;
using tovtest::Sandbox;

namespace {

// Runs tov-host-probe in a sandbox and then examines what it left behind: parsed records, the log
// files and their modes, messages in the system log, or jobs at a print service peer. probe starts
// it with the given arguments, under a test user's ids when one is passed, and waits for its
// result. Each test has its own Sandbox, so record counts start at zero, and records are compared
// in the order of the runs. Sandbox switches such as without_syslog are set before the probe
// starts.
tovtest::RunResult probe(const Sandbox& sandbox, std::vector<std::string> args,
                         const tovtest::TestUser* user = nullptr)
{
    RunOptions options;
    options.sandbox = &sandbox;
    options.args = std::move(args);
    if (user) {
        options.uid = user->uid;
        options.gid = user->gid;
    }
    return tovtest::run(tovtest::bin("tov-host-probe"), options);
}

TEST(Records, TraceLineCarriesEveryField)
{
    Sandbox sandbox;
    // The text holds a newline and a tab on purpose: a record is one line with tabs between its
    // fields, so both must be escaped when written and restored when read back.
    ASSERT_EQ(probe(sandbox, {"trace", "114", "4", "two\nlines\tand tab"}).exit_code, 0);
    auto traces = sandbox.traces();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].program, "tov-host-probe");
    EXPECT_GT(traces[0].pid, 0);
    EXPECT_EQ(traces[0].module, 114);
    EXPECT_EQ(traces[0].level, 4);
    EXPECT_EQ(traces[0].text, "two\nlines\tand tab");
    EXPECT_EQ(traces[0].time.size(), 27u) << traces[0].time;
    // The first newline is also the last byte, so the file holds exactly one line although the
    // text contained a newline.
    EXPECT_EQ(tovtest::read_file(sandbox.log + "/trace.log").find('\n'),
              tovtest::read_file(sandbox.log + "/trace.log").size() - 1) << "one line per record";
}

TEST(Records, ProgramStartedUnderAURINameIsNamedByItsFile)
{
    // The scheduler starts a backend with its device URI as argv[0].
    Sandbox sandbox;
    RunOptions options;
    options.sandbox = &sandbox;
    options.argv0 = "cups-tov:/";
    options.args = {"trace", "112", "2", "x"};
    ASSERT_EQ(tovtest::run(tovtest::bin("tov-host-probe"), options).exit_code, 0);
    auto traces = sandbox.traces();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].program, "tov-host-probe");
}

TEST(Records, EventLogEntriesUseTheCatalogue)
{
    Sandbox sandbox;
    // The id travels as decimal text, and the probe turns it back into a number to look up the
    // catalogue.
    ASSERT_EQ(probe(sandbox, {"log", "2", std::to_string(kMsgSocketSetUp), "/var/rvl/.tovcups"}).exit_code, 0);
    ASSERT_EQ(probe(sandbox, {"signal-log"}).exit_code, 0);
    auto events = sandbox.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, 2);
    EXPECT_NE(events[0].text.find("/var/rvl/.tovcups"), std::string::npos);
    EXPECT_EQ(events[1].level, 3);
    // 10 is the number of SIGUSR1 on Linux for x86 and ARM.
    EXPECT_NE(events[1].text.find("10"), std::string::npos) << "SIGUSR1 from inside its handler";
}

TEST(Records, LogFolderIsMadeWhenMissing)
{
    Sandbox first;
    first.without_log_dir = true;
    auto result = probe(first, {"loginit"});
    EXPECT_EQ(result.out, "1\n") << result.err;

    // A second sandbox, so that nothing the first run did can help: here a trace alone, without
    // the init call, has to make the folder.
    Sandbox sandbox;
    sandbox.without_log_dir = true;
    ASSERT_EQ(probe(sandbox, {"trace", "111", "2", "made"}).exit_code, 0);
    // The folder was made inside the namespace's private /var.
    struct stat st {};
    ASSERT_EQ(stat((sandbox.root + "/upper/log/rvl").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the set-id and sticky bits in the comparison, so none of them may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_NE(tovtest::read_file(sandbox.root + "/upper/log/rvl/trace.log").find("\tmade\n"), std::string::npos);
}

TEST(Records, ConcurrentWritersNeverInterleave)
{
    Sandbox sandbox;
    std::vector<std::unique_ptr<tovtest::Process>> writers;
    // All four writers are started before the first wait, so that their runs can overlap; waiting
    // inside this loop would run them one after another and test nothing.
    for (int i = 0; i < 4; ++i) {
        RunOptions options;
        options.sandbox = &sandbox;
        options.args = {"burst", "500", "w" + std::to_string(i)};
        writers.push_back(std::make_unique<tovtest::Process>(tovtest::bin("tov-host-probe"), options));
    }
    for (auto& w : writers)
        ASSERT_EQ(w->wait().exit_code, 0);
    auto traces = sandbox.traces();
    // 4 writers with 500 records each.
    ASSERT_EQ(traces.size(), 2000u);
    std::set<std::string> seen;
    for (const auto& t : traces) {
        char tag[8] = {};
        int i = -1;
        // %7s leaves room for the terminator in the 8-byte tag. The number read here rebuilds the
        // whole expected text, so a record with another writer's bytes in it cannot match.
        ASSERT_EQ(sscanf(t.text.c_str(), "%7s record %d", tag, &i), 2) << t.text;
        char expected[300];
        snprintf(expected, sizeof(expected), "%s record %d %0200d", tag, i, i);
        EXPECT_EQ(t.text, expected);
        seen.insert(t.text);
    }
    // Together with the count above, this shows that no record was lost and another written twice.
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(Records, WatchTracesKeepTheCallersLocation)
{
    Sandbox sandbox;
    ASSERT_EQ(probe(sandbox, {"watch", "2", "[MS_Daemon] In."}).exit_code, 0);
    auto traces = sandbox.watch_traces();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].module, 218);
    EXPECT_EQ(traces[0].file, "monitor/probe");
    EXPECT_EQ(traces[0].function, "main");
    // The probe passes its own __LINE__, which moves with every edit there, so only its sign is
    // checked.
    EXPECT_GT(traces[0].line, 0);
    EXPECT_EQ(traces[0].text, "[MS_Daemon] In.");
}

TEST(Records, FilesAreMadeReadableByRootAndAdmOnly)
{
    Sandbox sandbox;
    // The child inherits this umask. Applied to 0640 it would leave 0600, so the check below
    // passes only if the mode is set regardless of it. The umask belongs to the whole test process
    // and is put back after the runs.
    mode_t saved = umask(077); // the mode is the file's own, whatever the umask
    ASSERT_EQ(probe(sandbox, {"trace", "111", "2", "user alice printed /home/alice/x"}).exit_code, 0);
    ASSERT_EQ(probe(sandbox, {"log", "2", std::to_string(kMsgSocketSetUp), "/var/rvl/.tovcups"}).exit_code, 0);
    umask(saved);
    for (const char* name : {"/trace.log", "/event.log"}) {
        struct stat st {};
        ASSERT_EQ(stat((sandbox.log + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
        EXPECT_EQ(st.st_uid, 0u) << name;
        // Group 4 is adm on Debian and its relatives.
        EXPECT_EQ(st.st_gid, 4u) << name << ": group adm";
    }
    struct stat dir {};
    ASSERT_EQ(stat(sandbox.log.c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0755u) << "the folder is left as it was";
    EXPECT_TRUE(sandbox.syslog().empty()) << "records that reach their file go nowhere else";
}

// A user may not write the root-owned files: each record goes to the system
// log under the program's name, the level giving the severity (LOG_USER).
TEST(Records, RecordsAUserMayNotWriteGoToTheSystemLog)
{
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    Sandbox sandbox;
    // This run makes the file under the default ids, so the user's records below meet one they may
    // not write. Its text is also what must remain there alone at the end.
    ASSERT_EQ(probe(sandbox, {"trace", "111", "2", "root's record"}).exit_code, 0);
    struct Case {
        std::vector<std::string> args;
        // Facility and severity in one number: LOG_USER is 8, and level 4 becomes severity 3
        // (error), giving 11.
        int priority;
        std::string message;
    };
    // The expected fields are separated by tabs: the sort of record, module, level, file,
    // function, line, text. An event has no module, and an empty file and function leave three
    // tabs in a row. The watch row stops before the line number, which is not fixed.
    const std::vector<Case> cases = {
        {{"trace", "112", "1", "detail"}, 8 | 7, "trace\t112\t1\t\t\t0\tdetail"},
        {{"trace", "112", "2", "two\nlines"}, 8 | 6, "trace\t112\t2\t\t\t0\ttwo\\nlines"},
        {{"trace", "113", "3", "notable"}, 8 | 5, "trace\t113\t3\t\t\t0\tnotable"},
        {{"trace", "113", "4", "error"}, 8 | 3, "trace\t113\t4\t\t\t0\terror"},
        {{"log", "5", std::to_string(kMsgSelectFailed), ""}, 8 | 2,
         "event\t5\t\t\t0\tStopped accepting print administration clients: select failed."},
        {{"watch", "2", "[MS_Daemon] In."}, 8 | 6, "watch\t218\t2\tmonitor/probe\tmain\t"},
    };
    // One run at a time, each finished before the next, so that the messages can be matched to the
    // cases by index.
    for (const auto& c : cases) {
        auto r = probe(sandbox, c.args, &user);
        EXPECT_EQ(r.exit_code, 0) << c.message;
        EXPECT_EQ(r.out, "") << "never on standard output";
        EXPECT_EQ(r.err, "") << "never on standard error";
    }
    auto messages = sandbox.syslog();
    ASSERT_EQ(messages.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].message);
        EXPECT_EQ(messages[i].priority, cases[i].priority);
        EXPECT_EQ(messages[i].program, "tov-host-probe");
        EXPECT_GT(messages[i].pid, 0);
        // rfind from position 0 finds the text only at the start, so this is a prefix test.
        EXPECT_EQ(messages[i].message.rfind(cases[i].message, 0), 0u) << messages[i].raw;
        EXPECT_EQ(messages[i].raw.find('\n'), std::string::npos);
    }
    EXPECT_EQ(sandbox.trace_texts(), std::vector<std::string> {"root's record"}) << "the file is unchanged";
    EXPECT_TRUE(sandbox.events().empty());
}

TEST(Records, SignalHandlerEntriesReachTheSystemLogToo)
{
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    Sandbox sandbox;
    ASSERT_EQ(probe(sandbox, {"signal-log"}, &user).exit_code, 0);
    auto events = sandbox.syslog_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, 3);
    // Level 3 becomes severity 5 (notice), which with LOG_USER makes 13.
    EXPECT_EQ(events[0].priority, 8 | 5);
    EXPECT_NE(events[0].text.find("10"), std::string::npos) << "SIGUSR1 from inside its handler";
}

TEST(Records, LoggingStartsWhenEitherTheFileOrTheSystemLogTakesRecords)
{
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    struct Case {
        const char* name;
        bool as_user, with_syslog;
        std::string init;
    };
    // Root can write the file and so needs no system log; a user depends on it, and with neither
    // the init reports 0.
    const Case cases[] = {
        {"root, no system log", false, false, "1\n"},
        {"user, system log", true, true, "1\n"},
        {"user, no system log", true, false, "0\n"},
    };
    for (const auto& c : cases) {
        Sandbox sandbox;
        sandbox.without_syslog = !c.with_syslog;
        auto r = probe(sandbox, {"loginit"}, c.as_user ? &user : nullptr);
        EXPECT_EQ(r.out, c.init) << c.name << r.err;
    }
}

TEST(SessionPrint, WriteRequestReachesTheServiceWithItsStatus)
{
    Sandbox sandbox;
    // The probe finds this socket under /var/rvl, so the service has to be listening before the
    // first run.
    tovsim::PrintServicePeer service(sandbox.rvl + "/.tovspool");
    ASSERT_TRUE(service.ok());
    // The service reads the file it is handed: the jobs are files the probe sees
    // at /var/rvl, where the sandbox shows its run-time folder.
    for (const char* name : {"/job", "/job2"}) {
        FILE* f = fopen((sandbox.rvl + name).c_str(), "w");
        ASSERT_NE(f, nullptr) << name;
        fputs("data\n", f);
        fclose(f);
    }
    // Any non-zero status would do: the probe prints what the write call returned, so "7" shows
    // that the service's own status came back unchanged.
    service.set_write_status(7);
    EXPECT_EQ(probe(sandbox, {"write", "/var/rvl/job", "Office", "3", "12", "alice"}).out, "7\n");
    service.set_write_status(0);
    // The probe turns "-" into a null session pointer, which must arrive as no session id, not as
    // 0; the empty printer name arrives as empty.
    EXPECT_EQ(probe(sandbox, {"write", "/var/rvl/job2", "", "1", "-", "bob"}).out, "0\n");
    auto jobs = service.jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].file_name, "/var/rvl/job");
    EXPECT_EQ(jobs[0].printer_name, "Office");
    EXPECT_EQ(jobs[0].copies, 3u);
    EXPECT_EQ(jobs[0].session_id, std::optional<uint32_t>(12));
    EXPECT_EQ(jobs[0].user_name, "alice");
    EXPECT_EQ(jobs[1].session_id, std::nullopt);
    EXPECT_EQ(jobs[1].printer_name, "");
    EXPECT_EQ(jobs[1].user_name, "bob");
}

TEST(SessionPrint, EnumReturnsTheListItIsTold)
{
    Sandbox sandbox;
    tovsim::PrintServicePeer service(sandbox.rvl + "/.tovspool");
    service.set_printers({{"A", "drv", "port", "c1"}, {"BC", "", "", ""}});
    // The probe prints the count and then one line per printer with its fields separated by bars,
    // so a printer with a name alone shows as "BC|||".
    EXPECT_EQ(probe(sandbox, {"enum", "carol"}).out, "2\nA|drv|port|c1\nBC|||\n");
    EXPECT_EQ(service.enum_users(), std::vector<std::string>{"carol"});
}

TEST(SessionPrint, NoServiceMeansFailureAndNoPrinters)
{
    Sandbox sandbox;
    // No peer is made in this test, so the write must give some status other than 0; which one is
    // left open.
    EXPECT_NE(probe(sandbox, {"write", "/tmp/job", "", "1", "-", "bob"}).out, "0\n");
    // The probe sets its count to 99 before the call, so 0 shows that the failed call reset it.
    EXPECT_EQ(probe(sandbox, {"enum", "bob"}).out, "0\n");
}

} // namespace
