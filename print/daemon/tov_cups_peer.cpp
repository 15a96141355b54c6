#include "tov_cups_peer.h"

#include "tov_cups_limits.h"
#include "tov_cups_signal.h"
#include "tov_trace_ids.h"
#include "tovbase.h"

#include <cups/cups.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <strings.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kPasswdBufferSize = 16384;
constexpr int kSchedulerTimeoutMs = 30000;

const char* const kNoName = "the user id has no password entry";
const char* const kNameTooLong = "the user name is longer than the 120 characters an allow list carries";
const char* const kNotOwnAllow = "the allowed users are not exactly the caller";
const char* const kForeignUri = "the device URI is not the session backend's (cups-tov:)";
const char* const kNotOwnUser = "the user name is not the caller's";
const char* const kNoSuchQueue = "the scheduler has no such queue";

bool StartsWith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Fills name and gid from the password entry of peer.uid.
void NamePeer(PeerIdentity& peer)
{
    std::unique_ptr<char, decltype(&free)> buffer(static_cast<char*>(malloc(kPasswdBufferSize)), &free);
    passwd entry;
    passwd* found = nullptr;
    if (!buffer || getpwuid_r(peer.uid, &entry, buffer.get(), kPasswdBufferSize, &found) != 0 || !found)
        return;
    if (strlen(found->pw_name) >= kPeerNameSize)
        return;
    strcpy(peer.name, found->pw_name);
    peer.gid = found->pw_gid;
    peer.named = true;
}

} // namespace

PeerIdentity UnknownPeer()
{
    PeerIdentity peer {};
    peer.uid = static_cast<uid_t>(-1);
    peer.gid = static_cast<gid_t>(-1);
    return peer;
}

PeerIdentity ReadPeer(int fd)
{
    PeerIdentity peer = UnknownPeer();
    ucred credentials {};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials))
        return peer;
    peer.uid = credentials.uid;
    // Root is served whatever its name; the others need theirs.
    if (!PeerIsRoot(peer))
        NamePeer(peer);
    return peer;
}

bool PeerIsRoot(const PeerIdentity& peer)
{
    return peer.uid == 0;
}

void TraceRefusal(const char* request, const char* name, const PeerIdentity& peer, const char* reason)
{
    TOV_TRACE(kModPrintDaemon, kLevelError, "Refused %s \"%s\" for uid %u: %s.", request, name,
              static_cast<unsigned>(peer.uid), reason);
}

namespace {

// Whether peer may read a file of owner group gid with permission bits mode.
bool PeerMayRead(const PeerIdentity& peer, gid_t gid, mode_t mode)
{
    if (mode & S_IROTH)
        return true;
    if (!(mode & S_IRGRP))
        return false;
    if (peer.gid == gid)
        return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(peer.name, peer.gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(peer.name, peer.gid, groups.data(), &count) < 0)
            return false;
    }
    for (int i = 0; i < count; ++i)
        if (groups[static_cast<size_t>(i)] == gid)
            return true;
    return false;
}

// One component of the path, up to and including prefix: not a link, owned
// by root, writable by root alone.
const char* ComponentRefusal(const std::string& prefix, struct stat& st)
{
    if (lstat(prefix.c_str(), &st) != 0)
        return "the PPD file or a folder above it cannot be examined";
    if (S_ISLNK(st.st_mode))
        return "the PPD file path holds a symbolic link";
    if (st.st_uid != 0)
        return "the PPD file or a folder above it is not owned by root";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "the PPD file or a folder above it is writable by group or others";
    return nullptr;
}

} // namespace

