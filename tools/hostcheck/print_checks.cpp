// Checks along the road of a session print job: the CUPS scheduler, the
// backend it runs, and tovcupsd, which adds the session printers.
#include "hostcheck.h"

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <pwd.h>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "tov_cups_protocol.h"
#include "tovbase.h"
#include "tovspool.h"

namespace hostcheck {

namespace {

// Turns the state of the print path into findings through three entry points: CheckScheduler,
// CheckBackend and CheckDaemon. Talking to the scheduler and to the daemon happens in a child
// process: AskScheduler and AskDaemon write a single answer to a descriptor, a digit, a tab and a
// text, and the parent reads it back from ChildResult::out under a time limit. The later steps
// hang on the earlier ones: the backend is run only after its file passed the checks on type,
// owner and mode, and the daemon is sent a request only when its socket exists.
constexpr int kSchedulerLimitMs = 3000;
// The texts "within 3 s" and "within 2 s" in the findings are written out by hand, so a changed
// limit needs its text changed too.
constexpr int kCommandLimitMs = 3000;
constexpr int kDaemonReplyLimitMs = 2000;
constexpr const char* kCupsConfig = "/usr/bin/cups-config";
constexpr const char* kBackendName = "cups-tov";
// The leading space makes the URI match only as a later field of the line: "direct cups-tov:/" is
// accepted, a line that begins with "cups-tov:/" is not.
constexpr const char* kDiscoveryUri = " cups-tov:/";
constexpr const char* kDaemonUnit = "tovcupsd.service";
constexpr unsigned kDaemonSocketMode = 0777;
constexpr const char* kReinstall = "apt-get install --reinstall tov-session-host";

// Whose printers the daemon is asked for: the caller's own, which the daemon
// serves to anyone (another user's name it refuses, and records the refusal).
// Set before the child that asks is forked.
std::string g_list_user;

// In a child: one IPP request to the scheduler the library would use, and
// its answer as "1<TAB>server" or "0<TAB>reason".
void AskScheduler(int fd)
{
    std::string answer;
    // The limit given here covers the connecting alone. The request that follows has no limit of
    // its own and is bounded by the one CheckScheduler gives the whole child.
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                kSchedulerLimitMs, nullptr);
    if (!http) {
        answer = std::string("0\tno connection to ") + cupsServer() + ": " + cupsLastErrorString();
    } else {
        // cupsDoRequest frees the request it is given. An IPP error status, such as the one for a
        // scheduler with no default printer, still comes with a response and so counts as an
        // answer; null means that no response arrived.
        ipp_t* response = cupsDoRequest(http, ippNewRequest(IPP_OP_CUPS_GET_DEFAULT), "/");
        // The text belongs to the connection, so it has to be copied into the answer before
        // httpClose.
        const char* server = httpGetField(http, HTTP_FIELD_SERVER);
        if (!response)
            answer = std::string("0\tno answer from ") + cupsServer() + ": " + cupsLastErrorString();
        else
            answer = std::string("1\t") + (server && *server ? server : "version not given");
        ippDelete(response);
        httpClose(http);
    }
    (void)!write(fd, answer.data(), answer.size());
}

// Text without a line end is returned whole, because substr takes npos as "to the end"; empty text
// gives an empty line.
std::string FirstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// The scheduler's backend folder, as cups-config gives it. cups-config comes
// with the CUPS development files, which a production host seldom has: there
// the folder is the one cups-tov was installed in, the scheduler's own.
std::string BackendFolder()
{
    ChildResult r = RunCommand({kCupsConfig, "--serverbin"}, kCommandLimitMs);
    std::string folder = FirstLine(r.out);
    if (!r.started || r.timed_out || r.exit_code != 0 || folder.empty())
        return TOV_CUPS_BACKEND_DIR;
    // With "/usr/lib/cups" as the first line of output, the result is "/usr/lib/cups/backend".
    return folder + "/backend";
}

// Expects a path that CheckBackend has already found to be a plain file, root's and of mode 0700,
// since it is run here with root's rights. For other callers the result is a skip, not a failure:
// they could not run the file even when it is in order.
void CheckBackendDiscovery(Findings& out, const std::string& path)
{
    if (!RunByRoot()) {
        Add(out, kSkip, "backend-discovery", std::string(kNeedsRoot) + " (only root may run " + path + ", mode 0700)",
            kRunAsRoot);
        return;
    }
    // A CUPS backend started without arguments lists its devices instead of printing a job.
    ChildResult r = RunCommand({path}, kCommandLimitMs);
    std::string line = FirstLine(r.out);
    if (r.timed_out)
        Add(out, kFail, "backend-discovery", path + " printed no discovery line within 3 s", kReinstall);
    else if (!r.started)
        Add(out, kFail, "backend-discovery", path + " could not be run: " + ErrorText(r.error), kReinstall);
    else if (r.exit_code != 0 || line.find(kDiscoveryUri) == std::string::npos)
        Add(out, kFail, "backend-discovery",
            path + " gave no discovery line (exit " + std::to_string(r.exit_code) + ")",
            std::string(kReinstall) + "; then `lpinfo -v` lists cups-tov:/");
    else
        Add(out, kOk, "backend-discovery", "discovery line: " + line);
}

// In a child: one list request for g_list_user, and whether the reply is well formed.
void AskDaemon(int fd)
{
    std::string answer;
    // The connect may use up the same 2000 ms that the parent allows the whole child, so a slow
    // connect can show up there as a timeout instead of a reason from here.
    tovhost::UniqueFd socket_fd(ConnectWithin(kTovCupsSocketPath, kDaemonReplyLimitMs));
    if (!socket_fd.ok()) {
        answer = "0\tno connection: " + ErrorText(errno);
    } else {
        EnumPrinterRequest request {};
        request.apiId = kApiEnumPrinter;
        // At most one byte less than the field is copied into the zeroed request, so the name
        // stays NUL-terminated; a longer name is cut.
        memcpy(request.userName, g_list_user.data(), std::min(g_list_user.size(), sizeof(request.userName) - 1));
        // Both buffers start as null, so the free calls at the end hold for every branch,
        // including those that stop before a buffer was received.
        unsigned char* header = nullptr;
        unsigned char* body = nullptr;
        unsigned header_length = 0, body_length = 0;
        ReplyHeader h {};
        int status = TovPrnTransSendData(socket_fd.get(), reinterpret_cast<unsigned char*>(&request), sizeof(request), 0);
        // Each condition in this chain carries out the next step of the exchange, so the first
        // failure ends it and leaves its reason in the answer. The order matters: the body is
        // received only after the header's size and type were checked, and it is compared as a
        // string only after its last byte is known to be NUL.
        if (status != 0)
            answer = std::string("0\tthe request could not be sent: ") + errstr(status);
        else if ((status = TovPrnTransRecvData(socket_fd.get(), &header, &header_length, 0)) != 0)
            answer = std::string("0\tno reply header: ") + errstr(status);
        else if (header_length != sizeof(ReplyHeader))
            answer = "0\ta reply header of " + std::to_string(header_length) + " bytes";
        else if (memcpy(&h, header, sizeof(h)), h.type != kReplyType || h.reserved != 0)
            answer = "0\ta reply header of the wrong type";
        else if ((status = TovPrnTransRecvData(socket_fd.get(), &body, &body_length, 0)) != 0)
            answer = std::string("0\tno reply body: ") + errstr(status);
        else if (body_length != h.length || body_length == 0 || body[body_length - 1] != '\0')
            answer = "0\ta reply body that does not match its header";
        else
            answer = std::string("1\t") + (strcmp(reinterpret_cast<char*>(body), kNoPrinterReply) == 0
                                               ? "no printers for " + g_list_user
                                               : "printers listed for " + g_list_user);
        free(header);
        free(body);
    }
    (void)!write(fd, answer.data(), answer.size());
}

// The caller's user name; empty when the user database does not know it.
std::string CallerName()
{
    const passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// "enabled" / "active" as systemctl says it, or what went wrong.
std::string UnitState(const char* verb, const char* unit)
{
    // The exit status is left out on purpose of the result: systemctl exits non-zero for
    // "disabled" or "inactive" but still prints the word, and that word is what the finding shows.
    ChildResult r = RunCommand({kSystemctl, verb, unit}, kCommandLimitMs);
    if (r.timed_out)
        return "no answer from systemctl";
    std::string state = FirstLine(r.out);
    return state.empty() ? "unknown" : state;
}

void CheckDaemonUnit(Findings& out)
{
    if (!SystemdRuns()) {
        Add(out, kSkip, "tovcupsd-unit", kNoSystemd);
        return;
    }
    std::string enabled = UnitState("is-enabled", kDaemonUnit);
    std::string active = UnitState("is-active", kDaemonUnit);
    // Enabled concerns the next boot, active the present moment, and both are required. A unit
    // started by hand but not enabled fails as "disabled and active".
    if (enabled == "enabled" && active == "active")
        Add(out, kOk, "tovcupsd-unit", std::string(kDaemonUnit) + " is enabled and active");
    else
        Add(out, kFail, "tovcupsd-unit", std::string(kDaemonUnit) + " is " + enabled + " and " + active,
            "systemctl enable --now tovcupsd.service");
}

// The socket itself; true when there is one worth asking.
bool CheckDaemonSocket(Findings& out)
{
    struct stat st;
    std::string path = kTovCupsSocketPath;
    // lstat does not follow links, so a symbolic link to a socket is later reported as not being a
    // socket.
    if (lstat(kTovCupsSocketPath, &st) != 0) {
        // Saved at once, because building the message strings below may change errno.
        int error = errno;
        if (error == ENOENT)
            Add(out, kFail, "tovcupsd-socket", path + " is missing: tovcupsd is not running",
                "systemctl start tovcupsd.service (without systemd: /usr/sbin/tovcupsd, as root)");
        else
            Add(out, kFail, "tovcupsd-socket", path + " cannot be looked at: " + ErrorText(error),
                "ls -ld /var/rvl " + path);
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        Add(out, kFail, "tovcupsd-socket", path + " is not a socket",
            "rm " + path + " && systemctl restart tovcupsd.service");
        return false;
    }
    // The mask drops the file type but keeps the set-id and sticky bits, so 01777 differs from
    // 0777 and fails as well.
    if ((st.st_mode & 07777) != kDaemonSocketMode) {
        Add(out, kFail, "tovcupsd-socket",
            path + " has mode " + ModeText(st.st_mode) + ": users' sessions cannot all reach it (0777 wanted)",
            "systemctl restart tovcupsd.service (the daemon makes its socket 0777)");
        // A wrong mode is a failure, yet this caller may still be able to connect, so the reply
        // check goes ahead.
        return true;
    }
    Add(out, kOk, "tovcupsd-socket", path + " is a socket of mode 0777");
    return true;
}

void CheckDaemonReply(Findings& out)
{
    g_list_user = RunByRoot() ? "root" : CallerName();
    if (g_list_user.empty()) {
        Add(out, kFail, "tovcupsd-reply", "the caller's user id " + std::to_string(geteuid()) + " has no name",
            "getent passwd " + std::to_string(geteuid()));
        return;
    }
    std::string request = "a list request for " + g_list_user;
    ChildResult r = RunInChild(AskDaemon, kDaemonReplyLimitMs);
    // Strips the digit and tab: "0\tno connection" becomes "no connection". Output of two
    // characters or fewer holds no text, as when the child ended before it wrote.
    std::string reason = r.out.size() > 2 ? r.out.substr(2) : "no answer";
    if (!r.started)
        Add(out, kFail, "tovcupsd-reply", request + " could not be made: " + ErrorText(r.error),
            "run tovhostcheck again");
    else if (r.timed_out)
        Add(out, kFail, "tovcupsd-reply", request + " got no reply within 2 s", "systemctl restart tovcupsd.service");
    else if (r.out.rfind("1\t", 0) == 0)
        Add(out, kOk, "tovcupsd-reply", request + " was answered: " + reason);
    else
        Add(out, kFail, "tovcupsd-reply", request + " failed: " + reason, "systemctl restart tovcupsd.service");
}

} // namespace

// Start failure and timeout are ruled out before the output is read. The rfind call with position
// 0 is a prefix test, and a match proves at least two characters, so substr(2) cannot throw.
void CheckScheduler(Findings& out)
{
    ChildResult r = RunInChild(AskScheduler, kSchedulerLimitMs);
    if (!r.started)
        Add(out, kFail, "scheduler", "the scheduler could not be asked: " + ErrorText(r.error), "run tovhostcheck again");
    else if (r.timed_out)
        Add(out, kFail, "scheduler", "the CUPS scheduler did not answer within 3 s", "systemctl restart cups");
    else if (r.out.rfind("1\t", 0) == 0)
        Add(out, kOk, "scheduler", "the CUPS scheduler answers: " + r.out.substr(2));
    else
        Add(out, kFail, "scheduler",
            "the CUPS scheduler does not answer: " + (r.out.size() > 2 ? r.out.substr(2) : "no result"),
            "systemctl start cups");
}

// Stops at the first fault, so one broken property gives one finding. A file that passes gives
// two: this one and the result of the discovery run.
void CheckBackend(Findings& out)
{
    std::string folder = BackendFolder();
    std::string path = folder + "/" + kBackendName;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        Add(out, kFail, "backend", path + ": " + ErrorText(errno), kReinstall);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        Add(out, kFail, "backend", path + " is not a plain file", "rm " + path + " && " + kReinstall);
        return;
    }
    // The mode must be exactly 0700: 0755 fails, and so does 04700, because the set-id bits are
    // compared too.
    if (st.st_uid != 0 || (st.st_mode & 07777) != 0700) {
        Add(out, kFail, "backend",
            path + " is uid " + std::to_string(st.st_uid) + " mode " + ModeText(st.st_mode) +
                ": the scheduler runs it as root only when it is root's with mode 0700",
            "chown root:root " + path + " && chmod 0700 " + path);
        return;
    }
    Add(out, kOk, "backend", path + " is root's, mode 0700");
    CheckBackendDiscovery(out, path);
}

// The unit's result does not decide whether the socket is looked at, since the daemon can also run
// without systemd; only an unusable socket path ends the check early.
void CheckDaemon(Findings& out)
{
    CheckDaemonUnit(out);
    if (CheckDaemonSocket(out))
        CheckDaemonReply(out);
}

} // namespace hostcheck
