// cups-tov run directly, in a sandbox whose /var/spool/cups-tov and
// /var/rvl are private, against jobs that the real CUPS scheduler holds (so
// they stay among its active jobs while the backend looks them up).
#include "cups_support.h"
#include "harness.h"
#include "print_service.h"
#include "tov_trace_ids.h"
#include "tovspool.h"

#include "common/io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using tovtest::CupsQueue;
using tovtest::JobFile;
using tovtest::RunResult;
using tovtest::SwapOnCreate;
using tovtest::Sandbox;
using tovtest::TestUser;
using tovtest::Trace;
using tovtest::kHeldQueueUri;

// The discovery test compares all of standard output with this text, quotes and final newline
// included, so one extra byte of output fails it.
constexpr const char* kDiscoveryLine = "file cups-tov:/ \"Virtual TOV Printer\" \"CUPS-TOV\"\n";
constexpr const char* kUsageLine = "Usage: cups-tov job-id user title copies options [file]\n";

// GoogleTest builds a fresh fixture for each test, so the sandbox, its logs and its spool start
// anew and there is no print service until StartPeer is called. Within one test, records and
// handed-over jobs pile up over the runs, which is why the loops below count totals or look at the
// end of the log.
class BackendRun : public ::testing::Test {
protected:
    // The socket is made in the host folder that stands for /var/rvl in the sandbox. The status
    // set here is what the service answers to a write request; tests may change it between runs
    // with set_write_status.
    void StartPeer(int status = 0)
    {
        peer_ = std::make_unique<tovsim::PrintServicePeer>(sandbox_.rvl + "/.tovspool");
        ASSERT_TRUE(peer_->ok());
        peer_->set_write_status(status);
    }

    // With no uid and gid the backend runs as root, as the "Get uid: 0" record in DiscoveryAsRoot
    // shows. Empty input combined with a five-argument job means an empty job, not a missing one.
    RunResult Run(const std::vector<std::string>& args, const std::string& input = "",
                  std::optional<uid_t> uid = std::nullopt, std::optional<gid_t> gid = std::nullopt)
    {
        tovtest::RunOptions options;
        options.args = args;
        options.input = input;
        options.sandbox = &sandbox_;
        options.uid = uid;
        options.gid = gid;
        return tovtest::run(tovtest::bin("cups-tov"), options);
    }

    // Runs cups-tov through tov-deny-syscall, with one system call failing.
    RunResult RunDenying(const std::string& syscall, const std::vector<std::string>& args,
                         const std::string& input = "")
    {
        tovtest::RunOptions options;
        // The wrapper takes the system call's name, the errno value as a decimal number and the
        // program; the backend's own arguments must follow these. Denying dup for job 7 thus gives
        // "dup 24 <cups-tov> 7 ...", EMFILE being 24 on Linux.
        options.args = {syscall, std::to_string(EMFILE), tovtest::bin("cups-tov")};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.input = input;
        options.sandbox = &sandbox_;
        return tovtest::run(tovtest::bin("tov-deny-syscall"), options);
    }

    // A negative module number selects the records of all modules, which is needed where a check
    // also covers the spool folder code or the session lookup.
    std::vector<Trace> Traces(int module = kModBackend) const
    {
        std::vector<Trace> traces;
        for (const auto& r : sandbox_.traces())
            if (module < 0 || r.module == module)
                traces.push_back({r.module, r.level, r.text});
        return traces;
    }

    // Records of runs that could not write the trace file: in the system log.
    std::vector<Trace> SyslogTraces() const
    {
        std::vector<Trace> traces;
        for (const auto& r : sandbox_.syslog_traces())
            if (r.module == kModBackend)
                traces.push_back({r.module, r.level, r.text});
        return traces;
    }

    // Module, level and the whole text must match, but the place in the log does not matter. A
    // record of an earlier run in the same test matches too; texts that carry a job id or a queue
    // name tie the check to one job.
    bool Traced(const Trace& wanted) const
    {
        auto all = Traces(-1);
        return std::find(all.begin(), all.end(), wanted) != all.end();
    }

    // A queue with the name plus a unique suffix, and a job held in it.
    struct HeldJob {
        // Held through a pointer so that the struct can be returned from Hold while the queue
        // object itself stays in one place. Callers keep the struct in scope for as long as the
        // backend has to find the job.
        std::unique_ptr<CupsQueue> queue;
        int id = -1;
    };
    // The hold option keeps the scheduler from running the job, so one held job can serve many
    // runs of the backend. Its text "held job" is not what the tests compare: the data a run
    // spools comes from that run's standard input or file argument. Failures are recorded with
    // EXPECT, so the struct is returned even then.
    HeldJob Hold(const std::string& base)
    {
        HeldJob held;
        held.queue = std::make_unique<CupsQueue>(base + tovtest::UniqueSuffix(), kHeldQueueUri, user_.name);
        EXPECT_TRUE(held.queue->ok()) << held.queue->error;
        std::string error;
        held.id = tovtest::SubmitJob(held.queue->name(), user_, {"-H", "hold"}, "held job", &error);
        EXPECT_GT(held.id, 0) << error;
        return held;
    }

