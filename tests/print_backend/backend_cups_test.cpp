// cups-tov as the CUPS scheduler runs it: installed in the scheduler's
// backend folder (mode 0700, so it runs as root), jobs submitted with lp by
// a real user, the session print service at its host path. The scheduler
// runs the backend outside any sandbox, so these tests use the host's
// /var/rvl and /var/spool/cups-tov and clean up what they made there.
#include "cups_support.h"
#include "harness.h"
#include "print_service.h"
#include "tov_trace_ids.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tovtest::CupsQueue;
using tovtest::JobFile;
using tovtest::TestUser;

constexpr const char* kDeviceUri = "cups-tov:/";
constexpr const char* kServiceDir = "/var/rvl";
constexpr const char* kServicePath = "/var/rvl/.tovspool";
constexpr const char* kSpoolRoot = "/var/spool/cups-tov";
constexpr const char* kLogDir = "/var/log/rvl";

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void RemoveTree(const std::string& path)
{
    std::string command = "rm -rf '" + path + "'";
    (void)!system(command.c_str());
}

std::string ServerBin()
{
    tovtest::RunOptions options;
    options.args = {"--serverbin"};
    tovtest::RunResult r = tovtest::run("/usr/bin/cups-config", options);
    std::string dir = r.out.substr(0, r.out.find('\n'));
    return r.exit_code == 0 && !dir.empty() ? dir : "/usr/lib/cups";
}

// The built backend in the scheduler's backend folder, owned by root with
// mode 0700; put in place and taken away with rename, so the scheduler never
// sees half a file. A backend found there is kept aside and put back.
class InstalledBackend {
public:
    InstalledBackend() : target_(ServerBin() + "/backend/cups-tov"), saved_(target_ + ".kept-by-test")
    {
        if (Exists(target_) && link(target_.c_str(), saved_.c_str()) == 0)
            kept_ = true;
        std::string staged = target_ + ".XXXXXX";
        int fd = mkstemp(staged.data());
        if (fd < 0)
            return;
        std::string program = tovtest::read_file(tovtest::bin("cups-tov"));
        bool written = !program.empty() &&
                       write(fd, program.data(), program.size()) == static_cast<ssize_t>(program.size());
        bool owned = fchown(fd, 0, 0) == 0 && fchmod(fd, 0700) == 0;
        close(fd);
        ok_ = written && owned && rename(staged.c_str(), target_.c_str()) == 0;
        if (!ok_)
            unlink(staged.c_str());
    }
    ~InstalledBackend()
    {
        if (kept_)
            rename(saved_.c_str(), target_.c_str());
        else if (ok_)
            unlink(target_.c_str());
    }
    bool ok() const { return ok_; }

private:
    std::string target_, saved_;
    bool kept_ = false, ok_ = false;
};

