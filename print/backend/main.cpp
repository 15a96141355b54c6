// cups-tov: CUPS backend of the session printers. Finds the session of a job
// from its queue name, spools the job data into a file owned by the job's
// user and hands it to the session's printer. Only the exit status reaches
// the scheduler (0 done, 1 failed); diagnostics go to the trace log.
#include "copy_stream.h"
#include "tov_dir.h"
#include "tov_prn_str.h"
#include "tov_trace_ids.h"
#include "tovbase.h"
#include "tovspool.h"

#include <cups/cups.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;

constexpr const char* kDiscoveryLine = "file cups-tov:/ \"Virtual TOV Printer\" \"CUPS-TOV\"";
constexpr const char* kUsageLine = "Usage: cups-tov job-id user title copies options [file]";

constexpr const char* kSpoolRoot = "/var/spool/cups-tov";
constexpr const char* kSpoolTemplate = "tov.XXXXXX";
// Used for the user's directory and for the spool file alike.
constexpr unsigned kSpoolMode = 0700;
constexpr size_t kPathBufferSize = 1024;
constexpr size_t kPathBound = 1023;

constexpr uint32_t kNoSession = 0xFFFFFFFFu;
constexpr const char* kDesktopPrefix = "dsk";
constexpr const char* kAppPrefix = "app";
constexpr size_t kPrefixLength = 3;

// Argument counts including the program name.
constexpr int kArgsDiscovery = 1;
constexpr int kArgsFromStdin = 6;
constexpr int kArgsFromFile = 7;

struct Job {
    int id = 0;
    int copies = 1;
    uint32_t session = kNoSession;
    const char* user_arg = nullptr;
    const char* file_arg = nullptr; // null: read standard input
    struct passwd* pw = nullptr;
    char dir_path[kPathBufferSize] = {};
    char file_path[kPathBufferSize] = {};
    // The spool file as mkstemp opened it, kept open until the hand-over.
    int spool_fd = -1;
};

// Logging, SIGPIPE and root privileges; false with the exit status when the
// run must end.
bool StartUp(int* status)
{
    if (!TovLogInit()) {
        TovPrintError("Failed to init logging.");
        *status = kExitFailed;
        return false;
    }
    signal(SIGPIPE, SIG_IGN);
    TOV_TRACE(kModBackend, kLevelProgress, "Get uid: %d", static_cast<int>(getuid()));
    TOV_TRACE(kModBackend, kLevelProgress, "Get euid: %d", static_cast<int>(geteuid()));
    if (setuid(0) != 0) {
        TOV_TRACE(kModBackend, kLevelError, "Cannot set root privileges!");
        // Status 0 though nothing is printed: the scheduler counts the job done, as it always has.
        *status = kExitDone;
        return false;
    }
    return true;
}

// Heap copy of the queue name of an active job, or null.
char* FindJobQueue(int job_id)
{
    cups_job_t* jobs = nullptr;
    int count = cupsGetJobs(&jobs, nullptr, 0, CUPS_WHICHJOBS_ACTIVE);
    char* queue = nullptr;
    for (int i = 0; i < count; ++i) {
        TOV_TRACE(kModBackend, kLevelDetail, "get the (%d)th job in the job queue belong to printer %s", i,
                  jobs[i].dest);
        if (jobs[i].id != job_id)
            continue;
        size_t length = strlen(jobs[i].dest);
        queue = static_cast<char*>(calloc(length + 1, 1));
        if (queue) {
            memcpy(queue, jobs[i].dest, length);
            TOV_TRACE(kModBackend, kLevelDetail, "get job id (%d) from the active print job queue %s.", jobs[i].id,
                      queue);
        }
        break;
    }
    cupsFreeJobs(count, jobs);
    return queue;
}

// The number behind "dsk" (tried first) or "app" after the name's last ':'.
bool SessionFromQueue(const char* queue, uint32_t* session)
{
    int colon = TovPrnStrLastIndexOf(queue, ":");
    if (colon <= 0)
        return false;
    const char* tail = queue + colon;
    int at = TovPrnStrIndexOf(tail, kDesktopPrefix);
    if (at >= 1) {
        TOV_TRACE(kModBackend, kLevelDetail, "Get desktop prefix at %d in string %s", at, tail);
    } else {
        at = TovPrnStrIndexOf(tail, kAppPrefix);
        if (at < 1)
            return false;
        TOV_TRACE(kModBackend, kLevelDetail, "Get app prefix at %d in string %s", at, tail);
    }
    *session = static_cast<uint32_t>(strtoul(tail + at + kPrefixLength, nullptr, 10));
    return true;
}