    // Five arguments in the order of the usage line, with no file, which makes the backend read
    // standard input. A test that wants the file form appends the path as the sixth argument.
    std::vector<std::string> JobArgs(int id, const std::string& copies = "1") const
    {
        return {std::to_string(id), user_.name, "title", copies, "options"};
    }

    // The host's name for the folder. The backend knows the same folder as
    // /var/spool/cups-tov/<user>, so paths in its records and requests are compared through
    // SpoolPathSeenInside, while file checks from the test use this one.
    std::string UserDir() const { return sandbox_.spool + "/" + user_.name; }
    std::string SpoolPathSeenInside(const std::string& name) const
    {
        return "/var/spool/cups-tov/" + user_.name + "/" + name;
    }

    Sandbox sandbox_;
    TestUser user_;
    // Declared last and therefore destroyed first, while the sandbox that holds its socket folder
    // still exists.
    std::unique_ptr<tovsim::PrintServicePeer> peer_;
};

// ---- before any job is looked at ---------------------------------------------

TEST_F(BackendRun, DiscoveryAsRoot)
{
    RunResult r = Run({});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kDiscoveryLine);
    EXPECT_EQ(r.err, "");
    // Equality of the whole list also proves that the backend module records nothing more on a
    // discovery run.
    EXPECT_EQ(Traces(), (std::vector<Trace>{{kModBackend, 2, "Get uid: 0"}, {kModBackend, 2, "Get euid: 0"}}));
}

// The held job, the data file and the listening service are all in order here, so the missing root
// identity is the one thing that can stop the second run.
TEST_F(BackendRun, WithoutRootNothingIsDoneAndTheStatusIs0)
{
    ASSERT_TRUE(user_.ok());
    HeldJob held = Hold("Office:dsk12");
    StartPeer();
    JobFile data("data");
    std::vector<std::string> job = JobArgs(held.id);
    job.push_back(data.path);
    std::string uid = std::to_string(user_.uid);
    // Grows along with the system log, which keeps the records of both runs: three are expected
    // after the first run and six after the second.
    std::vector<Trace> expected;
    for (const auto& args : {std::vector<std::string>{}, job}) {
        RunResult r = Run(args, "", user_.uid, user_.gid);
        EXPECT_EQ(r.exit_code, 0) << args.size();
        EXPECT_EQ(r.out, "") << "no discovery line without root";
        EXPECT_EQ(r.err, "");
        expected.push_back({kModBackend, 2, "Get uid: " + uid});
        expected.push_back({kModBackend, 2, "Get euid: " + uid});
        expected.push_back({kModBackend, 4, "Cannot set root privileges!"});
        // The user may not write the host's root-owned trace file: the
        // records are in the system log, under the backend's name.
        EXPECT_EQ(SyslogTraces(), expected);
        // Checked over all modules, since a trace file with even one record would mean that the
        // records were split between two logs.
        EXPECT_TRUE(Traces(-1).empty());
        EXPECT_TRUE(tovtest::SpoolFiles(UserDir()).empty());
        EXPECT_TRUE(peer_->jobs().empty());
    }
    for (const auto& r : sandbox_.syslog_traces()) {
        EXPECT_EQ(r.program, "cups-tov");
        // A syslog priority is the facility times eight plus the severity. The user facility is 1,
        // so level 4 gives 1 << 3 | 3 = 11 (error) and the other records give 1 << 3 | 6 = 14
        // (information).
        EXPECT_EQ(r.priority, r.level == 4 ? (1 << 3 | 3) : (1 << 3 | 6)) << "LOG_USER, err or info";
    }
}

TEST_F(BackendRun, WrongArgumentCountsGiveTheUsageLine)
{
    // The counts leave out the program name. 0 is missing because it asks for discovery, 5 and 6
    // because they are a job from standard input and a job from a file.
    for (size_t count : {1, 2, 3, 4, 7, 8}) {
        std::vector<std::string> args(count, "1");
        RunResult r = Run(args);
        EXPECT_EQ(r.exit_code, 0) << count;
        EXPECT_EQ(r.err, kUsageLine) << count;
        EXPECT_EQ(r.out, "") << count;
    }
}

