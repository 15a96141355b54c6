// cups-tov runs that meet in the user's spool folder: several first jobs of
// one user at once (the scheduler runs backends side by side), and a symbolic
// link standing where the user's folder belongs.
#include "cups_support.h"
#include "harness.h"
#include "print_service.h"
#include "tov_trace_ids.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tovtest::CupsQueue;
using tovtest::RunResult;
using tovtest::Sandbox;
using tovtest::TestUser;
using tovtest::Trace;
using tovtest::kHeldQueueUri;

// Checks how cups-tov prepares the user's spool folder by running the real program against a held
// job and a peer that receives what it hands over. The fixture builds user, queue, job and peer in
// that order, and both tests start the program with the same job arguments. One test lines up
// several shells at a lock file and lets them go together, the other runs the program once against
// a prepared link. Results are read from exit codes, the folder's owner and mode, the peer's jobs
// and the sandbox's traces.
constexpr int kParallelJobs = 8;
constexpr int kRounds = 6;

class SharedUserDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The steps depend on one another: the queue needs the user's name and the job needs the
        // queue. A failed ASSERT here keeps the test body from running.
        ASSERT_TRUE(user_.ok());
        queue_ = std::make_unique<CupsQueue>("Office:dsk12" + tovtest::UniqueSuffix(), kHeldQueueUri, user_.name);
        ASSERT_TRUE(queue_->ok()) << queue_->error;
        std::string error;
        job_ = tovtest::SubmitJob(queue_->name(), user_, {"-H", "hold"}, "held job", &error);
        ASSERT_GT(job_, 0) << error;
        peer_ = std::make_unique<tovsim::PrintServicePeer>(sandbox_.rvl + "/.tovspool");
        ASSERT_TRUE(peer_->ok());
    }

    std::vector<std::string> JobArgs() const
    {
        // CUPS backend order: job id, user, title, copies, options. With no sixth argument, a
        // backend takes the job data from standard input.
        return {std::to_string(job_), user_.name, "title", "1", "options"};
    }
    std::string UserDir() const { return sandbox_.spool + "/" + user_.name; }

    std::vector<Trace> Traces() const
    {
        std::vector<Trace> traces;
        for (const auto& r : sandbox_.traces())
            traces.push_back({r.module, r.level, r.text});
        return traces;
    }

    // Members are destroyed from the bottom up, so the peer goes before the sandbox whose folder
    // it works in, and the queue before its user.
    Sandbox sandbox_;
    TestUser user_;
    std::unique_ptr<CupsQueue> queue_;
    int job_ = -1;
    std::unique_ptr<tovsim::PrintServicePeer> peer_;
};