bool FindSession(Job* job)
{
    char* queue = FindJobQueue(job->id);
    if (!queue) {
        TOV_TRACE(kModBackend, kLevelError, "Can't get printer name from job id %d", job->id);
        TOV_TRACE(kModBackend, kLevelProgress, "Get session id %u from print job id %d", kNoSession, job->id);
        return false;
    }
    bool found = SessionFromQueue(queue, &job->session);
    free(queue);
    if (!found)
        job->session = kNoSession;
    TOV_TRACE(kModBackend, kLevelProgress, "Get session id %u from print job id %d", job->session, job->id);
    return found;
}

int ReadCopies(const char* text)
{
    long copies = strtol(text, nullptr, 10);
    if (copies < 1)
        copies = 1;
    if (copies > INT_MAX)
        copies = INT_MAX;
    TOV_TRACE(kModBackend, kLevelProgress, "Copy number is %d.", static_cast<int>(copies));
    return static_cast<int>(copies);
}

// Formats "<head>/<name>"; false when it does not fit (a shortened path
// would name another file).
bool JoinPath(char* out, const char* head, const char* name)
{
    int needed = snprintf(out, kPathBound, "%s/%s", head, name);
    return needed >= 0 && static_cast<size_t>(needed) < kPathBound;
}

// The user's spool directory, owned by the user and the primary group, 0700.
// Owner and mode are set through a descriptor opened without following a
// link: a link planted at the user's name fails the job, untouched.
bool PrepareUserDir(Job* job)
{
    if (!JoinPath(job->dir_path, kSpoolRoot, job->user_arg) || GenerateDir(job->dir_path) != 0) {
        TOV_TRACE(kModBackend, kLevelError, "Generate directory failed: %s.", job->dir_path);
        return false;
    }
    if (ModifyDirNoFollow(job->dir_path, job->pw, kSpoolMode) != 0) {
        TOV_TRACE(kModBackend, kLevelError, "Modify directory failed: %s.", job->dir_path);
        return false;
    }
    return true;
}

// Mode and owner are set through the descriptor that mkstemp returned: the
// directory belongs to the job's user, who could otherwise swap the name for
// a link to any file between the calls.
bool HandFileToUser(const Job& job)
{
    mode_t old_mask = umask(0);
    bool ok = true;
    // The two traces say "directory" though they concern the file: log readers know them so.
    if (fchmod(job.spool_fd, kSpoolMode) != 0) {
        TOV_TRACE(kModBackend, kLevelError, "Failed to change directory mode.");
        ok = false;
    } else if (fchown(job.spool_fd, job.pw->pw_uid, job.pw->pw_gid) != 0) {
        TOV_TRACE(kModBackend, kLevelError, "Failed to change directory owner.");
        ok = false;
    }
    umask(old_mask);
    return ok;
}

bool CreateSpoolFile(Job* job)
{
    // The path must also fit the request's file name unshortened.
    bool fits = JoinPath(job->file_path, job->dir_path, kSpoolTemplate) &&
                strlen(job->file_path) < sizeof(REQ_WRITE_PRINTER::fileName);
    TOV_TRACE(kModBackend, kLevelProgress, "Try to create temp file: %s", job->file_path);
    job->spool_fd = fits ? mkstemp(job->file_path) : -1;
    if (job->spool_fd < 0) {
        TOV_TRACE(kModBackend, kLevelProgress, "Failed to create temp file.");
        TOV_TRACE(kModBackend, kLevelError, "Generate file failed.");
        return false;
    }
    TOV_TRACE(kModBackend, kLevelProgress, "Create temp file %s.", job->file_path);
    if (!HandFileToUser(*job)) {
        TOV_TRACE(kModBackend, kLevelError, "Generate file failed.");
        return false;
    }
    return true;
}