const char* PpdFileRefusal(const PeerIdentity& peer, const char* path)
{
    if (path[0] != '/')
        return "the PPD file path is not absolute";
    std::string full(path);
    struct stat st {};
    // Every prefix ending before a "/", then the whole path.
    for (size_t at = 0; at != std::string::npos; at = full.find('/', at + 1)) {
        const char* refusal = ComponentRefusal(at == 0 ? "/" : full.substr(0, at), st);
        if (refusal)
            return refusal;
    }
    const char* refusal = ComponentRefusal(full, st);
    if (refusal)
        return refusal;
    if (!S_ISREG(st.st_mode))
        return "the PPD file is not a regular file";
    if (!PeerMayRead(peer, st.st_gid, st.st_mode))
        return "the PPD file is not readable by the caller";
    return nullptr;
}

namespace {

// What a user's policy may set on its own session queue: options that change
// neither the queue's device, its users, its driver, its sharing (other than
// to keep it unshared) nor its operation policy. Names are compared as the
// scheduler compares attribute names, without regard to case; libcups's
// parser has already turned a "no" prefix into the value false.
struct UserPolicyOption {
    const char* name;
    // The values allowed (compared without regard to case), ending in null;
    // null: any plain value (job defaults of the user's own queue).
    const char* const* values;
};

const char* const kFalseOnly[] = {"false", nullptr};
const char* const kErrorPolicies[] = {"abort-job", "retry-job", "retry-current-job", "stop-printer", nullptr};

const UserPolicyOption kUserPolicyOptions[] = {
    {"printer-is-shared", kFalseOnly},
    {"printer-error-policy", kErrorPolicies},
    {"copies", nullptr},
    {"copies-default", nullptr},
    {"media", nullptr},
    {"media-default", nullptr},
    {"sides", nullptr},
    {"sides-default", nullptr},
    {"number-up", nullptr},
    {"number-up-default", nullptr},
    {"orientation-requested", nullptr},
    {"orientation-requested-default", nullptr},
    {"print-quality", nullptr},
    {"print-quality-default", nullptr},
    {"print-color-mode", nullptr},
    {"print-color-mode-default", nullptr},
};

// A job default's value: a keyword or number as session clients send them
// (iso_a4_210x297mm, two-sided-long-edge, 2). Nothing that lpadmin could
// split, quote or carry into a PPD file's lines: no white space, quotes,
// braces, commas or control characters.
bool PlainValue(const char* value)
{
    if (!*value)
        return false;
    for (const char* c = value; *c; ++c)
        if (!isalnum(static_cast<unsigned char>(*c)) && !strchr("_.:-", *c))
            return false;
    return true;
}

bool OptionAllowed(const cups_option_t& option)
{
    for (const UserPolicyOption& allowed : kUserPolicyOptions) {
        if (strcasecmp(option.name, allowed.name) != 0)
            continue;
        if (!allowed.values)
            return PlainValue(option.value);
        for (const char* const* value = allowed.values; *value; ++value)
            if (strcasecmp(option.value, *value) == 0)
                return true;
        return false;
    }
    return false;
}

// The reason of a refused option; names it, cut to what a record shows.
char refusedOption[192];

} // namespace

const char* PolicyRefusal(const char* policy)
{
    cups_option_t* options = nullptr;
    int count = cupsParseOptions(policy, 0, &options);
    const char* refusal = nullptr;
    for (int i = 0; i < count && !refusal; ++i) {
        if (OptionAllowed(options[i]))
            continue;
        snprintf(refusedOption, sizeof(refusedOption), "the policy option \"%.64s=%.64s\" is not one a user may set",
                 options[i].name, options[i].value);
        refusal = refusedOption;
    }
    cupsFreeOptions(count, options);
    return refusal;
}

const char* EnumRefusal(const PeerIdentity& peer, const char* userName)
{
    if (PeerIsRoot(peer))
        return nullptr;
    if (!peer.named || strcmp(userName, peer.name) != 0)
        return kNotOwnUser;
    return nullptr;
}

