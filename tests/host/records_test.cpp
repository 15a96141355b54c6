// Trace and event records, and the session print calls, seen from a program
// run in a private mount namespace.
#include "harness.h"
#include "print_service.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sys/stat.h>

using tovtest::RunOptions;
using tovtest::Sandbox;

namespace {

tovtest::RunResult probe(const Sandbox& sandbox, std::vector<std::string> args)
{
    RunOptions options;
    options.sandbox = &sandbox;
    options.args = std::move(args);
    return tovtest::run(tovtest::bin("tov-host-probe"), options);
}

TEST(Records, TraceLineCarriesEveryField)
{
    Sandbox sandbox;
    ASSERT_EQ(probe(sandbox, {"trace", "114", "4", "two\nlines\tand tab"}).exit_code, 0);
    auto traces = sandbox.traces();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].program, "tov-host-probe");
    EXPECT_GT(traces[0].pid, 0);
    EXPECT_EQ(traces[0].module, 114);
    EXPECT_EQ(traces[0].level, 4);
    EXPECT_EQ(traces[0].text, "two\nlines\tand tab");
    EXPECT_EQ(traces[0].time.size(), 27u) << traces[0].time;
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
    ASSERT_EQ(probe(sandbox, {"log", "2", "65613", "/var/rvl/.tovcups"}).exit_code, 0);
    ASSERT_EQ(probe(sandbox, {"signal-log"}).exit_code, 0);
    auto events = sandbox.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, 2);
    EXPECT_NE(events[0].text.find("/var/rvl/.tovcups"), std::string::npos);
    EXPECT_EQ(events[1].level, 3);
    EXPECT_NE(events[1].text.find("10"), std::string::npos) << "SIGUSR1 from inside its handler";
}

TEST(Records, LogFolderIsMadeWhenMissing)
{
    Sandbox first;
    first.without_log_dir = true;
    auto result = probe(first, {"loginit"});
    EXPECT_EQ(result.out, "1\n") << result.err;

    Sandbox sandbox;
    sandbox.without_log_dir = true;
    ASSERT_EQ(probe(sandbox, {"trace", "111", "2", "made"}).exit_code, 0);
    // The folder was made inside the namespace's private /var.
    struct stat st {};
    ASSERT_EQ(stat((sandbox.root + "/upper/log/rvl").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_NE(tovtest::read_file(sandbox.root + "/upper/log/rvl/trace.log").find("\tmade\n"), std::string::npos);
}

TEST(Records, ConcurrentWritersNeverInterleave)
{
    Sandbox sandbox;
    std::vector<std::unique_ptr<tovtest::Process>> writers;
    for (int i = 0; i < 4; ++i) {
        RunOptions options;
        options.sandbox = &sandbox;
        options.args = {"burst", "500", "w" + std::to_string(i)};
        writers.push_back(std::make_unique<tovtest::Process>(tovtest::bin("tov-host-probe"), options));
    }
    for (auto& w : writers)
        ASSERT_EQ(w->wait().exit_code, 0);
    auto traces = sandbox.traces();
    ASSERT_EQ(traces.size(), 2000u);
    std::set<std::string> seen;
    for (const auto& t : traces) {
        char tag[8] = {};
        int i = -1;
        ASSERT_EQ(sscanf(t.text.c_str(), "%7s record %d", tag, &i), 2) << t.text;
        char expected[300];
        snprintf(expected, sizeof(expected), "%s record %d %0200d", tag, i, i);
        EXPECT_EQ(t.text, expected);
        seen.insert(t.text);
    }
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
    EXPECT_GT(traces[0].line, 0);
    EXPECT_EQ(traces[0].text, "[MS_Daemon] In.");
}

TEST(SessionPrint, WriteRequestReachesTheServiceWithItsStatus)
{
    Sandbox sandbox;
    tovsim::PrintServicePeer service(sandbox.rvl + "/.tovspool");
    ASSERT_TRUE(service.ok());
    service.set_write_status(7);
    EXPECT_EQ(probe(sandbox, {"write", "/tmp/job", "Office", "3", "12", "alice"}).out, "7\n");
    service.set_write_status(0);
    EXPECT_EQ(probe(sandbox, {"write", "/tmp/job2", "", "1", "-", "bob"}).out, "0\n");
    auto jobs = service.jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].file_name, "/tmp/job");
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
    EXPECT_EQ(probe(sandbox, {"enum", "carol"}).out, "2\nA|drv|port|c1\nBC|||\n");
    EXPECT_EQ(service.enum_users(), std::vector<std::string>{"carol"});
}

TEST(SessionPrint, NoServiceMeansFailureAndNoPrinters)
{
    Sandbox sandbox;
    EXPECT_NE(probe(sandbox, {"write", "/tmp/job", "", "1", "-", "bob"}).out, "0\n");
    EXPECT_EQ(probe(sandbox, {"enum", "bob"}).out, "0\n");
}

} // namespace