// Opens the job data (a duplicate of standard input, or the file argument)
// and copies it into the spool file through a duplicate of its descriptor;
// CopyStream closes both streams, the spool file stays open for the check
// before the hand-over.
bool SpoolJobData(Job* job)
{
    FILE* in = nullptr;
    if (!job->file_arg) {
        TOV_TRACE(kModBackend, kLevelProgress, "Read from standard input.");
        int input_fd = dup(STDIN_FILENO);
        if (input_fd < 0) {
            // Going on would hand over an empty file as if it were the job.
            TOV_TRACE(kModBackend, kLevelError, "Failed to duplicate standard input.");
            return false;
        }
        in = fdopen(input_fd, "r");
        if (!in)
            close(input_fd);
    } else {
        TOV_TRACE(kModBackend, kLevelProgress, "Read from file.");
        in = fopen(job->file_arg, "r");
    }
    int out_fd = fcntl(job->spool_fd, F_DUPFD_CLOEXEC, 0);
    FILE* out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
    if (!out && out_fd >= 0)
        close(out_fd);
    UseCopyBuffers(in, out);
    return CopyStream(in, out) == 0;
}

// The file at the path about to be handed over must still be the file the
// job was written to. The user owns the folder and may remove or rename it,
// or put another file or a link at either name, while the job is copied;
// the service would then find nothing, or something else, and the job would
// still be reported done. The path is resolved as the service resolves it.
// False, with one trace saying why.
bool SpoolFileStillAtItsPath(const Job& job)
{
    struct stat written {};
    struct stat named {};
    if (fstat(job.spool_fd, &written) != 0) {
        TOV_TRACE(kModBackend, kLevelError, "Cannot check spool file %s: %s.", job.file_path, strerror(errno));
        return false;
    }
    if (stat(job.file_path, &named) != 0) {
        TOV_TRACE(kModBackend, kLevelError, "Spool file %s is gone before the hand-over: %s.", job.file_path,
                  strerror(errno));
        return false;
    }
    if (named.st_dev != written.st_dev || named.st_ino != written.st_ino || written.st_nlink < 1) {
        TOV_TRACE(kModBackend, kLevelError, "Spool file %s is another file before the hand-over.", job.file_path);
        return false;
    }
    return true;
}

int HandOver(Job* job)
{
    // Failed (1), not done: the job is still in the scheduler's spool, and its
    // error policy decides; the host's default, retry-job, keeps it for another run.
    if (!SpoolFileStillAtItsPath(*job))
        return kExitFailed;
    REQ_WRITE_PRINTER request;
    memset(&request, 0, sizeof request);
    // CreateSpoolFile made sure the path fits; the zero fill terminates it.
    memcpy(request.fileName, job->file_path, strlen(job->file_path));
    TOV_TRACE(kModBackend, kLevelProgress, "Send file:%s.", job->file_path);
    TOV_TRACE(kModBackend, kLevelProgress, "User Name:%s.", job->pw->pw_name);
    SESSION_PRINT_INFO session;
    memset(&session, 0, sizeof session);
    session.sessionId = &job->session;
    session.userName = job->pw->pw_name;
    int result = RqlWritePrinter(&request, static_cast<unsigned>(job->copies), &session);
    TOV_TRACE(kModBackend, kLevelProgress, "RQL Write return:%d.", result);
    return result == 0 ? kExitDone : kExitFailed;
}

int RunJob(int argc, char** argv)
{
    Job job;
    job.id = static_cast<int>(strtol(argv[1], nullptr, 10));
    job.user_arg = argv[2];
    job.file_arg = argc == kArgsFromFile ? argv[6] : nullptr;
    if (!FindSession(&job))
        return kExitFailed;
    job.copies = ReadCopies(argv[4]);
    job.pw = getpwnam(job.user_arg);
    if (!job.pw) {
        TOV_TRACE(kModBackend, kLevelError, "Cannot get user information.");
        return kExitDone; // a job of an unknown user is dropped as done, not retried by the scheduler
    }
    TOV_TRACE(kModBackend, kLevelProgress, "Find user information: %s", job.pw->pw_name);
    int status = PrepareUserDir(&job) && CreateSpoolFile(&job) && SpoolJobData(&job) ? HandOver(&job) : kExitFailed;
    if (job.spool_fd >= 0)
        close(job.spool_fd);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    int status = kExitDone;
    if (!StartUp(&status))
        return status;
    if (argc == kArgsDiscovery) {
        TovPrint("%s", kDiscoveryLine);
        return kExitDone;
    }
    if (argc != kArgsFromStdin && argc != kArgsFromFile) {
        TovPrintError("%s", kUsageLine);
        return kExitDone;
    }
    return RunJob(argc, argv);
}
