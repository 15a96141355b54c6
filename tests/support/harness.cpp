/*
 * Runs programs under test with private views of /var and /dev and gathers what they print, log
 * and exit with. A Process lays out a ChildPlan, forks, and the child mounts the Sandbox's folders
 * over the fixed paths, drops to the wanted user and execs, while a reader thread in the parent
 * collects both output streams. The Sandbox owns those folders and a system log socket that its
 * own thread drains; log files and datagrams are parsed into the same record type. A Sandbox
 * should outlive the processes started in it, as its destructor deletes the folders behind their
 * mounts.
 */
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tovtest {

std::string bin(const std::string& name)
{
    return std::string(TOV_BIN_DIR) + "/" + name;
}

// A file that is missing or can't be opened reads as an empty string, so a log that no program has
// written yet simply holds no records.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool write_file(const std::string& path, const std::string& content, unsigned mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // A short write counts as a failure, though the file stays behind with what was written.
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // The mode given to open is cut by the umask and ignored for a file that exists already; this
    // sets it exactly.
    fchmod(fd, mode);
    close(fd);
    return ok;
}

// The condition is tested before the clock, so it runs at least once even with a timeout of 0, and
// once more after the last sleep. Its own running time is not bounded.
bool eventually(const std::function<bool()>& pred, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---- records -------------------------------------------------------------

namespace {

// Turns \n and \t back into a newline and a tab; any other escaped character stands for itself, so
// two backslashes give one. A single backslash at the very end is kept.
std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char c = text[++i];
            out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Cuts at no more than fields - 1 tabs, and the last part keeps the rest: "a", tab, "b", tab, "c"
// with 2 fields gives "a" and "b", tab, "c". Too few tabs give fewer parts, which callers detect
// by the size.
std::vector<std::string> split_tabs(const std::string& line, size_t fields)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() + 1 < fields) {
        size_t tab = line.find('\t', start);
        if (tab == std::string::npos)
            break;
        parts.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    parts.push_back(line.substr(start));
    return parts;
}

} // namespace

std::vector<TraceRecord> parse_records(const std::string& path, bool with_module)
{
    std::vector<TraceRecord> records;
    std::istringstream in(read_file(path));
    std::string line;
    // Time, program, pid, level, file, function, line and text make 8; the module, between pid and
    // level, is the ninth.
    size_t fields = with_module ? 9 : 8;
    while (std::getline(in, line)) {
        auto p = split_tabs(line, fields);
        // Lines with too few fields are skipped without notice.
        if (p.size() != fields)
            continue;
        TraceRecord r;
        size_t i = 0;
        r.time = p[i++];
        r.program = p[i++];
        r.pid = atoi(p[i++].c_str());
        if (with_module)
            r.module = atoi(p[i++].c_str());
        r.level = atoi(p[i++].c_str());
        r.file = p[i++];
        r.function = p[i++];
        r.line = atoi(p[i++].c_str());
        // Unescaped only after the split, because the text may then contain tabs and newlines of
        // its own.
        r.text = unescape(p[i]);
        records.push_back(std::move(r));
    }
    return records;
}

// Fills in as much as the datagram allows and returns early otherwise; raw is set in every case.
// For "<11>Jan  5 10:00:00 prog[42]: hello" the priority is 11, the time starts at offset 4, the
// program at 20, and the pid is 42.
SyslogMessage parse_syslog(const std::string& datagram)
{
    SyslogMessage m;
    m.raw = datagram;
    // <priority>Mmm dd hh:mm:ss program[pid]: message
    size_t close = datagram.find('>');
    if (datagram.empty() || datagram[0] != '<' || close == std::string::npos)
        return m;
    m.priority = atoi(datagram.c_str() + 1);
    size_t at = close + 1;
    // The time takes 15 characters and the space after it one more, hence 16.
    if (datagram.size() < at + 16)
        return m;
    m.time = datagram.substr(at, 15);
    at += 16;
    size_t open = datagram.find('[', at);
    size_t end = datagram.find("]: ", at);
    if (open == std::string::npos || end == std::string::npos || open > end)
        return m;
    m.program = datagram.substr(at, open - at);
    m.pid = atoi(datagram.c_str() + open + 1);
    m.message = datagram.substr(end + 3);
    return m;
}

