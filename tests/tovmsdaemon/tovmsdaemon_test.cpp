// tovmsdaemon: the restart through the service command found on PATH, and the
// traces of a restart that cannot be started, as root and as a plain user.
#include "harness.h"
#include "tov_trace_ids.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kProgram = "tovmsdaemon";
constexpr const char* kSourceFile = "monitor/tovmsdaemon/ms_daemon";

// The expected trace texts are also the formats looked up in the daemon's source by line_of, so a
// changed wording there shows up as both a text and a line mismatch.
constexpr const char* kIn = "[MS_Daemon] In.";
constexpr const char* kCost = "Restart cost time is %ld seconds and %ld Microseconds about %ld Milliseconds.";

// A service command that shows how it was called and ends with its own status.
const std::string kServiceScript = "#!/bin/sh\n"
                                   "echo \"args:$*\"\n"
                                   "echo \"uid:$(/usr/bin/id -u)\"\n"
                                   "exit 42\n";

// Line of the source holding the trace call of format: the records carry it.
int line_of(const std::string& format)
{
    std::istringstream source(tovtest::read_file(TOV_MS_DAEMON_SOURCE));
    std::string text;
    int number = 0, found = 0;
    while (std::getline(source, text)) {
        ++number;
        if (text.find("MS_TRACE(") != std::string::npos && text.find("\"" + format + "\"") != std::string::npos)
            found = found ? -1 : number;
    }
    return found;
}

// One run of the daemon in its own sandbox. The sandbox is declared before path_dir because
// path_dir's initializer reads sandbox.root.
struct Restart {
    tovtest::Sandbox sandbox;
    std::string path_dir = sandbox.root + "/path";

    // Without the service the directory still exists but is empty, so the search of PATH ends in
    // "No such file or directory".
    explicit Restart(bool with_service)
    {
        mkdir(path_dir.c_str(), 0755);
        if (with_service)
            tovtest::write_file(path_dir + "/service", kServiceScript, 0755);
    }

    tovtest::RunResult run(const tovtest::TestUser* user)
    {
        tovtest::RunOptions options;
        options.args = {"ignored", "arguments"};
        options.sandbox = &sandbox;
        // PATH holds this directory alone, so no service command of the host can be picked up.
        // This is also why the script calls id by its full path.
        options.env["PATH"] = path_dir;
        if (user) {
            options.uid = user->uid;
            options.gid = user->gid;
        }
        // traces() picks the place to look by this flag, so run() has to come before traces(),
        // records() and line_of_record().
        as_user = user != nullptr;
        return tovtest::run(tovtest::bin(kProgram), options);
    }

    // A plain user may not write the host's watch log: its records are in the
    // system log; root's are in the file, and nothing is in the other place.
    std::vector<tovtest::TraceRecord> traces() const
    {
        auto in_file = sandbox.watch_traces();
        auto in_syslog = sandbox.syslog_records("watch");
        EXPECT_TRUE((as_user ? in_file : in_syslog).empty());
        return as_user ? in_syslog : in_file;
    }

    // Level and text of each record, after checking its source location.
    std::vector<std::pair<int, std::string>> records() const
    {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& t : traces()) {
            EXPECT_EQ(t.module, kModMonitor) << t.text;
            EXPECT_EQ(t.file, kSourceFile) << t.text;
            EXPECT_EQ(t.function, "main") << t.text;
            out.push_back({t.level, t.text});
        }
        return out;
    }
    int line_of_record(size_t i) const { return traces().at(i).line; }
    bool as_user = false;
};

const std::string kSetuidFailed = "exec setuid command failed.[Operation not permitted]";

TEST(TovmsdaemonRestart, ServiceCommandTakesOverAsRoot)
{
    Restart restart(true);
    auto r = restart.run(nullptr);
    EXPECT_EQ(r.exit_code, 42) << "the exit status is the service command's own";
    EXPECT_EQ(r.out, "args:tovmonitorservice restart\nuid:0\n");
    EXPECT_EQ(r.err, "");
    // A single record is expected: once the service command has taken over the process, no cost or
    // Out record can follow.
    EXPECT_EQ(restart.records(), (std::vector<std::pair<int, std::string>> {{2, kIn}}));
    EXPECT_EQ(restart.line_of_record(0), line_of(kIn));
}

TEST(TovmsdaemonRestart, WithoutRootTheServiceCommandRunsAsTheCaller)
{
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    Restart restart(true);
    auto r = restart.run(&user);
    EXPECT_EQ(r.exit_code, 42);
    EXPECT_EQ(r.out, "args:tovmonitorservice restart\nuid:" + std::to_string(user.uid) + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(restart.records(), (std::vector<std::pair<int, std::string>> {{2, kIn}, {4, kSetuidFailed}}));
    // The lookup takes the format with %s, since the source does not hold the expanded error text.
    EXPECT_EQ(restart.line_of_record(1), line_of("exec setuid command failed.[%s]"));
}

TEST(TovmsdaemonRestart, MissingServiceCommandIsTracedWithTheTimeTaken)
{
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    Restart restart(false);
    auto r = restart.run(&user);
    // 255 is the low byte of -1, the value the last record shows as 0xffffffff.
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    auto records = restart.records();
    ASSERT_EQ(records.size(), 5u);
    long s = 0, u = 0, m = 0;
    // sscanf only recovers the three numbers. It does not report a mismatch in the text after the
    // last one, so the line is formatted again from them and compared as a whole below.
    ASSERT_EQ(sscanf(records[3].second.c_str(), kCost, &s, &u, &m), 3) << records[3].second;
    char cost[200];
    snprintf(cost, sizeof(cost), kCost, s, u, m);
    EXPECT_EQ(records, (std::vector<std::pair<int, std::string>> {
                           {2, kIn},
                           {4, kSetuidFailed},
                           {3, "exec restart monitor service command failed.[No such file or directory]"},
                           {2, cost},
                           {2, "[MS_Daemon] Out: ret=0xffffffff."}}));
    // For example 6 s and -1500 us give -1 + 6000 = 5999, as -1500 / 1000 is -1 in C++.
    EXPECT_EQ(m, u / 1000 + s * 1000) << "microseconds may be negative; the sum is truncated toward zero";
    // The difference of two microsecond parts, each from 0 to 999999, stays strictly between these
    // bounds.
    EXPECT_GT(u, -1000000);
    EXPECT_LT(u, 1000000);
    EXPECT_GE(m, 5000) << "the span includes the five-second wait";
    EXPECT_LT(m, 60000);

    const std::vector<std::string> formats = {kIn, "exec setuid command failed.[%s]",
                                              "exec restart monitor service command failed.[%s]", kCost,
                                              "[MS_Daemon] Out: ret=0x%x."};
    // The formats stand in the order of the records, so index i means the same trace in both. The
    // check above zero comes first because 0 or -1 would mean a missing or ambiguous format.
    for (size_t i = 0; i < formats.size(); ++i) {
        EXPECT_GT(line_of(formats[i]), 0) << formats[i];
        EXPECT_EQ(restart.line_of_record(i), line_of(formats[i])) << formats[i];
    }
}

} // namespace