class ScheduledBackend : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(backend_.ok()) << "cannot install cups-tov in the scheduler's backend folder";
        ASSERT_TRUE(user_.ok());
        made_service_dir_ = mkdir(kServiceDir, 0755) == 0;
        made_spool_root_ = !Exists(kSpoolRoot);
        made_log_dir_ = !Exists(kLogDir);
        peer_ = std::make_unique<tovsim::PrintServicePeer>(kServicePath);
        ASSERT_TRUE(peer_->ok());
    }
    void TearDown() override
    {
        peer_.reset();
        if (made_service_dir_)
            rmdir(kServiceDir);
        RemoveTree(UserDir());
        if (made_spool_root_)
            rmdir(kSpoolRoot);
        if (made_log_dir_) {
            // Only what the scheduled backend wrote; anything else keeps the folder.
            unlink((std::string(kLogDir) + "/trace.log").c_str());
            rmdir(kLogDir);
        }
    }

    std::string UserDir() const { return std::string(kSpoolRoot) + "/" + user_.name; }

    // Submits the job, waits for its end and returns its final state.
    int Print(const CupsQueue& queue, const std::vector<std::string>& lp_args, const std::string& input)
    {
        std::string error;
        int id = tovtest::SubmitJob(queue.name(), user_, lp_args, input, &error);
        EXPECT_GT(id, 0) << error;
        return id > 0 ? tovtest::WaitForJobEnd(queue.name(), id) : 0;
    }

    // The spool file of a request: "tov." and six characters in the user's
    // directory, owned by the user and the user's group, mode 0700, holding
    // exactly the job's data.
    void ExpectSpoolFile(const tovsim::PrintJobRequest& job, const std::string& data)
    {
        std::string prefix = UserDir() + "/tov.";
        ASSERT_EQ(job.file_name.rfind(prefix, 0), 0u) << job.file_name;
        EXPECT_EQ(job.file_name.size(), prefix.size() + 6) << job.file_name;
        struct stat st {};
        ASSERT_EQ(lstat(job.file_name.c_str(), &st), 0) << job.file_name;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, user_.uid);
        EXPECT_EQ(st.st_gid, user_.gid);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_TRUE(tovtest::read_file(job.file_name) == data) << job.file_name;
        EXPECT_TRUE(job.file_content == data) << "what the service found when the file was handed over";
    }

    InstalledBackend backend_;
    TestUser user_;
    std::unique_ptr<tovsim::PrintServicePeer> peer_;
    bool made_service_dir_ = false, made_spool_root_ = false, made_log_dir_ = false;
};

TEST_F(ScheduledBackend, JobsFromAFileAndFromStandardInputReachTheSession)
{
    CupsQueue queue("Office:dsk12" + tovtest::UniqueSuffix(), kDeviceUri, user_.name);
    ASSERT_TRUE(queue.ok()) << queue.error;
    std::string from_file = tovtest::JobData(200000, 1);
    std::string from_stdin = tovtest::JobData(70001, 2);
    JobFile file(from_file);

    EXPECT_EQ(Print(queue, {file.path}, ""), IPP_JSTATE_COMPLETED);
    EXPECT_EQ(Print(queue, {"-n", "3"}, from_stdin), IPP_JSTATE_COMPLETED);

    ASSERT_TRUE(peer_->wait_for_jobs(2, 10000));
    auto jobs = peer_->jobs();
    ASSERT_EQ(jobs.size(), 2u);
    const std::string* expected_data[] = {&from_file, &from_stdin};
    unsigned expected_copies[] = {1, 3};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "job from a file" : "job from standard input");
        EXPECT_EQ(jobs[i].session_id, std::optional<uint32_t>(12));
        EXPECT_EQ(jobs[i].copies, expected_copies[i]);
        EXPECT_EQ(jobs[i].user_name, user_.name);
        EXPECT_EQ(jobs[i].printer_name, "");
        EXPECT_EQ(jobs[i].peer_uid, 0u) << "the scheduler runs the backend as root";
        ExpectSpoolFile(jobs[i], *expected_data[i]);
    }
    EXPECT_NE(jobs[0].file_name, jobs[1].file_name);

    struct stat dir {};
    ASSERT_EQ(stat(UserDir().c_str(), &dir), 0);
    EXPECT_EQ(dir.st_uid, user_.uid);
    EXPECT_EQ(dir.st_gid, user_.gid);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
}

