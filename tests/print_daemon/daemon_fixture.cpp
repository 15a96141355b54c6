/*
 * Equips the daemon's tests with a socket client, builders for request bytes, a daemon and a
 * scheduler to start, queue names that clean up after themselves, and probes for queues, processes
 * and traces. A test starts a Daemon, connects a Client to its socket, sends a body from one of
 * the builders and reads the reply. It then checks the outcome from outside, through the CUPS
 * library, lpstat or /proc. Processes, sockets and queues belong to objects whose destructors
 * release them, so declaration order decides what ends first.
 */
#include "daemon_fixture.h"

#include <csignal>
#include <sys/stat.h>

#include "tovspool.h"

#include <cups/cups.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovcupstest {

// Leaves fd at -1 when the socket cannot be made or connected. The zeroed address and the copy of
// one byte less than the field keep the path terminated; a longer path is cut.
Client::Client(const std::string& socketPath)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        close();
}

// Connects as another user without changing the test process itself, which needs the right to
// switch users. After a failure in any step fd is -1.
Client::Client(const std::string& socketPath, uid_t uid, gid_t gid)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // The kernel gives the daemon the credentials of the process that calls
    // connect(): a child that has become the user connects this socket.
    pid_t child = fork();
    // The child shares the open socket with the parent, so its connect() also connects the
    // parent's fd. Groups and gid must change before setuid(), which gives up the right to change
    // them.
    if (child == 0) {
        gid_t groups[1] = {gid};
        bool ok = setgroups(1, groups) == 0 && setgid(gid) == 0 && setuid(uid) == 0 &&
                  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        // _exit() skips the exit handlers and buffered output inherited from the test process,
        // which would otherwise run or be written twice.
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        close();
}

Client::~Client() { close(); }

// May be called repeatedly: resetting fd keeps the destructor from closing a number that has since
// been given to another file.
void Client::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Sends the body as one framed message through the transport library, whose 0 for success becomes
// true here.
bool Client::send(const std::string& body)
{
    return TovPrnTransSendData(fd, reinterpret_cast<unsigned char*>(const_cast<char*>(body.data())),
                               static_cast<unsigned>(body.size()), 0) == 0;
}

