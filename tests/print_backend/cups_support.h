// CUPS queues, jobs and the host print service for the backend's tests.
#pragma once

#include "harness.h"
#include "print_service.h"

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tovtest {

// Held jobs are never printed: the queue's device only has to exist.
constexpr const char* kHeldQueueUri = "socket://127.0.0.1:9";

// What the backend's tests compare of a trace record.
struct Trace {
    int module, level;
    std::string text;
    bool operator==(const Trace&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Trace& t)
{
    return out << "[" << t.module << ", " << t.level << "] " << t.text;
}

// A suffix that keeps queue names of parallel runs apart. It holds no ':'
// and no "dsk" or "app", so it never changes which session a name carries.
std::string UniqueSuffix();

// A CUPS queue, enabled and accepting, that aborts a job whose backend
// fails (unless another error policy is given), open to one user only (so
// that suites running side by side never see each other's queues among a
// user's destinations); removed with its jobs afterwards.
class CupsQueue {
public:
    CupsQueue(std::string name, const std::string& device_uri, const std::string& user,
              const std::string& error_policy = "abort-job");
    ~CupsQueue();
    CupsQueue(const CupsQueue&) = delete;
    CupsQueue& operator=(const CupsQueue&) = delete;
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    std::string error; // lpadmin's complaint when !ok()

private:
    std::string name_;
    bool ok_ = false;
};

// Submits a job with lp as the user (extra arguments, then the input on
// standard input unless a file is among them). The job id, or -1 with lp's
// output in error.
int SubmitJob(const std::string& queue, const TestUser& user, const std::vector<std::string>& extra,
              const std::string& input, std::string* error = nullptr);

// The job's state as CUPS reports it (ipp_jstate_t), 0 when it is unknown.
int JobState(const std::string& queue, int job_id);
// Waits until the job is completed, aborted or cancelled, or stopped; returns the last state seen.
int WaitForJobEnd(const std::string& queue, int job_id, int timeout_ms = 30000);

// A file readable by every user, in a folder removed afterwards.
class JobFile {
public:
    explicit JobFile(const std::string& content);
    ~JobFile();
    JobFile(const JobFile&) = delete;
    JobFile& operator=(const JobFile&) = delete;
    std::string path;

private:
    std::string dir_;
};

// Bytes of every value, in a pattern that shows shifts and cuts.
std::string JobData(size_t size, unsigned seed);

// Regular files whose names start with "tov." in a folder, sorted.
std::vector<std::string> SpoolFiles(const std::string& dir);

// Calls swap with the path of every file named "tov.*" created in a folder,
// while its creator is still inside open(), that is before it can act on the
// file: the moment a user owning the folder could swap, remove or replace it
// (or the folder itself). The watch is on the folder's inode (fanotify, root
// only) and new files are looked for at its path; once the folder is
// removed, nothing more is swapped. swap must not open a file inside the
// folder: that open would wait for swap itself.
class SwapOnCreate {
public:
    SwapOnCreate(const std::string& dir, std::function<void(const std::string&)> swap);
    ~SwapOnCreate();
    SwapOnCreate(const SwapOnCreate&) = delete;
    SwapOnCreate& operator=(const SwapOnCreate&) = delete;
    bool ok() const { return thread_.joinable(); }
    int swapped() const { return swapped_; } // new files handed to swap

private:
    void Loop();
    void SwapNewFiles();
    std::string dir_;
    std::function<void(const std::string&)> swap_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::set<std::string> seen_;
    std::atomic<int> swapped_ {0};
    std::thread thread_;
};

} // namespace tovtest