// Reads one record out of a message that starts with its kind and a tab. Time, program and pid
// come from the syslog header, as the message has no fields for them. r is written only once the
// kind and the field count fit, so false leaves it untouched.
bool parse_syslog_record(const SyslogMessage& m, const std::string& kind, TraceRecord& r)
{
    std::string prefix = kind + "\t";
    size_t fields = kind == "event" ? 5 : 6; // level, file, function, line, text (+ module)
    if (m.message.rfind(prefix, 0) != 0)
        return false;
    auto p = split_tabs(m.message.substr(prefix.size()), fields);
    if (p.size() != fields)
        return false;
    r.time = m.time;
    r.program = m.program;
    r.pid = m.pid;
    r.priority = m.priority;
    size_t i = 0;
    if (kind != "event")
        r.module = atoi(p[i++].c_str());
    r.level = atoi(p[i++].c_str());
    r.file = p[i++];
    r.function = p[i++];
    r.line = atoi(p[i++].c_str());
    r.text = unescape(p[i]);
    return true;
}

// ---- sandbox -------------------------------------------------------------

Sandbox::Sandbox()
{
    // mkdtemp replaces the X's in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/tovtest.XXXXXX";
    root = mkdtemp(pattern);
    // mkdtemp makes the folder for its owner alone; programs started as another user have to pass
    // through it.
    chmod(root.c_str(), 0755);
    rvl = root + "/rvl";
    log = root + "/log";
    spool = root + "/spool";
    for (const auto* dir : {&rvl, &log, &spool})
        mkdir(dir->c_str(), 0755);
    mkdir((root + "/upper").c_str(), 0755);
    mkdir((root + "/work").c_str(), 0755);

    // The system log: every user may send to it, as to a host's /dev/log.
    syslog_socket = root + "/dev-log";
    syslog_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", syslog_socket.c_str());
    if (syslog_fd_ < 0 || bind(syslog_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        throw std::runtime_error("harness: cannot make the sandbox's system log");
    // bind creates the node under the umask, and sending to it takes write permission.
    chmod(syslog_socket.c_str(), 0666);
    // Senders block when the socket's short queue is full: keep reading.
    syslog_reader_ = std::thread([this] {
        // The 50 ms timeout of the poll lets the thread notice the stop flag when nothing is being
        // logged.
        while (!stopping_) {
            pollfd p {syslog_fd_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                std::lock_guard lock(syslog_mutex_);
                // Must not block: syslog() may have taken the datagram between the poll and the
                // lock, and a blocking recv would then wait while holding the mutex.
                receive_syslog(MSG_DONTWAIT);
            }
        }
    });
}

Sandbox::~Sandbox()
{
    // The thread is stopped and joined before its socket is closed, so it never polls a descriptor
    // number that has been given to something else.
    stopping_ = true;
    if (syslog_reader_.joinable())
        syslog_reader_.join();
    if (syslog_fd_ >= 0)
        close(syslog_fd_);
    // The prefix check keeps the recursive delete inside the harness's own folders. Setting
    // TOVTEST_KEEP, to whatever value, leaves the folder for inspection.
    if (!root.empty() && root.rfind("/tmp/tovtest.", 0) == 0 && !getenv("TOVTEST_KEEP")) {
        std::string command = "rm -rf '" + root + "'";
        (void)!system(command.c_str());
    }
}

// The caller holds syslog_mutex_. The loop ends only when recv fails, so flags need MSG_DONTWAIT
// for it to stop at an empty queue. An empty datagram gives 0 and is stored like the others; one
// longer than the buffer is cut to 8192 bytes.
void Sandbox::receive_syslog(int flags) const
{
    char buffer[8192];
    for (;;) {
        ssize_t n = recv(syslog_fd_, buffer, sizeof(buffer), flags);
        if (n < 0)
            return;
        syslog_raw_.emplace_back(buffer, static_cast<size_t>(n));
    }
}

std::vector<SyslogMessage> Sandbox::syslog() const
{
    std::vector<std::string> raw;
    {
        // What was sent before now is queued on the socket: take it too.
        std::lock_guard lock(syslog_mutex_);
        receive_syslog(MSG_DONTWAIT);
        // Copied so that parsing happens outside the lock and does not hold up the reader thread.
        raw = syslog_raw_;
    }
    std::vector<SyslogMessage> messages;
    for (const auto& datagram : raw)
        messages.push_back(parse_syslog(datagram));
    return messages;
}

std::vector<TraceRecord> Sandbox::syslog_records(const std::string& kind) const
{
    std::vector<TraceRecord> records;
    for (const auto& m : syslog()) {
        TraceRecord r;
        if (parse_syslog_record(m, kind, r))
            records.push_back(std::move(r));
    }
    return records;
}

// A negative module selects the records of all modules.
std::vector<std::string> Sandbox::syslog_trace_texts(int module) const
{
    std::vector<std::string> texts;
    for (const auto& r : syslog_traces())
        if (module < 0 || r.module == module)
            texts.push_back(r.text);
    return texts;
}

// The log files are read anew on each call, so a test can poll these until a record shows up.
// Event records have no module field.
std::vector<TraceRecord> Sandbox::traces() const { return parse_records(log + "/trace.log", true); }
std::vector<TraceRecord> Sandbox::events() const { return parse_records(log + "/event.log", false); }
std::vector<TraceRecord> Sandbox::watch_traces() const { return parse_records(log + "/watch.log", true); }

// Gives "" first, which matches the upper and work folders made by the constructor, then ".1",
// ".2" and so on. Overlay mounts in use at the same time must not share an upper or work folder,
// so each process gets its own.
std::string Sandbox::next_layer() const
{
    unsigned n = layers_++;
    return n == 0 ? "" : "." + std::to_string(n);
}

std::vector<std::string> Sandbox::trace_texts(int module) const
{
    std::vector<std::string> texts;
    for (const auto& r : traces())
        if (module < 0 || r.module == module)
            texts.push_back(r.text);
    return texts;
}

// ---- processes -----------------------------------------------------------

namespace {

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls are made.
struct ChildPlan {
    std::string program;
    // argv and envp point into these strings, so neither vector may change once the pointers have
    // been taken.
    std::vector<std::string> arg_storage, env_storage;
    std::vector<char*> argv, envp;
    std::string overlay_options;
    std::vector<std::pair<std::string, std::string>> binds; // source, target
    std::vector<std::string> remove_dirs;
    std::vector<std::string> remove_contents; // what the host has inside them, deepest first
    // /dev as an overlay: the host's /dev is first bound (with its sub-mounts)
    // at dev_staging, the sub-mounts are bound back over the overlay.
    bool dev_overlay = false;
    std::string dev_overlay_options, dev_staging;
    std::vector<std::string> dev_submount_sources, dev_submount_targets;
    std::string usb_vhci_source;
    std::string syslog_source; // bound at /dev/log; empty: no /dev/log
    // Programs of the build run as another user through a view of the build
    // folder that the user can reach (the checkout may sit in a folder only
    // root may enter, such as root's home).
    bool new_namespace = false;
    std::string build_dir, build_view;
    const Sandbox* sandbox = nullptr;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::string cwd;
};

[[noreturn]] void child_fail(const char* what)
{
    const char prefix[] = "harness: child set-up failed: ";
    (void)!::write(2, prefix, sizeof(prefix) - 1);
    (void)!::write(2, what, strlen(what));
    (void)!::write(2, "\n", 1);
    // _exit skips the exit handlers and stdio buffers copied from the test program, which would
    // otherwise run and be flushed a second time.
    _exit(127);
}

// Works in a stack buffer, since allocating after fork is not async-signal-safe; a path is cut at
// 511 characters. "/var/log/rvl" is ended at each slash in turn, making /var, /var/log and
// /var/log/rvl. Results are ignored because the folders often exist; a real failure shows in the
// mount that follows.
void mkdir_p_in_child(const std::string& path)
{
    char buffer[512];
    size_t n = path.size() < sizeof(buffer) - 1 ? path.size() : sizeof(buffer) - 1;
    memcpy(buffer, path.data(), n);
    buffer[n] = 0;
    for (size_t i = 1; i <= n; ++i) {
        if (buffer[i] == '/' || buffer[i] == 0) {
            char saved = buffer[i];
            buffer[i] = 0;
            mkdir(buffer, 0755);
            buffer[i] = saved;
        }
    }
}

constexpr char usb_vhci_node[] = "/dev/usb-vhci";
constexpr char syslog_node[] = "/dev/log";

// Puts a bind mount of source at node (a fresh file in the /dev overlay).
void bind_node(const std::string& source, const char* node)
{
    // A bind mount needs an existing target, so an empty file is created. The host's node must
    // have been unlinked before, or open could follow a link to somewhere else.
    int fd = open(node, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        child_fail(node);
    close(fd);
    if (mount(source.c_str(), node, nullptr, MS_BIND, nullptr) != 0)
        child_fail(node);
}

void enter_dev_overlay(const ChildPlan& plan)
{
    // Has to come before the overlay, which covers /dev together with everything mounted below it.
    // An overlay does not show the sub-mounts of its lower folder, so without this copy /dev/pts,
    // for one, would be an empty folder.
    if (mount("/dev", plan.dev_staging.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        child_fail("bind /dev");
    if (mount("overlay", "/dev", "overlay", 0, plan.dev_overlay_options.c_str()) != 0)
        child_fail("overlay on /dev");
    for (size_t i = 0; i < plan.dev_submount_sources.size(); ++i)
        mount(plan.dev_submount_sources[i].c_str(), plan.dev_submount_targets[i].c_str(), nullptr,
              MS_BIND | MS_REC, nullptr); // best effort: programs under test rarely need them
    // Whiteouts in the overlay where the host has these nodes (on systemd
    // hosts /dev/log is a link into the journal's folder).
    for (const char* node : {usb_vhci_node, syslog_node}) {
        unlink(node);
        struct stat st;
        // lstat rather than stat: a dangling link is still a node here, but stat would report it
        // as missing.
        if (lstat(node, &st) == 0)
            child_fail(node);
    }
    // With an empty source the node stays absent, and the program finds no such device.
    if (!plan.usb_vhci_source.empty())
        bind_node(plan.usb_vhci_source, usb_vhci_node);
    if (!plan.syslog_source.empty())
        bind_node(plan.syslog_source, syslog_node);
}

// Mount points directly under /dev (pts, shm, mqueue, ...), each once.
std::vector<std::string> dev_submounts()
{
    std::vector<std::string> names;
    std::istringstream in(read_file("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // The fifth field of a mountinfo line is the mount point.
        fields >> id >> parent >> device >> root >> point;
        if (point.rfind("/dev/", 0) != 0)
            continue;
        std::string name = point.substr(5);
        // "/dev/pts" gives "pts". Deeper mounts are left out because the recursive bind of the
        // folder above brings them along.
        if (!name.empty() && name.find('/') == std::string::npos &&
            std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    return names;
}

void plan_dev_overlay(ChildPlan& plan, const Sandbox& sandbox, const std::string& layer)
{
    plan.dev_overlay = true;
    // Each path carries the layer's suffix, so with layer ".1" the folders are dev-host.1,
    // dev-upper.1 and dev-work.1.
    plan.dev_staging = sandbox.root + "/dev-host" + layer;
    for (const char* dir : {"/dev-host", "/dev-upper", "/dev-work"})
        mkdir((sandbox.root + dir + layer).c_str(), 0755);
    plan.dev_overlay_options = "lowerdir=/dev,upperdir=" + sandbox.root + "/dev-upper" + layer +
                               ",workdir=" + sandbox.root + "/dev-work" + layer;
    for (const auto& name : dev_submounts()) {
        plan.dev_submount_sources.push_back(plan.dev_staging + "/" + name);
        plan.dev_submount_targets.push_back("/dev/" + name);
    }
    plan.usb_vhci_source = sandbox.usb_vhci;
    if (!sandbox.without_syslog)
        plan.syslog_source = sandbox.syslog_socket;
}

void enter_namespace()
{
    if (unshare(CLONE_NEWNS) != 0)
        child_fail("unshare");
    // Mounts under / are often shared with the host's namespace. Without making them private, the
    // mounts that follow would spread to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        child_fail("make-rprivate");
}

void enter_sandbox(const ChildPlan& plan)
{
    // The overlay goes first, so that the mount points created next, and the binds on them, land
    // in the sandbox and not in the host's /var.
    if (mount("overlay", "/var", "overlay", 0, plan.overlay_options.c_str()) != 0)
        child_fail("overlay on /var");
    for (const auto& [source, target] : plan.binds) {
        mkdir_p_in_child(target);
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            child_fail(target.c_str());
    }
    // Removing in the overlay leaves whiteouts in the sandbox; the host keeps its own.
    for (const auto& path : plan.remove_contents)
        if (unlink(path.c_str()) != 0)
            rmdir(path.c_str());
    for (const auto& dir : plan.remove_dirs) {
        // Works only once the contents are gone. The check after it stops the run if the folder is
        // still there, as a test of a missing folder would otherwise prove nothing.
        rmdir(dir.c_str());
        struct stat st;
        if (stat(dir.c_str(), &st) == 0)
            child_fail(dir.c_str());
    }
    if (plan.dev_overlay)
        enter_dev_overlay(plan);
}

// Everything below dir on the host, children before their folder, so the
// child can remove it all without reading folders after fork.
void list_contents(const std::string& dir, std::vector<std::string>& out)
{
    // With the error code a missing folder gives an empty list and no exception.
    std::error_code error;
    std::vector<std::string> here;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error))
        here.push_back(entry.path().string());
    for (const auto& path : here) {
        // symlink_status does not follow links, so a link to a folder is listed as an entry to
        // unlink and nothing behind it is touched.
        if (std::filesystem::is_directory(std::filesystem::symlink_status(path, error)))
            list_contents(path, out);
        out.push_back(path);
    }
}

void hide(ChildPlan& plan, const std::string& dir)
{
    // For a host file /var/rvl/a/b the child removes a/b, then a, then /var/rvl itself from
    // remove_dirs.
    list_contents(dir, plan.remove_contents);
    plan.remove_dirs.push_back(dir);
}

// A program of the build started as another user runs from a view of the
// build folder in the process's own namespace, at a path any user can reach.
void plan_build_view(ChildPlan& plan, const std::string& view)
{
    // With programs in /x/build/bin, the build folder is /x/build and the program /x/build/bin/p
    // becomes view + "/bin/p".
    std::string build = std::filesystem::path(TOV_BIN_DIR).parent_path().string();
    // The added slash keeps a sibling such as /x/build2 from matching. A program outside the build
    // folder is left at its own path.
    if (plan.program.rfind(build + "/", 0) != 0)
        return;
    plan.new_namespace = true;
    plan.build_dir = build;
    plan.build_view = view;
    plan.program = view + plan.program.substr(build.size());
}

} // namespace

Process::Process(const std::string& program, const RunOptions& options)
{
    ChildPlan plan;
    plan.program = program;
    plan.arg_storage.push_back(options.argv0.value_or(program));
    for (const auto& a : options.args)
        plan.arg_storage.push_back(a);
    // Pointers are taken only after the last push_back, because a growing vector moves its
    // strings. The same holds for the environment below.
    for (auto& a : plan.arg_storage)
        plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);

    // The map lets options.env replace inherited variables, so that no name appears twice.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const char* eq = strchr(*e, '=');
        if (eq)
            env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [k, v] : options.env)
        env[k] = v;
    for (const auto& [k, v] : env)
        plan.env_storage.push_back(k + "=" + v);
    for (auto& e : plan.env_storage)
        plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);

    plan.sandbox = options.sandbox;
    if (const Sandbox* s = options.sandbox) {
        // Changes to /var outside the bound folders stay in this process's own layer; the folders
        // bound below are shared by the processes of the sandbox.
        std::string layer = s->next_layer();
        mkdir((s->root + "/upper" + layer).c_str(), 0755);
        mkdir((s->root + "/work" + layer).c_str(), 0755);
        plan.overlay_options = "lowerdir=/var,upperdir=" + s->root + "/upper" + layer +
                               ",workdir=" + s->root + "/work" + layer;
        if (!s->without_var_rvl)
            plan.binds.push_back({s->rvl, "/var/rvl"});
        else
            hide(plan, "/var/rvl");
        if (!s->without_log_dir)
            plan.binds.push_back({s->log, "/var/log/rvl"});
        else
            hide(plan, "/var/log/rvl");
        plan.binds.push_back({s->spool, "/var/spool/cups-tov"});
        plan_dev_overlay(plan, *s, layer);
        plan.new_namespace = true;
    }
    // Root can reach the build folder anyway and needs no view of it.
    if (options.uid && *options.uid != 0) {
        if (options.sandbox) {
            plan_build_view(plan, options.sandbox->root + "/build");
            mkdir((options.sandbox->root + "/build").c_str(), 0755);
        } else {
            char pattern[] = "/tmp/tovtest-build.XXXXXX";
            if (mkdtemp(pattern)) {
                // Remembered so that the destructor removes this folder, which no sandbox cleans
                // up.
                view_dir_ = pattern;
                chmod(pattern, 0755);
                plan_build_view(plan, view_dir_);
            }
        }
    }
    plan.uid = options.uid;
    plan.gid = options.gid;
    plan.cwd = options.cwd;

    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile; dup2 clears the flag
    // on the child's copies at 0, 1 and 2.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        return;
    pid_ = fork();
    if (pid_ == 0) {
        // Done first, so that a message from child_fail arrives in err().
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // All mounting comes before the change of user, since it needs root's privileges.
        if (plan.new_namespace)
            enter_namespace();
        if (plan.sandbox)
            enter_sandbox(plan);
        if (!plan.build_view.empty() &&
            mount(plan.build_dir.c_str(), plan.build_view.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            child_fail("bind the build folder");
        if (plan.gid) {
            // Groups go before the uid, because a process that has given up root can no longer
            // change them. setgroups also drops the supplementary groups inherited from the test
            // program.
            gid_t groups[1] = {*plan.gid};
            if (setgroups(1, groups) != 0 || setgid(*plan.gid) != 0)
                child_fail("setgid");
        }
        if (plan.uid && setuid(*plan.uid) != 0)
            child_fail("setuid");
        // Resolved last, inside the new mounts and with the target user's permissions.
        if (!plan.cwd.empty() && chdir(plan.cwd.c_str()) != 0)
            child_fail("chdir");
        ::signal(SIGPIPE, SIG_DFL);
        execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
        child_fail("execve");
    }
    // The parent must drop its copies of the child's ends: while it held the write ends, the
    // reader would never see the end of the output.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (!options.input.empty()) {
        // Feed standard input from a helper thread so a large input never blocks us.
        std::string input = options.input;
        int fd = in_pipe[1];
        // The thread owns its copy of the input and the descriptor, so it can outlive the Process.
        // Ignoring SIGPIPE applies to the whole test program; a child that exits early then makes
        // write fail, which ends the loop.
        std::thread([fd, input] {
            ::signal(SIGPIPE, SIG_IGN);
            size_t done = 0;
            while (done < input.size()) {
                ssize_t w = ::write(fd, input.data() + done, input.size() - done);
                if (w <= 0)
                    break;
                done += static_cast<size_t>(w);
            }
            close(fd);
        }).detach();
    } else {
        // Without input the program sees the end of standard input at once.
        close(in_pipe[1]);
    }
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    reader_ = std::thread([this] { collect(); });
}

Process::~Process()
{
    // A stored result means the child has been reaped; otherwise it is killed and wait() reaps it.
    if (pid_ > 0 && !result_) {
        kill(pid_, SIGKILL);
        wait(5000);
    }
    // collect() returns once all holders of the pipes' write ends have closed them, including
    // children of the program that inherited them.
    if (reader_.joinable())
        reader_.join();
    if (!view_dir_.empty())
        rmdir(view_dir_.c_str()); // the view was mounted in the child's namespace only
}

void Process::collect()
{
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll skips negative descriptors, which is how a closed stream is marked. A hang-up
            // without data also passes this test, and the read then gives 0.
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            // The lock covers only the append, so out() and err() never wait for the program to
            // print.
            std::lock_guard lock(mutex_);
            (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
        }
    }
    std::lock_guard lock(mutex_);
    eof_ = true;
}

std::string Process::out() const
{
    std::lock_guard lock(mutex_);
    return out_;
}

std::string Process::err() const
{
    std::lock_guard lock(mutex_);
    return err_;
}

bool Process::wait_for_out(const std::string& text, int timeout_ms) const
{
    // Searches everything printed so far, so text that came before the call counts as well.
    return eventually([&] { return out().find(text) != std::string::npos; }, timeout_ms);
}

bool Process::wait_for_err(const std::string& text, int timeout_ms) const
{
    return eventually([&] { return err().find(text) != std::string::npos; }, timeout_ms);
}

void Process::signal(int sig) const
{
    // Once the child is reaped its pid may belong to another process, so no signal is sent after
    // that.
    if (pid_ > 0 && !result_)
        kill(pid_, sig);
}

bool Process::running()
{
    if (pid_ <= 0 || result_)
        return false;
    int status = 0;
    // This reaps the child when it has ended, which works only once, so the status is kept in
    // result_ for later calls. If waitpid fails, a default result is stored and the process counts
    // as ended.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0)
        return true;
    RunResult result;
    if (r == pid_) {
        if (WIFEXITED(status))
            result.exit_code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result.signal = WTERMSIG(status);
    }
    result_ = result;
    return false;
}

RunResult Process::wait(int timeout_ms)
{
    if (pid_ <= 0) {
        RunResult failed;
        failed.err = "harness: could not start the program";
        return failed;
    }
    bool timed_out = false;
    if (!result_) {
        // running() does the reaping, so polling it both waits and records the exit status. After
        // a timeout the child is killed and given 5 s more to be reaped.
        if (!eventually([&] { return !running(); }, timeout_ms)) {
            timed_out = true;
            kill(pid_, SIGKILL);
            eventually([&] { return !running(); }, 5000);
        }
    }
    // Output may still be in flight from children that inherited the pipes:
    // give the reader a moment to see the end of both streams.
    eventually([&] { std::lock_guard lock(mutex_); return eof_; }, 2000);
    RunResult result = result_.value_or(RunResult{});
    // Calling wait() again keeps the first exit status and timeout flag but picks up output that
    // has arrived since.
    result.timed_out = timed_out || result.timed_out;
    result.out = out();
    result.err = err();
    result_ = result;
    return result;
}

RunResult run(const std::string& program, const RunOptions& options)
{
    Process process(program, options);
    return process.wait(options.timeout_ms);
}

// ---- users ---------------------------------------------------------------

TestUser::TestUser()
{
    static int counter = 0;
    // The pid and the counter keep names apart between test programs and within one: pid 123456
    // gives "tovt23456x0" for its first user.
    name = "tovt" + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
    std::string command = "useradd --no-create-home --user-group --shell /usr/sbin/nologin " + name +
                          " >/dev/null 2>&1";
    // useradd refuses while another one holds the lock on /etc/passwd: retry.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Up to 50 tries with 0.1 s between them, about 5 s of waiting in all.
        if (system(command.c_str()) == 0)
            break;
        usleep(100000);
    }
    // If no try succeeded the lookup finds nobody, and uid and gid keep their initial values.
    if (passwd* pw = getpwnam(name.c_str())) {
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
}

TestUser::~TestUser()
{
    // Without an account there is nothing to delete.
    if (!ok())
        return;
    std::string command = "userdel " + name + " >/dev/null 2>&1";
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Retried as in the constructor; userdel also refuses while a process of the user is still
        // running.
        if (system(command.c_str()) == 0)
            break;
        usleep(100000);
    }
}

} // namespace tovtest