// Writes the bytes without any framing, for malformed input. MSG_NOSIGNAL turns a connection
// closed by the daemon into a false result instead of a SIGPIPE that would end the test; a partial
// write is false as well.
bool Client::sendRaw(const std::string& bytes)
{
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// True for data and also for a hangup, so it does not prove that a message is there. With fd at -1
// poll() ignores the entry and the result is false once the timeout is over.
bool Client::readable(int timeout_ms)
{
    pollfd p {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

// A reply is two messages: a header of 12 bytes, then the body. The timeout covers only the wait
// for the first. The length in the header is not compared with the body here, so that tests can
// check it themselves.
std::optional<Client::Reply> Client::receive(int timeout_ms)
{
    if (!readable(timeout_ms))
        return std::nullopt;
    unsigned char* data = nullptr;
    unsigned length = 0;
    if (TovPrnTransRecvData(fd, &data, &length, 0) != 0)
        return std::nullopt;
    Reply reply;
    // Three fields of 4 bytes. The size is checked before copying, and the buffer is freed whether
    // or not it fits.
    bool ok = length == 12;
    if (ok) {
        memcpy(&reply.type, data, 4);
        memcpy(&reply.length, data + 4, 4);
        memcpy(&reply.reserved, data + 8, 4);
    }
    free(data);
    if (!ok || TovPrnTransRecvData(fd, &data, &length, 0) != 0)
        return std::nullopt;
    reply.body.assign(reinterpret_cast<char*>(data), length);
    free(data);
    return reply;
}

// Checks the whole framing and returns the text without its closing NUL: a body of "a;b" and NUL
// has length 4 and yields "a;b". NO_PRINTER comes back as ordinary text. As requests on a
// connection are served in order, tests also use this to wait for earlier adds and deletes.
std::optional<std::string> Client::enumerate(const std::string& user, int timeout_ms)
{
    if (!send(EnumRequest(user)))
        return std::nullopt;
    auto reply = receive(timeout_ms);
    if (!reply || reply->type != kReplyType || reply->reserved != 0 || reply->length != reply->body.size() ||
        reply->body.empty() || reply->body.back() != '\0')
        return std::nullopt;
    return reply->body.substr(0, reply->body.size() - 1);
}

namespace {

template <size_t N>
void Fill(char (&field)[N], const std::string& text)
{
    // Zeroing first gives a shorter text its NUL and leaves no stray bytes behind it. Longer text
    // is cut at N, so tests may pass any length.
    memset(field, 0, N);
    memcpy(field, text.data(), std::min(text.size(), N)); // a full field keeps no NUL
}

template <typename T>
std::string Bytes(const T& record)
{
    // The record's memory goes out as it is, so the struct's layout must be exactly what the
    // daemon reads.
    return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
}

} // namespace

std::string AddRequest(const std::string& name, const std::string& driver, bool model, bool enabled,
                       const std::string& allow, const std::string& uri, const std::string& policy)
{
    AddPrinterRequest r {};
    r.apiId = kApiAddPrinter;
    r.ppdModel = model ? 7 : 0; // any non-zero value means yes
    r.enabled = enabled ? 1 : 0;
    Fill(r.printerName, name);
    Fill(r.ppdName, driver);
    Fill(r.allowUsers, allow);
    Fill(r.deviceUri, uri);
    Fill(r.policy, policy);
    return Bytes(r);
}

std::string DeleteRequest(const std::string& name)
{
    DeletePrinterRequest r {};
    r.apiId = kApiDeletePrinter;
    Fill(r.printerName, name);
    return Bytes(r);
}

std::string EnumRequest(const std::string& user)
{
    EnumPrinterRequest r {};
    r.apiId = kApiEnumPrinter;
    Fill(r.userName, user);
    return Bytes(r);
}

// Builds a body of any size for an id, including sizes that do not suit it. The size counts the id
// byte; size 0 gives an empty body without an id.
std::string RawRequest(uint8_t apiId, size_t size, char fill)
{
    std::string body(size, fill);
    if (size)
        body[0] = static_cast<char>(apiId);
    return body;
}

namespace {

// A program folder for a scheduler: the host's, but for a backend folder
// that also holds a cups-tov backend, which refuses to run.
std::string SessionServerBin(const std::string& root)
{
    const std::string host = "/usr/lib/cups";
    std::string bin = root + "/serverbin";
    mkdir(bin.c_str(), 0755);
    mkdir((bin + "/backend").c_str(), 0755);
    // The backend folder is skipped because bin already has a real one: a link of that name would
    // fail, and the stub needs a folder of its own.
    for (const auto& entry : std::filesystem::directory_iterator(host))
        if (entry.path().filename() != "backend")
            std::filesystem::create_symlink(entry.path(), bin + "/" + entry.path().filename().string());
    // The host's own cups-tov, if installed, is left out: the stub below is
    // written in its place, never through a link to it.
    for (const auto& entry : std::filesystem::directory_iterator(host + "/backend"))
        if (entry.path().filename() != "cups-tov")
            std::filesystem::create_symlink(entry.path(), bin + "/backend/" + entry.path().filename().string());
    tovtest::write_file(bin + "/backend/cups-tov", "#!/bin/sh\nexit 1\n", 0755);
    return bin;
}

} // namespace

// Keeps configuration, spool, state and logs below one folder of its own, apart from the host's
// scheduler. Callers must check ok(): the constructor does not fail when cupsd does not come up.
PrivateScheduler::PrivateScheduler(const std::string& config, bool sessionBackend)
{
    const std::string& d = dir_.root;
    for (const char* sub : {"/spool", "/cache", "/state", "/log"})
        mkdir((d + sub).c_str(), 0755);
    const std::string serverBin = sessionBackend ? SessionServerBin(d) : "/usr/lib/cups";
    // The extra config lands directly before the Location block, so it must end with a line end,
    // as in "MaxClients 4\n".
    tovtest::write_file(d + "/cupsd.conf", "Listen " + socket() + "\nLogLevel warn\n" + config +
                                            "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n");
    tovtest::write_file(d + "/cups-files.conf",
                        "ServerRoot " + d + "\nRequestRoot " + d + "/spool\nCacheDir " + d +
                            "/cache\nStateDir " + d + "/state\nAccessLog " + d + "/log/access_log\nErrorLog " +
                            d + "/log/error_log\nPageLog " + d + "/log/page_log\n"
                            "ServerBin " + serverBin + "\nDataDir /usr/share/cups\n");
    // With -f cupsd stays in the foreground, so the Process object holds the scheduler itself and
    // the destructor can signal it.
    tovtest::RunOptions options;
    options.args = {"-f", "-c", d + "/cupsd.conf", "-s", d + "/cups-files.conf"};
    cupsd_ = std::make_unique<tovtest::Process>("/usr/sbin/cupsd", options);
    tovtest::RunOptions ask;
    ask.args = {"-r"};
    ask.env = {{"CUPS_SERVER", socket()}};
    // CUPS_SERVER points lpstat at this scheduler's socket; without it the host's scheduler could
    // answer in its place.
    ok_ = tovtest::eventually([&] { return tovtest::run("/usr/bin/lpstat", ask).out == "scheduler is running\n"; },
                              15000);
}

std::string PrivateScheduler::log() const
{
    return tovtest::read_file(dir_.root + "/log/error_log");
}

int PrivateScheduler::lpadmin(const std::vector<std::string>& args) const
{
    tovtest::RunOptions options;
    options.args = args;
    options.env = {{"CUPS_SERVER", socket()}};
    return tovtest::run("/usr/sbin/lpadmin", options).exit_code;
}

// Asks cupsd to end and gives it up to ten seconds, before the members, its folder among them, are
// destroyed.
PrivateScheduler::~PrivateScheduler()
{
    if (cupsd_) {
        cupsd_->signal(SIGTERM);
        cupsd_->wait(10000);
    }
}

// With startNow false a test can still change what start() reads, such as env or lpadminPrelude,
// and then call it.
Daemon::Daemon(bool startNow, std::map<std::string, std::string> extra_env, bool record)
    : recordLpadmin(record), env(std::move(extra_env))
{
    if (startNow)
        start();
}

Daemon::~Daemon()
{
    // Lets go of the process before the other members are destroyed, as it runs with the sandbox.
    process.reset();
}

namespace {

// Must match the octal \037 and \036 that the recorder script prints.
constexpr char kWordSeparator = '\x1f';
// Ends each run's line: a word may hold a line end.
constexpr char kRunSeparator = '\x1e';

// In the sandbox folder: a copy of the real lpadmin, and a recorder that
// appends one line of its words to lpadmin.log and then runs the copy.
std::string MakeLpadminRecorder(const tovtest::Sandbox& sandbox, const std::string& prelude)
{
    // The copy is needed because the recorder is mounted over /usr/sbin/lpadmin: running that path
    // from the script would start the recorder again, without end.
    std::string real = sandbox.root + "/lpadmin.real";
    std::filesystem::copy_file("/usr/sbin/lpadmin", real, std::filesystem::copy_options::overwrite_existing);
    chmod(real.c_str(), 0755);
    std::string recorder = sandbox.root + "/lpadmin.recorder";
    // The words are logged before the prelude and the real lpadmin run, so a call is on record
    // even if either fails. The quoted "$@" passes the words on unchanged, with spaces or empty.
    tovtest::write_file(recorder,
                        "#!/bin/sh\n"
                        "{ for word in \"$@\"; do printf '%s\\037' \"$word\"; done; printf '\\036'; } >> " +
                            sandbox.root + "/lpadmin.log\n" + prelude + "\n"
                            "exec " + real + " \"$@\"\n",
                        0755);
    return recorder;
}

} // namespace

std::vector<std::vector<std::string>> Daemon::lpadminRuns() const
{
    std::vector<std::vector<std::string>> runs;
    std::istringstream lines(tovtest::read_file(sandbox.root + "/lpadmin.log"));
    std::string line;
    while (std::getline(lines, line, kRunSeparator)) {
        std::vector<std::string> words;
        size_t at = 0;
        // Each word is followed by its separator, so empty words survive: "-x", 1f, "q", 1f gives
        // {"-x", "q"}, and two separators in a row give an empty word.
        for (size_t end; (end = line.find(kWordSeparator, at)) != std::string::npos; at = end + 1)
            words.push_back(line.substr(at, end - at));
        runs.push_back(words);
    }
    return runs;
}

bool Daemon::start()
{
    tovtest::RunOptions options;
    options.sandbox = &sandbox;
    options.env = env;
    if (recordLpadmin) {
        // The daemon's mount namespace is its own: the recorder is put over
        // lpadmin there alone.
        options.args = {"-c", "mount --bind " + MakeLpadminRecorder(sandbox, lpadminPrelude) + " /usr/sbin/lpadmin && exec " +
                                  tovtest::bin("tovcupsd")};
        process = std::make_unique<tovtest::Process>("/bin/sh", options);
    } else {
        process = std::make_unique<tovtest::Process>(tovtest::bin("tovcupsd"), options);
    }
    // A successful connect is the sign of readiness. The probing client closes at once, yet the
    // daemon may see it as a short connection.
    return tovtest::eventually([&] { return Client(socketPath()).connected(); }, 10000);
}

// The process id keeps parallel test programs apart, the counter the queues within one:
// tov6_add_4242_0, then tov6_add_4242_1.
Queue::Queue(const std::string& tag)
{
    static std::atomic<int> counter {0};
    name = "tov6_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

// Uses the name as it is at this moment, so a test that changes it has the renamed queue removed.
// The result is ignored, as the queue may be gone already or never have existed.
Queue::~Queue()
{
    tovtest::RunOptions options;
    options.args = {"-x", name};
    tovtest::run("/usr/sbin/lpadmin", options);
}

// Returns the printer attributes as text, or nothing if the scheduler cannot be reached, does not
// answer or reports an error; the result does not tell these apart. An empty server means the
// library's default connection, which is left open; otherwise a connection is made for this call
// and closed.
std::optional<std::map<std::string, std::string>> QueueAttributes(const std::string& name, const std::string& server)
{
    http_t* http = CUPS_HTTP_DEFAULT;
    if (!server.empty()) {
        http = httpConnect2(server.c_str(), 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
        if (!http)
            return std::nullopt;
    }
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    char uri[HTTP_MAX_URI];
    // Encodes characters in the name that a URI cannot carry, so queues with shell characters in
    // their names can be asked for.
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                     "/printers/%s", name.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
    // cupsDoRequest() frees the request, so only the response is left to delete.
    ipp_t* response = cupsDoRequest(http, request, "/");
    if (http != CUPS_HTTP_DEFAULT)
        httpClose(http);
    if (!response)
        return std::nullopt;
    std::optional<std::map<std::string, std::string>> result;
    // The successful codes are the lowest, up to this one; a missing queue gives a higher code.
    if (ippGetStatusCode(response) <= IPP_STATUS_OK_CONFLICTING) {
        result.emplace();
        for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
            // Separators between groups have no name, and the operation group does not describe
            // the printer.
            if (!ippGetName(a) || ippGetGroupTag(a) != IPP_TAG_PRINTER)
                continue;
            char value[4096];
            // Several values are joined by commas, so a list of allowed users arrives as "a,b".
            ippAttributeString(a, value, sizeof(value));
            (*result)[ippGetName(a)] = value;
        }
    }
    ippDelete(response);
    return result;
}

// Asks lpstat as the given user and keeps its order, which tests compare with the daemon's
// listing.
std::vector<std::string> DestinationsOf(const std::string& user, const std::string& server)
{
    tovtest::RunOptions options;
    options.args = {"-U", user, "-e"};
    if (!server.empty())
        options.env = {{"CUPS_SERVER", server}};
    auto result = tovtest::run("/usr/bin/lpstat", options);
    std::vector<std::string> names;
    std::istringstream in(result.out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            names.push_back(line);
    return names;
}

// Maps each child's process id to whether it is a zombie. Zombies are included, so an empty map
// means that the children have ended and were also reaped.
std::map<pid_t, bool> ChildrenOf(pid_t parent)
{
    std::map<pid_t, bool> children;
    DIR* proc = opendir("/proc");
    if (!proc)
        return children;
    while (dirent* entry = readdir(proc)) {
        // Entries that are not process ids, such as "self", become 0 and are skipped.
        pid_t pid = atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::string stat = tovtest::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')'); // the command name may hold spaces
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        // State and parent id follow the last parenthesis: "17 (a b) Z 12" yields Z and 12.
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            children[pid] = state == 'Z';
    }
    closedir(proc);
    return children;
}

size_t ZombiesOf(pid_t pid)
{
    size_t n = 0;
    for (const auto& [child, zombie] : ChildrenOf(pid))
        n += zombie;
    return n;
}

// Counts the entries in the process's fd folder, leaving out "." and "..". A folder that cannot be
// opened gives 0, so 0 may also mean that the process is gone.
size_t OpenDescriptors(pid_t pid)
{
    size_t n = 0;
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* entry = readdir(dir))
            n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

// The text must match as a whole, final full stop included; part of a message is not found.
bool HasTrace(const tovtest::Sandbox& sandbox, int module, int level, const std::string& text)
{
    for (const auto& r : sandbox.traces())
        if (r.module == module && r.level == level && r.text == text)
            return true;
    return false;
}

bool HasEvent(const tovtest::Sandbox& sandbox, int level, const std::string& text)
{
    for (const auto& r : sandbox.events())
        if (r.level == level && r.text == text)
            return true;
    return false;
}

} // namespace tovcupstest
