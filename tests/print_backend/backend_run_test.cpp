// cups-tov run directly, in a sandbox whose /var/spool/cups-tov and
// /var/rvl are private, against jobs that the real CUPS scheduler holds (so
// they stay among its active jobs while the backend looks them up).
#include "cups_support.h"
#include "harness.h"
#include "print_service.h"
#include "tov_trace_ids.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using tovtest::CupsQueue;
using tovtest::JobFile;
using tovtest::RunResult;
using tovtest::Sandbox;
using tovtest::TestUser;
using tovtest::Trace;
using tovtest::kHeldQueueUri;

constexpr const char* kDiscoveryLine = "file cups-tov:/ \"Virtual TOV Printer\" \"CUPS-TOV\"\n";
constexpr const char* kUsageLine = "Usage: cups-tov job-id user title copies options [file]\n";

class BackendRun : public ::testing::Test {
protected:
    void StartPeer(int status = 0)
    {
        peer_ = std::make_unique<tovsim::PrintServicePeer>(sandbox_.rvl + "/.tovspool");
        ASSERT_TRUE(peer_->ok());
        peer_->set_write_status(status);
    }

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
        options.args = {syscall, std::to_string(EMFILE), tovtest::bin("cups-tov")};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.input = input;
        options.sandbox = &sandbox_;
        return tovtest::run(tovtest::bin("tov-deny-syscall"), options);
    }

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

    bool Traced(const Trace& wanted) const
    {
        auto all = Traces(-1);
        return std::find(all.begin(), all.end(), wanted) != all.end();
    }

    // A queue with the name plus a unique suffix, and a job held in it.
    struct HeldJob {
        std::unique_ptr<CupsQueue> queue;
        int id = -1;
    };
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

    std::vector<std::string> JobArgs(int id, const std::string& copies = "1") const
    {
        return {std::to_string(id), user_.name, "title", copies, "options"};
    }

    std::string UserDir() const { return sandbox_.spool + "/" + user_.name; }
    std::string SpoolPathSeenInside(const std::string& name) const
    {
        return "/var/spool/cups-tov/" + user_.name + "/" + name;
    }

    Sandbox sandbox_;
    TestUser user_;
    std::unique_ptr<tovsim::PrintServicePeer> peer_;
};

// ---- before any job is looked at ---------------------------------------------

TEST_F(BackendRun, DiscoveryAsRoot)
{
    RunResult r = Run({});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kDiscoveryLine);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Traces(), (std::vector<Trace>{{kModBackend, 2, "Get uid: 0"}, {kModBackend, 2, "Get euid: 0"}}));
}

TEST_F(BackendRun, WithoutRootNothingIsDoneAndTheStatusIs0)
{
    ASSERT_TRUE(user_.ok());
    HeldJob held = Hold("Office:dsk12");
    StartPeer();
    JobFile data("data");
    std::vector<std::string> job = JobArgs(held.id);
    job.push_back(data.path);
    std::string uid = std::to_string(user_.uid);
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
        EXPECT_TRUE(Traces(-1).empty());
        EXPECT_TRUE(tovtest::SpoolFiles(UserDir()).empty());
        EXPECT_TRUE(peer_->jobs().empty());
    }
    for (const auto& r : sandbox_.syslog_traces()) {
        EXPECT_EQ(r.program, "cups-tov");
        EXPECT_EQ(r.priority, r.level == 4 ? (1 << 3 | 3) : (1 << 3 | 6)) << "LOG_USER, err or info";
    }
}