TEST_F(BackendRun, AJobThatIsNotActiveFails)
{
    // The largest signed 32-bit number, an id that no job on the test host is expected to have.
    // The lookup then yields no session, which the trace prints as 4294967295, that is -1 read as
    // an unsigned 32-bit number.
    RunResult r = Run({"2147483647", "root", "title", "1", "options"});
    EXPECT_EQ(r.exit_code, 1);
    auto traces = Traces();
    // Must come before the next line: with fewer than two records, size() - 2 would wrap around to
    // a huge index.
    ASSERT_GE(traces.size(), 2u);
    EXPECT_EQ(traces[traces.size() - 2], (Trace{kModBackend, 4, "Can't get printer name from job id 2147483647"}));
    EXPECT_EQ(traces.back(), (Trace{kModBackend, 2, "Get session id 4294967295 from print job id 2147483647"}));
}

// ---- the session of a queue name ----------------------------------------------

TEST_F(BackendRun, SessionIdComesFromBehindTheLastColon)
{
    ASSERT_TRUE(user_.ok());
    StartPeer();
    JobFile data("data");
    // The number is looked for in the name's tail from the last colon. In ":app3dsk4" the desktop
    // prefix at index 5 wins over the app prefix at 1 and gives 4; in ":dskapp5" no digit follows
    // "dsk", so the session is 0, which is still a valid one. "dsk5:lp" has its prefix before the
    // colon, and a colon as the very first character gives no session. 4294967301 is 2^32 + 5 and
    // is cut down to 5.
    struct Case {
        const char* queue;
        std::optional<uint32_t> session;
        const char* prefix_trace;
    } cases[] = {
        {"LaserJet:dsk12", 12, "Get desktop prefix at 1"},
        {"Office:user:app7x", 7, "Get app prefix at 1"},
        {"Office:app3dsk4", 4, "Get desktop prefix at 5"},
        {"Office:dskapp5", 0, "Get desktop prefix at 1"},
        {"dsk5:lp", std::nullopt, nullptr},
        {"Printer", std::nullopt, nullptr},
        {":dsk3", std::nullopt, nullptr},
        {"Office:dsk4294967301", 5, "Get desktop prefix at 1"}, // the low 32 bits
    };
    // Total of jobs the service should hold so far. It rises for cases with a session and must
    // stay put for the others, so a job handed over by mistake shows at once.
    size_t handed_over = 0;
    for (const auto& c : cases) {
        // Hold adds the unique suffix behind the number. The expected sessions therefore rely on a
        // suffix that does not begin with a digit and has no colon in it.
        HeldJob held = Hold(c.queue);
        std::vector<std::string> args = JobArgs(held.id);
        args.push_back(data.path);
        RunResult r = Run(args);
        // A queue without a session appears in the trace as 4294967295, the same value as in
        // AJobThatIsNotActiveFails.
        std::string expected_trace = "Get session id " + std::to_string(c.session.value_or(4294967295u)) +
                                     " from print job id " + std::to_string(held.id);
        EXPECT_TRUE(Traced({kModBackend, 2, expected_trace})) << c.queue;
        const std::string& name = held.queue->name();
        EXPECT_TRUE(Traced({kModBackend, 1, "get job id (" + std::to_string(held.id) +
                                                ") from the active print job queue " + name + "."}))
            << c.queue;
        if (c.prefix_trace) {
            // Taken from the real queue name, since the record quotes the tail with the unique
            // suffix. The parentheses in the next line are needed: they make a std::string first,
            // as two C strings cannot be added.
            std::string tail = name.substr(name.rfind(':'));
            EXPECT_TRUE(Traced({kModBackend, 1, c.prefix_trace + (" in string " + tail)})) << c.queue;
        }
        if (!c.session) {
            EXPECT_EQ(r.exit_code, 1) << c.queue;
            EXPECT_EQ(peer_->jobs().size(), handed_over) << c.queue;
            continue;
        }
        EXPECT_EQ(r.exit_code, 0) << c.queue;
        ASSERT_EQ(peer_->jobs().size(), ++handed_over) << c.queue;
        EXPECT_EQ(peer_->jobs().back().session_id, c.session) << c.queue;
    }
}

// ---- copies, user, spool file ---------------------------------------------------

