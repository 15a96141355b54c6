// Checks along the road of a session print job: the CUPS scheduler, the
// backend it runs, and tovcupsd, which adds the session printers.
#include "hostcheck.h"

#include <cups/cups.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "tov_cups_protocol.h"
#include "tovspool.h"

namespace hostcheck {

namespace {

constexpr int kSchedulerLimitMs = 3000;
constexpr int kCommandLimitMs = 3000;
constexpr int kDaemonReplyLimitMs = 2000;
constexpr const char* kCupsConfig = "/usr/bin/cups-config";
constexpr const char* kBackendName = "cups-tov";
constexpr const char* kDiscoveryUri = " cups-tov:/";
constexpr const char* kDaemonUnit = "tovcupsd.service";
constexpr unsigned kDaemonSocketMode = 0777;
constexpr const char* kCheckUser = "root";

// In a child: one IPP request to the scheduler the library would use, and
// its answer as "1<TAB>server" or "0<TAB>reason".
void AskScheduler(int fd)
{
    std::string answer;
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                kSchedulerLimitMs, nullptr);
    if (!http) {
        answer = std::string("0\tno connection to ") + cupsServer() + ": " + cupsLastErrorString();
    } else {
        ipp_t* response = cupsDoRequest(http, ippNewRequest(IPP_OP_CUPS_GET_DEFAULT), "/");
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
    return folder + "/backend";
}

void CheckBackendDiscovery(Findings& out, const std::string& path)
{
    ChildResult r = RunCommand({path}, kCommandLimitMs);
    std::string line = FirstLine(r.out);
    if (r.timed_out)
        Add(out, kFail, "backend-discovery", path + " printed no discovery line within 3 s",
            "reinstall the package (the backend must print its device line and exit)");
    else if (!r.started || r.exit_code != 0 || line.find(kDiscoveryUri) == std::string::npos)
        Add(out, kFail, "backend-discovery",
            path + " gave no discovery line (exit " + std::to_string(r.exit_code) + ")",
            "reinstall the package; `lpinfo -v` must list cups-tov:/");
    else
        Add(out, kOk, "backend-discovery", "discovery line: " + line);
}

// In a child: one list request for root, and whether the reply is well formed.
void AskDaemon(int fd)
{
    std::string answer = "0\tno connection";
    tovhost::UniqueFd socket_fd(ConnectWithin(kTovCupsSocketPath, kDaemonReplyLimitMs));
    if (socket_fd.ok()) {
        EnumPrinterRequest request {};
        request.apiId = kApiEnumPrinter;
        memcpy(request.userName, kCheckUser, strlen(kCheckUser));
        unsigned char* header = nullptr;
        unsigned char* body = nullptr;
        unsigned header_length = 0, body_length = 0;
        ReplyHeader h {};
        if (TovPrnTransSendData(socket_fd.get(), reinterpret_cast<unsigned char*>(&request), sizeof(request), 0) != 0)
            answer = "0\tthe request could not be sent";
        else if (TovPrnTransRecvData(socket_fd.get(), &header, &header_length, 0) != 0 ||
                 header_length != sizeof(ReplyHeader))
            answer = "0\tno reply header";
        else if (memcpy(&h, header, sizeof(h)), h.type != kReplyType || h.reserved != 0)
            answer = "0\ta reply header of the wrong type";
        else if (TovPrnTransRecvData(socket_fd.get(), &body, &body_length, 0) != 0 || body_length != h.length ||
                 body_length == 0 || body[body_length - 1] != '\0')
            answer = "0\ta reply body that does not match its header";
        else
            answer = std::string("1\t") + (strcmp(reinterpret_cast<char*>(body), kNoPrinterReply) == 0
                                               ? "no printers for root"
                                               : "printers listed for root");
        free(header);
        free(body);
    }
    (void)!write(fd, answer.data(), answer.size());
}

// "enabled" / "active" as systemctl says it, or what went wrong.
std::string UnitState(const char* verb, const char* unit)
{
    ChildResult r = RunCommand({kSystemctl, verb, unit}, kCommandLimitMs);
    if (r.timed_out)
        return "no answer from systemctl";
    std::string state = FirstLine(r.out);
    return state.empty() ? "unknown" : state;
}

void CheckDaemonUnit(Findings& out)
{
    if (!SystemdRuns()) {
        Add(out, kOk, "tovcupsd-unit", "systemd is not running here: the unit is not checked");
        return;
    }
    std::string enabled = UnitState("is-enabled", kDaemonUnit);
    std::string active = UnitState("is-active", kDaemonUnit);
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
    if (lstat(kTovCupsSocketPath, &st) != 0) {
        Add(out, kFail, "tovcupsd-socket", path + " is missing: tovcupsd is not running",
            "systemctl start tovcupsd.service (or run /usr/sbin/tovcupsd as root)");
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        Add(out, kFail, "tovcupsd-socket", path + " is not a socket",
            "remove " + path + " and restart tovcupsd");
        return false;
    }
    if ((st.st_mode & 07777) != kDaemonSocketMode) {
        Add(out, kFail, "tovcupsd-socket",
            path + " has mode " + ModeText(st.st_mode) + ": users' sessions cannot all reach it (0777 wanted)",
            "restart tovcupsd, which makes its socket 0777");
        return true;
    }
    Add(out, kOk, "tovcupsd-socket", path + " is a socket of mode 0777");
    return true;
}

void CheckDaemonReply(Findings& out)
{
    ChildResult r = RunInChild(AskDaemon, kDaemonReplyLimitMs);
    std::string reason = r.out.size() > 2 ? r.out.substr(2) : "no answer";
    if (r.timed_out)
        Add(out, kFail, "tovcupsd-reply", "a list request for root got no reply within 2 s",
            "restart tovcupsd (systemctl restart tovcupsd.service)");
    else if (r.out.rfind("1\t", 0) == 0)
        Add(out, kOk, "tovcupsd-reply", "a list request for root was answered: " + reason);
    else
        Add(out, kFail, "tovcupsd-reply", "a list request for root failed: " + reason,
            "remove the stale socket and restart tovcupsd (systemctl restart tovcupsd.service)");
}

} // namespace

void CheckScheduler(Findings& out)
{
    ChildResult r = RunInChild(AskScheduler, kSchedulerLimitMs);
    if (r.timed_out)
        Add(out, kFail, "scheduler", "the CUPS scheduler did not answer within 3 s", "systemctl restart cups");
    else if (r.out.rfind("1\t", 0) == 0)
        Add(out, kOk, "scheduler", "the CUPS scheduler answers: " + r.out.substr(2));
    else
        Add(out, kFail, "scheduler",
            "the CUPS scheduler does not answer: " + (r.out.size() > 2 ? r.out.substr(2) : "no result"),
            "systemctl start cups");
}

void CheckBackend(Findings& out)
{
    std::string folder = BackendFolder();
    std::string path = folder + "/" + kBackendName;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Add(out, kFail, "backend", path + " is missing or not a plain file", "reinstall the tov-session-host package");
        return;
    }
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

void CheckDaemon(Findings& out)
{
    CheckDaemonUnit(out);
    if (CheckDaemonSocket(out))
        CheckDaemonReply(out);
}

} // namespace hostcheck