TEST_F(ScheduledBackend, TheQueueNameAndTheServiceDecideTheJobsEnd)
{
    struct Case {
        const char* queue;
        int service_answer;
        std::optional<uint32_t> session; // none: nothing reaches the service
        int state;
    } cases[] = {
        {"Office:user:app7x", 0, 7, IPP_JSTATE_COMPLETED},
        {"Printer", 0, std::nullopt, IPP_JSTATE_ABORTED},
        {"Office:dsk5", 4, 5, IPP_JSTATE_ABORTED},
    };
    size_t handed_over = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queue);
        peer_->set_write_status(c.service_answer);
        CupsQueue queue(c.queue + tovtest::UniqueSuffix(), kDeviceUri, user_.name);
        ASSERT_TRUE(queue.ok()) << queue.error;
        std::string data = tovtest::JobData(5000, 3);
        JobFile file(data);
        EXPECT_EQ(Print(queue, {file.path}, ""), c.state);
        if (!c.session) {
            EXPECT_EQ(peer_->jobs().size(), handed_over);
            continue;
        }
        ASSERT_TRUE(peer_->wait_for_jobs(++handed_over, 10000));
        auto job = peer_->jobs().back();
        EXPECT_EQ(job.session_id, c.session);
        // A refused job's file stays where it was spooled.
        ExpectSpoolFile(job, data);
    }
}

// The user's spool folder is removed while the first run spools the job: the
// backend hands nothing over and fails, and under the host's default error
// policy (retry-job) the scheduler keeps the job, held for a retry, instead
// of reporting it done. Released (here at once; the scheduler itself
// releases it some minutes later), it runs again and is delivered.
TEST_F(ScheduledBackend, AJobWhoseSpoolFileVanishedIsKeptForARetryAndThenDelivered)
{
    CupsQueue queue("Office:dsk9" + tovtest::UniqueSuffix(), kDeviceUri, user_.name, "retry-job");
    ASSERT_TRUE(queue.ok()) << queue.error;
    ASSERT_TRUE(mkdir(kSpoolRoot, 0755) == 0 || errno == EEXIST) << strerror(errno);
    ASSERT_EQ(mkdir(UserDir().c_str(), 0700), 0);
    ASSERT_EQ(chown(UserDir().c_str(), user_.uid, user_.gid), 0);
    std::string first_file;
    // Watches the folder's inode: once removed, the next run's new folder is left alone.
    tovtest::SwapOnCreate remover(UserDir(), [&](const std::string& path) {
        first_file = path;
        RemoveTree(UserDir());
    });
    ASSERT_TRUE(remover.ok()) << "fanotify: " << strerror(errno);

    std::string data = tovtest::JobData(300000, 4);
    std::string error;
    int id = tovtest::SubmitJob(queue.name(), user_, {}, data, &error);
    ASSERT_GT(id, 0) << error;
    EXPECT_TRUE(tovtest::eventually([&] { return tovtest::JobState(queue.name(), id) == IPP_JSTATE_HELD; }, 30000))
        << "state " << tovtest::JobState(queue.name(), id);
    EXPECT_EQ(remover.swapped(), 1);
    ASSERT_FALSE(first_file.empty());
    EXPECT_TRUE(peer_->jobs().empty()) << "nothing reached the session";
    tovtest::Trace why {kModBackend, 4,
                        "Spool file " + first_file + " is gone before the hand-over: No such file or directory."};
    std::vector<tovtest::Trace> records;
    for (const auto& r : tovtest::parse_records(std::string(kLogDir) + "/trace.log", true))
        if (r.text.find(first_file) != std::string::npos && r.level == 4)
            records.push_back({r.module, r.level, r.text});
    EXPECT_EQ(records, std::vector<tovtest::Trace>{why});

    tovtest::RunOptions resume;
    resume.args = {"-i", std::to_string(id), "-H", "resume"};
    tovtest::RunResult resumed = tovtest::run("/usr/bin/lp", resume);
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_EQ(tovtest::WaitForJobEnd(queue.name(), id), IPP_JSTATE_COMPLETED);
    EXPECT_EQ(remover.swapped(), 1) << "the retry's new folder is not touched";
    ASSERT_TRUE(peer_->wait_for_jobs(1, 10000));
    auto jobs = peer_->jobs();
    ASSERT_EQ(jobs.size(), 1u) << "only the retry reached the session";
    EXPECT_NE(jobs[0].file_name, first_file);
    EXPECT_EQ(jobs[0].session_id, std::optional<uint32_t>(9));
    ExpectSpoolFile(jobs[0], data);
}

} // namespace