TEST_F(BackendRun, CopiesBelowOneOrNotANumberBecomeOne)
{
    ASSERT_TRUE(user_.ok());
    StartPeer();
    HeldJob held = Hold("Office:dsk2");
    JobFile data("data");
    // The argument is text and the count in the request is unsigned. Taken over unchecked, "-3"
    // would arrive as 4294967293 copies; the expected value is 1, as for "0" and for text without
    // a number.
    struct Case {
        const char* argument;
        unsigned copies;
    } cases[] = {{"0", 1}, {"-3", 1}, {"many", 1}, {"5", 5}, {"1", 1}};
    for (const auto& c : cases) {
        std::vector<std::string> args = JobArgs(held.id, c.argument);
        args.push_back(data.path);
        EXPECT_EQ(Run(args).exit_code, 0) << c.argument;
        // Guards the next line, since back() on an empty list is undefined.
        ASSERT_FALSE(peer_->jobs().empty());
        EXPECT_EQ(peer_->jobs().back().copies, c.copies) << c.argument;
        EXPECT_TRUE(Traced({kModBackend, 2, "Copy number is " + std::to_string(c.copies) + "."}));
    }
}

TEST_F(BackendRun, StandardInputAndAFileGiveTheSameSpoolFileOwnedByTheUser)
{
    ASSERT_TRUE(user_.ok());
    StartPeer();
    HeldJob held = Hold("Office:dsk12");
    std::string data = tovtest::JobData(300000, 7);
    JobFile file(data);

    // Both runs use the same job, copies and data, so the two spool files and requests may differ
    // in nothing but the file name.
    RunResult from_stdin = Run(JobArgs(held.id, "2"), data);
    EXPECT_EQ(from_stdin.exit_code, 0) << from_stdin.err;
    std::vector<std::string> args = JobArgs(held.id, "2");
    args.push_back(file.path);
    RunResult from_file = Run(args);
    EXPECT_EQ(from_file.exit_code, 0) << from_file.err;
    EXPECT_TRUE(Traced({kModBackend, 2, "Read from standard input."}));
    EXPECT_TRUE(Traced({kModBackend, 2, "Read from file."}));

    struct stat dir {};
    ASSERT_EQ(stat(UserDir().c_str(), &dir), 0);
    EXPECT_EQ(dir.st_uid, user_.uid);
    EXPECT_EQ(dir.st_gid, user_.gid);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);

    auto names = tovtest::SpoolFiles(UserDir());
    ASSERT_EQ(names.size(), 2u);
    auto jobs = peer_->jobs();
    ASSERT_EQ(jobs.size(), 2u);
    // The directory listing and the requests need not come in the same order, so names are matched
    // through a set. Two distinct files that are both found in it mean that the two requests named
    // different files.
    std::set<std::string> handed_over;
    for (const auto& job : jobs) {
        handed_over.insert(job.file_name);
        EXPECT_EQ(job.session_id, std::optional<uint32_t>(12));
        EXPECT_EQ(job.copies, 2u);
        EXPECT_EQ(job.user_name, user_.name);
        EXPECT_EQ(job.printer_name, "");
    }
    for (const auto& name : names) {
        EXPECT_EQ(name.size(), 10u) << name; // "tov." and six characters
        EXPECT_EQ(handed_over.count(SpoolPathSeenInside(name)), 1u) << name;
        std::string path = UserDir() + "/" + name;
        struct stat st {};
        // lstat does not follow links, so a symbolic link under the spool file's name would fail
        // the S_ISREG check instead of passing for its target.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, user_.uid);
        EXPECT_EQ(st.st_gid, user_.gid);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_TRUE(tovtest::read_file(path) == data) << name;
    }
}

TEST_F(BackendRun, TheUserDirectoryIsReownedOnEveryRun)
{
    ASSERT_TRUE(user_.ok());
    StartPeer();
    HeldJob held = Hold("Office:dsk1");
    ASSERT_EQ(mkdir(UserDir().c_str(), 0755), 0);
    // mkdir's mode is reduced by the umask, chmod's is not, so this makes sure that the folder
    // really starts at 0777. The run has to bring it back to 0700 and give it to the user,
    // although it did not make it.
    ASSERT_EQ(chmod(UserDir().c_str(), 0777), 0);
    EXPECT_EQ(Run(JobArgs(held.id), "x").exit_code, 0);
    struct stat dir {};
    ASSERT_EQ(stat(UserDir().c_str(), &dir), 0);
    EXPECT_EQ(dir.st_uid, user_.uid);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
}

TEST_F(BackendRun, AnUnreadableFileFailsAndLeavesAnEmptySpoolFile)
{
    ASSERT_TRUE(user_.ok());
    StartPeer();
    HeldJob held = Hold("Office:dsk12");
    std::vector<std::string> args = JobArgs(held.id);
    args.push_back(sandbox_.root + "/no-such-file");
    EXPECT_EQ(Run(args).exit_code, 1);
    // One file, and an empty one: the spool file is made before the input turns out to be
    // unreadable, and it stays behind. The failure must still stop the hand-over, or the session
    // would print an empty job.
    auto names = tovtest::SpoolFiles(UserDir());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(tovtest::read_file(UserDir() + "/" + names[0]), "");
    EXPECT_TRUE(peer_->jobs().empty());
    EXPECT_TRUE(Traced({kModBackend, 4, "Parameter invalid."}));
}

