/*
 * Drives a real CUPS installation through its command line tools and library, and supplies the job
 * data and spool folder hooks that go with it. A queue lives as long as its CupsQueue object; jobs
 * are submitted to it by name, and the id parsed from lp's output is what the state queries look
 * up. SwapOnCreate runs a thread that holds up each open in a folder until new spool files have
 * been handed to a callback. It shares the folder listing with the tests through SpoolFiles.
 */
#include "cups_support.h"

#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tovtest {

namespace {
constexpr const char* kLpadmin = "/usr/sbin/lpadmin";
constexpr const char* kLp = "/usr/bin/lp";
constexpr const char* kCancel = "/usr/bin/cancel";
} // namespace

std::string UniqueSuffix()
{
    // The process id separates parallel runs, the counter separates calls within one run, and the
    // time helps when a process id comes round again. Only an underscore and hex digits can
    // appear.
    static unsigned counter = 0;
    char suffix[64];
    snprintf(suffix, sizeof suffix, "_%x%x%lx", static_cast<unsigned>(getpid()), counter++,
             static_cast<unsigned long>(time(nullptr) & 0xffff));
    return suffix;
}

CupsQueue::CupsQueue(std::string name, const std::string& device_uri, const std::string& user,
                     const std::string& error_policy)
    : name_(std::move(name))
{
    RunOptions options;
    // name_ is used here because name has already been moved from.
    options.args = {"-p", name_, "-E", "-v", device_uri, "-o", "printer-error-policy=" + error_policy,
                    "-u", "allow:" + user};
    RunResult result = run(kLpadmin, options);
    ok_ = result.exit_code == 0;
    error = result.err + result.out;
}

CupsQueue::~CupsQueue()
{
    // A queue that could not be set up is left alone. Otherwise the jobs are cancelled and purged
    // before the queue they belong to is deleted.
    if (!ok_)
        return;
    RunOptions cancel;
    cancel.args = {"-a", "-x", name_};
    run(kCancel, cancel);
    RunOptions remove;
    remove.args = {"-x", name_};
    run(kLpadmin, remove);
}

int SubmitJob(const std::string& queue, const TestUser& user, const std::vector<std::string>& extra,
              const std::string& input, std::string* error)
{
    RunOptions options;
    options.args = {"-d", queue};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.input = input;
    options.uid = user.uid;
    options.gid = user.gid;
    RunResult result = run(kLp, options);
    // "request id is <queue>-<id> (1 file(s))"
    std::string marker = "request id is " + queue + "-";
    size_t at = result.out.find(marker);
    if (result.exit_code != 0 || at == std::string::npos) {
        if (error)
            *error = result.out + result.err;
        return -1;
    }
    // For queue "q" and the output "request id is q-42 (1 file(s))" the marker ends before "42",
    // and atoi stops at the space, giving 42.
    return atoi(result.out.c_str() + at + marker.size());
}

int JobState(const std::string& queue, int job_id)
{
    cups_job_t* jobs = nullptr;
    // The 0 asks for the jobs of all users, and CUPS_WHICHJOBS_ALL includes finished ones, so a
    // job can still be found after it ends.
    int count = cupsGetJobs(&jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
    int state = 0;
    for (int i = 0; i < count; ++i)
        if (jobs[i].id == job_id)
            state = jobs[i].state;
    cupsFreeJobs(count, jobs);
    return state;
}

int WaitForJobEnd(const std::string& queue, int job_id, int timeout_ms)
{
    int state = 0;
    eventually(
        [&] {
            state = JobState(queue, job_id);
            // The ipp_jstate_t values from stopped upwards are stopped, cancelled, aborted and
            // completed. Pending, held and processing lie below, as does 0, so an unknown job is
            // polled until the timeout.
            return state >= IPP_JSTATE_STOPPED;
        },
        timeout_ms);
    return state;
}

JobFile::JobFile(const std::string& content)
{
    char pattern[] = "/tmp/tovjob.XXXXXX";
    dir_ = mkdtemp(pattern);
    // mkdtemp makes the folder with mode 0700, which would keep other users from reaching the file
    // however readable it is.
    chmod(dir_.c_str(), 0755);
    path = dir_ + "/job.data";
    write_file(path, content, 0644);
}

JobFile::~JobFile()
{
    // rmdir removes only an empty folder, so the file has to go first.
    unlink(path.c_str());
    rmdir(dir_.c_str());
}

std::string JobData(size_t size, unsigned seed)
{
    std::string data(size, '\0');
    // As 256 * 167 is a multiple of 256, i / 256 is what shifts each 256-byte row by one: with
    // seed 5, byte 0 is 5 and byte 256 is 6.
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 167 + seed + i / 256) & 0xff);
    return data;
}

std::vector<std::string> SpoolFiles(const std::string& dir)
{
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list, which is also how swapping ends once the
    // folder is gone.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d))
            if (std::string(entry->d_name).rfind("tov.", 0) == 0)
                names.push_back(entry->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

SwapOnCreate::SwapOnCreate(const std::string& dir, std::function<void(const std::string&)> swap)
    : dir_(dir), swap_(std::move(swap))
{
    // Permission events need a content class group. On any failure here the thread is never
    // started, which is what ok() reports.
    fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 ||
        fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.c_str()) != 0)
        return;
    if (pipe2(stop_, O_CLOEXEC) != 0)
        return;
    // Files already present count as seen and are never swapped. The set is filled before the
    // thread starts and then used by that thread alone, so it needs no lock.
    for (const auto& name : SpoolFiles(dir_))
        seen_.insert(name);
    thread_ = std::thread([this] { Loop(); });
}

SwapOnCreate::~SwapOnCreate()
{
    // The byte in the pipe wakes a poll that has no timeout. The descriptors are closed only after
    // the join because the thread still uses them until then.
    if (thread_.joinable()) {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]})
        if (fd >= 0)
            close(fd);
}

void SwapOnCreate::Loop()
{
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || fds[1].revents)
            return;
        alignas(fanotify_event_metadata) char buffer[4096];
        ssize_t n = read(fd_, buffer, sizeof buffer);
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (; n > 0 && FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
            // The opener stays blocked until the answer is written, so the swap has to come first.
            // Listing the folder raises no event itself, because the mark lacks FAN_ONDIR;
            // otherwise this thread would wait for its own answer.
            SwapNewFiles();
            fanotify_response allow {event->fd, FAN_ALLOW};
            (void)!write(fd_, &allow, sizeof allow);
            if (event->fd >= 0)
                close(event->fd);
        }
    }
}

void SwapOnCreate::SwapNewFiles()
{
    for (const auto& name : SpoolFiles(dir_)) {
        // A name is handed over once, however many opens follow, even if the file is removed and
        // created again under that name.
        if (!seen_.insert(name).second)
            continue;
        swap_(dir_ + "/" + name);
        ++swapped_;
    }
}

} // namespace tovtest