namespace {

// What the scheduler says of a queue's device URI and allowed users.
struct QueueFacts {
    const char* refusal; // null when the facts below were read
    std::string deviceUri;
    std::vector<std::string> allowed;
};

void ReadFacts(ipp_t* response, QueueFacts& facts)
{
    if (ipp_attribute_t* uri = ippFindAttribute(response, "device-uri", IPP_TAG_URI))
        facts.deviceUri = ippGetString(uri, 0, nullptr);
    if (ipp_attribute_t* users = ippFindAttribute(response, "requesting-user-name-allowed", IPP_TAG_NAME))
        for (int i = 0; i < ippGetCount(users); ++i)
            facts.allowed.emplace_back(ippGetString(users, i, nullptr));
}

// Asks the scheduler on a connection of its own, made and closed here: the
// identity and the connection that a listing set for libcups's later
// requests take no part, and no connection stays open to the scheduler.
QueueFacts AskScheduler(const char* printerName)
{
    QueueFacts facts {nullptr, {}, {}};
    http_t* http =
        httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kSchedulerTimeoutMs, nullptr);
    if (!http) {
        facts.refusal = "the scheduler cannot be reached";
        return facts;
    }
    // A scheduler that stops answering fails the question, rather than
    // holding this process and the queue name's lock.
    httpSetTimeout(http, kSchedulerQuestionSeconds, nullptr, nullptr);
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0, "/printers/%s",
                     printerName);
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
    static const char* const wanted[] = {"device-uri", "requesting-user-name-allowed"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, wanted);
    ipp_t* response = cupsDoRequest(http, request, "/");
    if (!response)
        facts.refusal = "the scheduler cannot be reached";
    else if (ippGetStatusCode(response) == IPP_STATUS_ERROR_NOT_FOUND)
        facts.refusal = kNoSuchQueue;
    else if (ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING)
        facts.refusal = "the scheduler did not report the queue";
    else
        ReadFacts(response, facts);
    ippDelete(response);
    httpClose(http);
    // libcups ignores SIGPIPE from its first use on; the connection process
    // keeps the daemon's handler, so a SIGPIPE is still logged.
    InstallHandleSignal(SIGPIPE);
    return facts;
}

// A session queue of the peer alone: the session backend's URI and the peer
// as its one allowed user.
const char* OwnQueueRefusal(const PeerIdentity& peer, const QueueFacts& facts)
{
    if (!StartsWith(facts.deviceUri.c_str(), kSessionUriScheme))
        return "the queue's device URI is not the session backend's (cups-tov:)";
    if (facts.allowed.size() != 1 || facts.allowed[0] != peer.name)
        return "the queue's allowed users are not exactly the caller";
    return nullptr;
}

} // namespace

const char* AddRefusal(const PeerIdentity& peer, const AddPrinterRequest& request)
{
    if (PeerIsRoot(peer))
        return nullptr;
    if (!peer.named)
        return kNoName;
    // A longer name would be cut in the allow word into another user's name.
    if (strlen(peer.name) > kAllowNameMax)
        return kNameTooLong;
    if (strcmp(request.allowUsers, peer.name) != 0)
        return kNotOwnAllow;
    if (!StartsWith(request.deviceUri, kSessionUriScheme))
        return kForeignUri;
    // lpadmin reads the policy as options sent after -u and -v: they would win.
    if (const char* refusal = PolicyRefusal(request.policy))
        return refusal;
    // A model is one of the scheduler's own drivers; a file is read by
    // root's lpadmin, so the caller must neither choose nor swap its content.
    const char* refusal = request.ppdModel ? nullptr : PpdFileRefusal(peer, request.ppdName);
    if (refusal)
        return refusal;
    // lpadmin changes a queue that exists already: only the caller's own.
    QueueFacts facts = AskScheduler(request.printerName);
    if (facts.refusal == kNoSuchQueue)
        return nullptr;
    return facts.refusal ? facts.refusal : OwnQueueRefusal(peer, facts);
}

const char* DeleteRefusal(const PeerIdentity& peer, const char* printerName)
{
    if (PeerIsRoot(peer))
        return nullptr;
    if (!peer.named)
        return kNoName;
    QueueFacts facts = AskScheduler(printerName);
    return facts.refusal ? facts.refusal : OwnQueueRefusal(peer, facts);
}