TEST_F(BackendRun, AnUnknownUserEndsTheJobWithoutAFile)
{
    ASSERT_TRUE(user_.ok());
    StartPeer();
    HeldJob held = Hold("Office:dsk12");
    std::string stranger = "nosuch" + tovtest::UniqueSuffix();
    // The job id is a good one, so the session lookup succeeds and the run gets as far as the user
    // lookup. Status 0 tells the scheduler that the job is done, so it is not tried again.
    RunResult r = Run({std::to_string(held.id), stranger, "title", "1", "options"}, "data");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(Traces().back(), (Trace{kModBackend, 4, "Cannot get user information."}));
    DIR* spool = opendir(sandbox_.spool.c_str());
    ASSERT_NE(spool, nullptr);
    int entries = 0;
    // Skips "." and ".." along with other dot names and counts the rest; the stranger must not
    // even get a directory.
    while (dirent* entry = readdir(spool))
        entries += entry->d_name[0] != '.';
    closedir(spool);
    EXPECT_EQ(entries, 0);
    EXPECT_TRUE(peer_->jobs().empty());
}

TEST_F(BackendRun, TheServiceAnswerDecidesTheStatus)
{
    ASSERT_TRUE(user_.ok());
    HeldJob held = Hold("Office:dsk12");
    {
        // StartPeer has not been called yet, so the sandbox has no socket to connect to. The job
        // has to fail then as well, and the trace carries a code although no service answered.
        RunResult r = Run(JobArgs(held.id), "data"); // no service listening
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(Traces().back(), (Trace{kModBackend, 2, "RQL Write return:190."}));
    }
    StartPeer();
    // The exit status tells success from failure and nothing more: 5, -1 and 1 all become 1. The
    // answer itself is found in the trace, where -1 keeps its sign.
    for (int answer : {0, 5, -1, 1}) {
        peer_->set_write_status(answer);
        EXPECT_EQ(Run(JobArgs(held.id), "data").exit_code, answer == 0 ? 0 : 1) << answer;
        EXPECT_EQ(Traces().back(),
                  (Trace{kModBackend, 2, "RQL Write return:" + std::to_string(answer) + "."}));
    }
}

// ---- mended faults -----------------------------------------------------------------

TEST_F(BackendRun, AFailedDupOfStandardInputFailsTheJob)
{
    ASSERT_TRUE(user_.ok());
    StartPeer();
    HeldJob held = Hold("Office:dsk12");
    // Without a file argument the backend duplicates its standard input before reading it. With
    // dup refused there is no data to spool, and the run has to end with status 1 rather than go
    // on with an empty file.
    RunResult r = RunDenying("dup", JobArgs(held.id), "job data");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(Traced({kModBackend, 4, "Failed to duplicate standard input."}));
    EXPECT_TRUE(peer_->jobs().empty()) << "an empty spool file is never handed over";

    // A file argument needs no dup: the same run with one goes through.
    JobFile file("job data");
    std::vector<std::string> args = JobArgs(held.id);
    args.push_back(file.path);
    EXPECT_EQ(RunDenying("dup", args).exit_code, 0);
    // Counts both runs together: the refused one added nothing, the one with a file added one job.
    EXPECT_EQ(peer_->jobs().size(), 1u);
}