// A gate that holds started runs until it opens: each run waits for a shared
// lock of a file that the test holds locked exclusively, so all of them set
// off together once their sandboxes are in place.
class StartGate {
public:
    explicit StartGate(const std::string& dir) : path_(dir + "/gate"), ready_dir_(dir + "/ready")
    {
        mkdir(ready_dir_.c_str(), 0755);
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // Without the exclusive lock the gate would hold nobody back, so a failed lock is turned
        // into fd_ = -1 and shows up in ok().
        if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~StartGate()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // sh marks itself ready, then flock runs the program once the gate opens.
    tovtest::RunOptions Options(const Sandbox& sandbox, const std::string& program,
                                const std::vector<std::string>& args) const
    {
        tovtest::RunOptions options;
        options.sandbox = &sandbox;
        // The operand after the script becomes $0, the ready folder, and $1 is the gate file;
        // after the shift, "$@" is the program with its arguments. $$ gives each shell a mark of
        // its own, and a shell that cannot leave its mark never starts the program.
        options.args = {"-c", "gate=$1; shift; touch \"$0/$$\" && exec flock -s \"$gate\" \"$@\"", ready_dir_,
                        path_, program};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.input = "job data";
        return options;
    }
    bool AllReady(size_t count) const
    {
        // A mark is made before flock is reached, so a counted run may still be on its way to the
        // lock. If the gate is open by then, the shared lock is granted at once.
        return tovtest::eventually([&] { return Entries() >= count; }, 20000);
    }
    void Open()
    {
        // Shared locks do not exclude one another, so all waiting runs pass together.
        flock(fd_, LOCK_UN);
    }

private:
    size_t Entries() const
    {
        size_t n = 0;
        if (DIR* dir = opendir(ready_dir_.c_str())) {
            while (dirent* e = readdir(dir))
                n += e->d_name[0] != '.';
            closedir(dir);
        }
        return n;
    }
    std::string path_, ready_dir_;
    int fd_ = -1;
};

TEST_F(SharedUserDir, ParallelFirstJobsOfOneUserAllSucceed)
{
    // Runs on across the rounds because one peer serves them all: it must have 8 jobs after the
    // first round and 48 after the sixth.
    size_t handed_over = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // With the folder gone, the runs of this round are first jobs again and compete to create
        // it.
        std::string rm = "rm -rf '" + UserDir() + "'";
        ASSERT_EQ(system(rm.c_str()), 0);
        // A new gate folder per round keeps the marks of earlier rounds out of the count.
        std::string gate_dir = sandbox_.root + "/gate" + std::to_string(round);
        ASSERT_EQ(mkdir(gate_dir.c_str(), 0755), 0);
        StartGate gate(gate_dir);
        ASSERT_TRUE(gate.ok());

        std::vector<std::unique_ptr<tovtest::Process>> runs;
        for (int i = 0; i < kParallelJobs; ++i)
            runs.push_back(std::make_unique<tovtest::Process>(
                "/bin/sh", gate.Options(sandbox_, tovtest::bin("cups-tov"), JobArgs())));
        // Not an ASSERT: the gate must still be opened and the runs waited for when some of them
        // are late.
        EXPECT_TRUE(gate.AllReady(kParallelJobs)) << "not every run reached the gate; they start late";
        gate.Open();
        for (int i = 0; i < kParallelJobs; ++i) {
            RunResult r = runs[i]->wait();
            EXPECT_EQ(r.exit_code, 0) << "run " << i << ": " << r.err;
        }
        handed_over += kParallelJobs;
        EXPECT_TRUE(peer_->wait_for_jobs(handed_over, 10000));

        struct stat dir {};
        ASSERT_EQ(lstat(UserDir().c_str(), &dir), 0);
        EXPECT_TRUE(S_ISDIR(dir.st_mode));
        EXPECT_EQ(dir.st_uid, user_.uid);
        EXPECT_EQ(dir.st_gid, user_.gid);
        EXPECT_EQ(dir.st_mode & 07777, 0700u);
        // All runs carry the same job id, so eight files mean that no run wrote over another's.
        EXPECT_EQ(tovtest::SpoolFiles(UserDir()).size(), static_cast<size_t>(kParallelJobs));
    }
    for (const Trace& t : Traces())
        EXPECT_NE(t.level, kLevelError) << t;
}

TEST_F(SharedUserDir, ALinkAtTheUserFolderFailsTheJobAndIsLeftAlone)
{
    // A root-owned folder, and the user's name in the spool root linking to it.
    std::string target = sandbox_.spool + "/root-only";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(chown(target.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(target.c_str(), 0755), 0);
    // The relative target is resolved from the link's own folder, the spool root, so it reaches
    // root-only there.
    ASSERT_EQ(symlink("root-only", UserDir().c_str()), 0);

    tovtest::RunOptions options;
    options.sandbox = &sandbox_;
    options.args = JobArgs();
    RunResult r = tovtest::run(tovtest::bin("cups-tov"), options);
    EXPECT_EQ(r.exit_code, 1);

    struct stat st {};
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(lstat(UserDir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays as it was";
    EXPECT_TRUE(tovtest::SpoolFiles(target).empty());
    EXPECT_TRUE(peer_->jobs().empty());

    auto traces = Traces();
    // Keeps size() - 2 below from wrapping around when there are too few records.
    ASSERT_GE(traces.size(), 2u);
    EXPECT_EQ(traces[traces.size() - 2], (Trace{kModSpoolDir, kLevelError, "Failed to change directory owner."}));
    EXPECT_EQ(traces.back(),
              (Trace{kModBackend, kLevelError, "Modify directory failed: /var/spool/cups-tov/" + user_.name + "."}));
}

} // namespace