TEST_F(BackendRun, WrongArgumentCountsGiveTheUsageLine)
{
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
    RunResult r = Run({"2147483647", "root", "title", "1", "options"});
    EXPECT_EQ(r.exit_code, 1);
    auto traces = Traces();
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
    size_t handed_over = 0;
    for (const auto& c : cases) {
        HeldJob held = Hold(c.queue);
        std::vector<std::string> args = JobArgs(held.id);
        args.push_back(data.path);
        RunResult r = Run(args);
        std::string expected_trace = "Get session id " + std::to_string(c.session.value_or(4294967295u)) +
                                     " from print job id " + std::to_string(held.id);
        EXPECT_TRUE(Traced({kModBackend, 2, expected_trace})) << c.queue;
        const std::string& name = held.queue->name();
        EXPECT_TRUE(Traced({kModBackend, 1, "get job id (" + std::to_string(held.id) +
                                                ") from the active print job queue " + name + "."}))
            << c.queue;
        if (c.prefix_trace) {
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
    struct Case {
        const char* argument;
        unsigned copies;
    } cases[] = {{"0", 1}, {"-3", 1}, {"many", 1}, {"5", 5}, {"1", 1}};
    for (const auto& c : cases) {
        std::vector<std::string> args = JobArgs(held.id, c.argument);
        args.push_back(data.path);
        EXPECT_EQ(Run(args).exit_code, 0) << c.argument;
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
    RunResult r = Run({std::to_string(held.id), stranger, "title", "1", "options"}, "data");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(Traces().back(), (Trace{kModBackend, 4, "Cannot get user information."}));
    DIR* spool = opendir(sandbox_.spool.c_str());
    ASSERT_NE(spool, nullptr);
    int entries = 0;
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
        RunResult r = Run(JobArgs(held.id), "data"); // no service listening
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(Traces().back(), (Trace{kModBackend, 2, "RQL Write return:190."}));
    }
    StartPeer();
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
    RunResult r = RunDenying("dup", JobArgs(held.id), "job data");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(Traced({kModBackend, 4, "Failed to duplicate standard input."}));
    EXPECT_TRUE(peer_->jobs().empty()) << "an empty spool file is never handed over";

    // A file argument needs no dup: the same run with one goes through.
    JobFile file("job data");
    std::vector<std::string> args = JobArgs(held.id);
    args.push_back(file.path);
    EXPECT_EQ(RunDenying("dup", args).exit_code, 0);
    EXPECT_EQ(peer_->jobs().size(), 1u);
}

TEST_F(BackendRun, ASpoolThatCannotBePreparedFailsTheJob)
{
    ASSERT_TRUE(user_.ok());
    StartPeer();
    HeldJob held = Hold("Office:dsk12");
    std::string dir_seen_inside = "/var/spool/cups-tov/" + user_.name;
    struct Case {
        const char* name;
        bool file_in_the_way; // a regular file where the user's directory belongs
        const char* denied;   // system call made to fail, or null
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
        EXPECT_EQ(std::vector<Trace>(traces.end() - c.last_traces.size(), traces.end()), c.last_traces);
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
    RunResult r = Run({}, "", user_.uid, user_.gid);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Failed to init logging.\n");
    EXPECT_EQ(r.out, "");
}

// Swaps every file named "tov.*" created in a folder for another object
// while its creator is still inside open(), that is before it can act on the
// file: the moment a user owning the folder could do it.
class SwapOnCreate {
public:
    SwapOnCreate(const std::string& dir, std::function<void(const std::string&)> swap)
        : dir_(dir), swap_(std::move(swap))
    {
        fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        if (fd_ < 0 || fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                                     dir.c_str()) != 0)
            return;
        if (pipe2(stop_, O_CLOEXEC) != 0)
            return;
        for (const auto& name : tovtest::SpoolFiles(dir_))
            seen_.insert(name);
        thread_ = std::thread([this] { Loop(); });
    }
    ~SwapOnCreate()
    {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {fd_, stop_[0], stop_[1]})
            if (fd >= 0)
                close(fd);
    }
    bool ok() const { return thread_.joinable(); }
    int swapped() const { return swapped_; }

private:
    void Loop()
    {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 || fds[1].revents)
                return;
            alignas(fanotify_event_metadata) char buffer[4096];
            ssize_t n = read(fd_, buffer, sizeof buffer);
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (; n > 0 && FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
                SwapNewFiles();
                fanotify_response allow {event->fd, FAN_ALLOW};
                (void)!write(fd_, &allow, sizeof allow);
                if (event->fd >= 0)
                    close(event->fd);
            }
        }
    }
    void SwapNewFiles()
    {
        for (const auto& name : tovtest::SpoolFiles(dir_)) {
            if (!seen_.insert(name).second)
                continue;
            swap_(dir_ + "/" + name);
            ++swapped_;
        }
    }
    std::string dir_;
    std::function<void(const std::string&)> swap_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::set<std::string> seen_;
    std::atomic<int> swapped_ {0};
    std::thread thread_;
};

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
        int (*make)(const char* target, const char* path);
    } cases[] = {{"symbolic link", [](const char* t, const char* p) { return symlink(t, p); }},
                 {"hard link", [](const char* t, const char* p) { return link(t, p); }}};
    for (const auto& c : cases) {
        std::string victim = sandbox_.root + "/victim";
        ASSERT_TRUE(tovtest::write_file(victim, "precious", 0644));
        ASSERT_EQ(chown(victim.c_str(), 0, 0), 0);

        SwapOnCreate swapper(UserDir(), [&](const std::string& path) {
            std::string staged = UserDir() + "/.staged";
            ASSERT_EQ(c.make(victim.c_str(), staged.c_str()), 0) << strerror(errno);
            ASSERT_EQ(rename(staged.c_str(), path.c_str()), 0) << strerror(errno);
        });
        ASSERT_TRUE(swapper.ok()) << "fanotify: " << strerror(errno);
        RunResult r = Run(JobArgs(held.id), "job data that must not land in the victim");
        EXPECT_EQ(r.exit_code, 0) << c.name;
        EXPECT_EQ(swapper.swapped(), 1) << c.name;

        struct stat st {};
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_EQ(tovtest::read_file(victim), "precious") << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << c.name;
        EXPECT_EQ(st.st_uid, 0u) << c.name;
        EXPECT_EQ(st.st_gid, 0u) << c.name;
        unlink(victim.c_str());
    }
}

} // namespace