TEST_F(BackendRun, ASpoolThatCannotBePreparedFailsTheJob)
{
    ASSERT_TRUE(user_.ok());
    StartPeer();
    HeldJob held = Hold("Office:dsk12");
    // The records name the folder as the backend sees it, not by its host path.
    std::string dir_seen_inside = "/var/spool/cups-tov/" + user_.name;
    struct Case {
        const char* name;
        bool file_in_the_way; // a regular file where the user's directory belongs
        const char* denied;   // system call made to fail, or null
        // The records expected at the very end of the log, in the order written. For the folder
        // cases the spool folder code reports the failed step first and the backend then adds the
        // path.
        std::vector<Trace> last_traces;
        size_t spool_files;
    } cases[] = {
        {"directory cannot be made", true, nullptr,
         {{kModSpoolDir, 4, "Failed to create directory."},
          {kModBackend, 4, "Generate directory failed: " + dir_seen_inside + "."}}, 0},
        // The folder is changed through a descriptor, before the spool file
        // is made: a refused fchown or fchmod stops the job at the folder.
        {"directory cannot be given to the user", false, "fchown",
         {{kModSpoolDir, 4, "Failed to change directory owner."},
          {kModBackend, 4, "Modify directory failed: " + dir_seen_inside + "."}}, 0},
        {"directory mode cannot be set", false, "fchmod",
         {{kModSpoolDir, 4, "Failed to change directory mode."},
          {kModBackend, 4, "Modify directory failed: " + dir_seen_inside + "."}}, 0},
        {"spool file cannot be made", false, "openat-excl",
         {{kModBackend, 2, "Failed to create temp file."}, {kModBackend, 4, "Generate file failed."}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left, be it a folder or the regular file of the first case,
        // which would make the mkdir below fail.
        std::string reset = "rm -rf '" + UserDir() + "'";
        ASSERT_EQ(system(reset.c_str()), 0);
        if (c.file_in_the_way)
            ASSERT_TRUE(tovtest::write_file(UserDir(), "in the way"));
        else
            ASSERT_EQ(mkdir(UserDir().c_str(), 0700), 0);
        RunResult r = c.denied ? RunDenying(c.denied, JobArgs(held.id), "data") : Run(JobArgs(held.id), "data");
        EXPECT_EQ(r.exit_code, 1) << r.err;
        auto traces = Traces(-1);
        ASSERT_GE(traces.size(), c.last_traces.size());
        // Both iterators come from the same local copy of the log, and the size check above keeps
        // the subtraction from going before its start.
        EXPECT_EQ(std::vector<Trace>(traces.end() - c.last_traces.size(), traces.end()), c.last_traces);
        // In the first case the path is a regular file, so there is no folder to list.
        if (!c.file_in_the_way) {
            EXPECT_EQ(tovtest::SpoolFiles(UserDir()).size(), c.spool_files);
        }
    }
    EXPECT_TRUE(peer_->jobs().empty());
}

TEST_F(BackendRun, LoggingThatCannotStartFailsTheRun)
{
    ASSERT_TRUE(user_.ok());
    // The user cannot create the trace file in the root-owned folder, and
    // there is no system log to take the records instead.
    sandbox_.without_syslog = true;
    // Even a discovery run fails here. The same user with a system log gets status 0 in
    // WithoutRootNothingIsDoneAndTheStatusIs0, so logging has to come up before the check for root
    // is reached.
    RunResult r = Run({}, "", user_.uid, user_.gid);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Failed to init logging.\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(BackendRun, AFileSwappedInUnderTheSpoolFileNameIsNeverTouched)
{
    ASSERT_TRUE(user_.ok());
    StartPeer();
    HeldJob held = Hold("Office:dsk12");
    // The user's directory exists already, as after an earlier job.
    ASSERT_EQ(mkdir(UserDir().c_str(), 0700), 0);
    ASSERT_EQ(chown(UserDir().c_str(), user_.uid, user_.gid), 0);

    struct Case {
        const char* name;
        // Plain function pointers suffice because the lambdas capture nothing. Both take the
        // existing file first and the new name second, as symlink and link do.
        int (*make)(const char* target, const char* path);
    } cases[] = {{"symbolic link", [](const char* t, const char* p) { return symlink(t, p); }},
                 {"hard link", [](const char* t, const char* p) { return link(t, p); }}};
    for (const auto& c : cases) {
        // Kept outside the user's folder but within the sandbox's root. A hard link works within
        // one filesystem only, so the victim has to share one with the spool folder.
        std::string victim = sandbox_.root + "/victim";
        ASSERT_TRUE(tovtest::write_file(victim, "precious", 0644));
        ASSERT_EQ(chown(victim.c_str(), 0, 0), 0);

        // Runs when the backend creates its spool file, before the job's data is written. From
        // then on the name leads to the victim, while the backend's open descriptor still leads to
        // the file it made.
        SwapOnCreate swapper(UserDir(), [&](const std::string& path) {
            // symlink and link fail when the name exists already, and the spool file has it.
            // Making the link under another name and renaming it over the spool file replaces the
            // name in one step.
            std::string staged = UserDir() + "/.staged";
            ASSERT_EQ(c.make(victim.c_str(), staged.c_str()), 0) << strerror(errno);
            ASSERT_EQ(rename(staged.c_str(), path.c_str()), 0) << strerror(errno);
        });
        ASSERT_TRUE(swapper.ok()) << "fanotify: " << strerror(errno);
        RunResult r = Run(JobArgs(held.id), "job data that must not land in the victim");
        // The name no longer leads to the file the job was written to: the
        // job fails before the hand-over, and the victim goes nowhere.
        EXPECT_EQ(r.exit_code, 1) << c.name;
        // Without this check the test would prove nothing on a run where the swap never took
        // place.
        EXPECT_EQ(swapper.swapped(), 1) << c.name;
        EXPECT_TRUE(peer_->jobs().empty()) << c.name;

        struct stat st {};
        // Content, mode and owner are all compared, because writing, fchmod and fchown could each
        // reach the victim if the backend went by name. A spool file would show 0700 and the
        // user's id instead of 0644 and 0.
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_EQ(tovtest::read_file(victim), "precious") << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << c.name;
        EXPECT_EQ(st.st_uid, 0u) << c.name;
        EXPECT_EQ(st.st_gid, 0u) << c.name;
        unlink(victim.c_str());
    }
}

// The user removes, replaces or swaps what the spool path names while the
// job is being spooled (here: as the file is created). The backend hands
// over only a path that still leads to the file it wrote; otherwise the job
// fails, with one record saying why, and the scheduler keeps it.
TEST_F(BackendRun, ASpoolFileNoLongerAtItsPathIsNotHandedOver)
{
    ASSERT_TRUE(user_.ok());
    StartPeer();
    HeldJob held = Hold("Office:dsk12");
    const std::string other_dir = sandbox_.root + "/elsewhere";
    const std::string old_dir = UserDir() + ".old";
    // The end of the record is the system's text for ENOENT; a path that leads nowhere is reported
    // differently from one that leads to some other file.
    const std::string gone = "is gone before the hand-over: No such file or directory.";
    const std::string another = "is another file before the hand-over.";
    auto make_dir = [](const std::string& dir) { return mkdir(dir.c_str(), 0700) == 0; };
    auto put_file = [](const std::string& path) { return tovtest::write_file(path, "another file", 0600); };
    struct Case {
        const char* name;
        // Gets the spool file's full host path and its bare name, and returns whether all its
        // steps worked. The steps are joined with &&, so the first failure stops the rest and
        // leaves errno for the message below.
        std::function<bool(const std::string& path, const std::string& name)> change;
        std::string why; // "" when the path still leads to the file
    };
    const std::vector<Case> cases = {
        {"spool file removed", [](const std::string& path, const std::string&) { return unlink(path.c_str()) == 0; },
         gone},
        {"folder removed",
         [&](const std::string& path, const std::string&) {
             // rmdir takes empty folders only, so the file has to go first.
             return unlink(path.c_str()) == 0 && rmdir(UserDir().c_str()) == 0;
         },
         gone},
        {"folder renamed",
         [&](const std::string&, const std::string&) { return rename(UserDir().c_str(), old_dir.c_str()) == 0; },
         gone},
        {"spool file replaced by another file",
         [&](const std::string& path, const std::string&) {
             // Written outside the watched folder: an open inside it would wait for this very handler.
             std::string staged = sandbox_.root + "/staged";
             return put_file(staged) && rename(staged.c_str(), path.c_str()) == 0;
         },
         another},
        {"folder swapped for another folder",
         [&](const std::string&, const std::string& name) {
             // The new folder needs a file of the same name, or the path would lead nowhere and
             // the record would say "gone". The file that was written still exists, but in the
             // renamed folder.
             return rename(UserDir().c_str(), old_dir.c_str()) == 0 && make_dir(UserDir()) &&
                    put_file(UserDir() + "/" + name);
         },
         another},
        {"folder swapped for a link to another folder",
         [&](const std::string&, const std::string& name) {
             // The path leads through the link to a file that exists but is not the one written,
             // so checking that the name can be opened would not be enough.
             return rename(UserDir().c_str(), old_dir.c_str()) == 0 && make_dir(other_dir) &&
                    put_file(other_dir + "/" + name) && symlink(other_dir.c_str(), UserDir().c_str()) == 0;
         },
         another},
        // A link that leads back to the same file hands over what was written.
        {"folder renamed and linked back",
         [&](const std::string&, const std::string&) {
             // The folder has moved, yet the path still ends at the very file that was written.
             // What counts is which file the path reaches, not whether a link lies on the way.
             return rename(UserDir().c_str(), old_dir.c_str()) == 0 &&
                    symlink(old_dir.c_str(), UserDir().c_str()) == 0;
         },
         ""},
    };
    size_t handed_over = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three places are cleared, since a leftover old folder with a file in it would make
        // the next rename fail. Where the user's folder is a link, rm removes the link and not its
        // target, so the target is listed as well.
        ASSERT_EQ(system(("rm -rf '" + UserDir() + "' '" + old_dir + "' '" + other_dir + "'").c_str()), 0);
        ASSERT_TRUE(make_dir(UserDir()));
        ASSERT_EQ(chown(UserDir().c_str(), user_.uid, user_.gid), 0);
        // The file's name is known only once the backend has made it; the handler notes it for the
        // expected record below.
        std::string spooled;
        bool changed = false;
        {
            SwapOnCreate swapper(UserDir(), [&](const std::string& path) {
                spooled = path.substr(path.rfind('/') + 1);
                changed = c.change(path, spooled);
            });
            ASSERT_TRUE(swapper.ok()) << "fanotify: " << strerror(errno);
            std::string data = tovtest::JobData(100000, 5);
            RunResult r = Run(JobArgs(held.id), data);
            // Comes first because changed and spooled are set by the handler alone; without a swap
            // their values would mean nothing.
            ASSERT_EQ(swapper.swapped(), 1);
            ASSERT_TRUE(changed) << strerror(errno);
            if (c.why.empty()) {
                EXPECT_EQ(r.exit_code, 0);
                ASSERT_EQ(peer_->jobs().size(), ++handed_over);
                EXPECT_TRUE(peer_->jobs().back().file_content == data);
                continue;
            }
            EXPECT_EQ(r.exit_code, 1);
        }
        EXPECT_EQ(peer_->jobs().size(), handed_over) << "nothing reaches the service";
        auto traces = Traces();
        ASSERT_FALSE(traces.empty());
        EXPECT_EQ(traces.back(), (Trace{kModBackend, 4, "Spool file " + SpoolPathSeenInside(spooled) + " " + c.why}));
        int records = 0;
        for (const auto& t : traces)
            records += t.text.rfind("Spool file ", 0) == 0;
        EXPECT_EQ(records, 1) << "one record says why";
        // Counted over the whole test: clear the log for the next case.
        ASSERT_EQ(truncate((sandbox_.log + "/trace.log").c_str(), 0), 0);
    }
}

// The stand-in session print service reads the file it is handed, as a
// host's service would, and answers a failure when it cannot.
TEST(PrintServicePeer, AFileItCannotOpenOrReadIsAFailure)
{
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tovprint.XXXXXX";
    std::string dir = mkdtemp(pattern);
    // Made before the peer and so destroyed after it: the folder goes once the service using it is
    // gone, also when an ASSERT leaves the test early.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { (void)!system(("rm -rf '" + dir + "'").c_str()); }
    } cleanup {dir};
    tovsim::PrintServicePeer peer(dir + "/.tovspool");
    ASSERT_TRUE(peer.ok());
    peer.set_write_status(0);
    ASSERT_TRUE(tovtest::write_file(dir + "/job", "job data"));
    struct Case {
        // Sent as it is in the request; this test uses no sandbox, so the service opens the same
        // path.
        std::string file;
        int32_t answer;
        bool readable;
    };
    const std::vector<Case> cases = {
        {dir + "/job", 0, true},
        {dir + "/missing", tovsim::kPrintServiceUnreadableFile, false},
        {dir, tovsim::kPrintServiceUnreadableFile, false}, // a folder cannot be read
    };
    for (const auto& c : cases) {
        // Zeroed first: the name is copied without its terminator, and the zero bytes behind it
        // end the string. The path must therefore be shorter than the fileName field.
        TovSpoolWriteRequest record {};
        memcpy(record.request.fileName, c.file.data(), c.file.size());
        record.copies = 1;
        // A write request is the four-byte operation code followed directly by the record, both in
        // the machine's own byte order since the two ends share a host.
        unsigned char message[4 + sizeof(record)];
        uint32_t op = TOV_SPOOL_OP_WRITE;
        memcpy(message, &op, 4);
        memcpy(message + 4, &record, sizeof(record));
        int fd = tovhost::connect_unix((dir + "/.tovspool").c_str());
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(TovPrnTransSendData(fd, message, sizeof(message), 0), 0);
        // Filled in by the receive call with a buffer that the caller has to free.
        unsigned char* reply = nullptr;
        unsigned length = 0;
        ASSERT_EQ(TovPrnTransRecvData(fd, &reply, &length, 0), 0);
        close(fd);
        int32_t answer = -1;
        // The length is checked before the copy, so a short reply ends the test instead of being
        // read past its end.
        ASSERT_EQ(length, sizeof(answer)) << c.file;
        memcpy(&answer, reply, sizeof(answer));
        free(reply);
        EXPECT_EQ(answer, c.answer) << c.file;
        // The service also keeps the requests it refused, so the last entry belongs to the case
        // just sent.
        EXPECT_EQ(peer.jobs().back().answer, c.answer) << c.file;
        EXPECT_EQ(peer.jobs().back().file_readable, c.readable) << c.file;
    }
    EXPECT_EQ(peer.jobs().front().file_content, "job data");
}

} // namespace
