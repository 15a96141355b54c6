// Harness: starting a program as a user or peer would, each in a private
// mount namespace when it runs in a sandbox, and collecting what it did.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/io.h"
#include "common/unique_fd.h"

extern char** environ;

namespace tovtest {

namespace {

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls are made.
struct ChildPlan {
    std::string program;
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
    bool hide_kernel_usb = false; // an empty /sys/devices/platform: no vhci_hcd controllers either
    std::string kernel_usb_root;  // or this folder there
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
    _exit(127);
}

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
    int fd = open(node, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        child_fail(node);
    close(fd);
    if (mount(source.c_str(), node, nullptr, MS_BIND, nullptr) != 0)
        child_fail(node);
}

void enter_dev_overlay(const ChildPlan& plan)
{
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
        if (lstat(node, &st) == 0)
            child_fail(node);
    }
    if (!plan.usb_vhci_source.empty())
        bind_node(plan.usb_vhci_source, usb_vhci_node);
    if (!plan.kernel_usb_root.empty()) {
        if (mount(plan.kernel_usb_root.c_str(), "/sys/devices/platform", nullptr, MS_BIND, nullptr) != 0)
            child_fail("/sys/devices/platform");
    } else if (plan.hide_kernel_usb && mount("tmpfs", "/sys/devices/platform", "tmpfs",
                                             MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0) {
        child_fail("/sys/devices/platform");
    }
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
        fields >> id >> parent >> device >> root >> point;
        if (point.rfind("/dev/", 0) != 0)
            continue;
        std::string name = point.substr(5);
        if (!name.empty() && name.find('/') == std::string::npos &&
            std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    return names;
}

void plan_dev_overlay(ChildPlan& plan, const Sandbox& sandbox, const std::string& layer)
{
    plan.dev_overlay = true;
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
    plan.hide_kernel_usb = sandbox.without_usb_vhci;
    plan.kernel_usb_root = sandbox.without_usb_vhci ? sandbox.kernel_usb_root : std::string();
    if (!sandbox.without_syslog)
        plan.syslog_source = sandbox.syslog_socket;
}

void enter_namespace()
{
    if (unshare(CLONE_NEWNS) != 0)
        child_fail("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        child_fail("make-rprivate");
}

void enter_sandbox(const ChildPlan& plan)
{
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
    std::error_code error;
    std::vector<std::string> here;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error))
        here.push_back(entry.path().string());
    for (const auto& path : here) {
        if (std::filesystem::is_directory(std::filesystem::symlink_status(path, error)))
            list_contents(path, out);
        out.push_back(path);
    }
}

void hide(ChildPlan& plan, const std::string& dir)
{
    list_contents(dir, plan.remove_contents);
    plan.remove_dirs.push_back(dir);
}

// A program of the build started as another user runs from a view of the
// build folder in the process's own namespace, at a path any user can reach.
void plan_build_view(ChildPlan& plan, const std::string& view)
{
    std::string build = std::filesystem::path(TOV_BIN_DIR).parent_path().string();
    if (view.empty() || plan.program.rfind(build + "/", 0) != 0)
        return;
    plan.new_namespace = true;
    plan.build_dir = build;
    plan.build_view = view;
    plan.program = view + plan.program.substr(build.size());
}

// argv and envp of the child: the test's environment with options.env over it.
void plan_command(ChildPlan& plan, const std::string& program, const RunOptions& options)
{
    plan.program = program;
    plan.arg_storage.push_back(options.argv0.value_or(program));
    for (const auto& a : options.args)
        plan.arg_storage.push_back(a);
    for (auto& a : plan.arg_storage)
        plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);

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
}

// The mounts that make the sandbox's folders the host's fixed paths.
void plan_sandbox(ChildPlan& plan, const Sandbox& s)
{
    plan.sandbox = &s;
    plan.new_namespace = true;
    std::string layer = s.next_layer();
    mkdir((s.root + "/upper" + layer).c_str(), 0755);
    mkdir((s.root + "/work" + layer).c_str(), 0755);
    plan.overlay_options = "lowerdir=/var,upperdir=" + s.root + "/upper" + layer + ",workdir=" + s.root +
                           "/work" + layer;
    if (!s.without_var_rvl)
        plan.binds.push_back({s.rvl, "/var/rvl"});
    else
        hide(plan, "/var/rvl");
    if (!s.without_log_dir)
        plan.binds.push_back({s.log, "/var/log/rvl"});
    else
        hide(plan, "/var/log/rvl");
    plan.binds.push_back({s.spool, "/var/spool/cups-tov"});
    plan_dev_overlay(plan, s, layer);
}

// In the child, after fork: standard streams, namespace, mounts, user, exec.
[[noreturn]] void start_child(const ChildPlan& plan, int in, int out, int err)
{
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (plan.new_namespace)
        enter_namespace();
    if (plan.sandbox)
        enter_sandbox(plan);
    if (!plan.build_view.empty() &&
        mount(plan.build_dir.c_str(), plan.build_view.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        child_fail("bind the build folder");
    if (plan.gid) {
        gid_t groups[1] = {*plan.gid};
        if (setgroups(1, groups) != 0 || setgid(*plan.gid) != 0)
            child_fail("setgid");
    }
    if (plan.uid && setuid(*plan.uid) != 0)
        child_fail("setuid");
    if (!plan.cwd.empty() && chdir(plan.cwd.c_str()) != 0)
        child_fail("chdir");
    ::signal(SIGPIPE, SIG_DFL);
    execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    child_fail("execve");
}

// Feeds standard input from a helper thread so a large input never blocks the test.
void feed_input(tovhost::UniqueFd fd, std::string input)
{
    std::thread([fd = std::move(fd), input = std::move(input)] {
        ::signal(SIGPIPE, SIG_IGN);
        tovhost::write_full(fd.get(), input.data(), input.size());
    }).detach();
}

} // namespace

Process::Process(const std::string& program, const RunOptions& options)
{
    ChildPlan plan;
    plan_command(plan, program, options);
    if (options.sandbox)
        plan_sandbox(plan, *options.sandbox);
    if (options.uid && *options.uid != 0)
        plan_build_view(plan, build_view_dir(options.sandbox));
    plan.uid = options.uid;
    plan.gid = options.gid;
    plan.cwd = options.cwd;

    tovhost::UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
    if (!tovhost::make_pipe(in_read, in_write) || !tovhost::make_pipe(out_read, out_write) ||
        !tovhost::make_pipe(err_read, err_write))
        return;
    pid_ = fork();
    if (pid_ == 0)
        start_child(plan, in_read.get(), out_write.get(), err_write.get());
    if (!options.input.empty())
        feed_input(std::move(in_write), options.input);
    out_fd_ = out_read.release();
    err_fd_ = err_read.release();
    reader_ = std::thread([this] { collect(); });
}

// Where a user's view of the build folder is mounted: in the sandbox, or in
// a folder made for this process alone.
std::string Process::build_view_dir(const Sandbox* sandbox)
{
    if (sandbox) {
        mkdir((sandbox->root + "/build").c_str(), 0755);
        return sandbox->root + "/build";
    }
    char pattern[] = "/tmp/tovtest-build.XXXXXX";
    if (!mkdtemp(pattern))
        return "";
    chmod(pattern, 0755);
    view_dir_ = pattern;
    return view_dir_;
}

Process::~Process()
{
    if (pid_ > 0 && !result_) {
        kill(pid_, SIGKILL);
        wait(5000);
    }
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
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
                continue;
            }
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
    return eventually([&] { return out().find(text) != std::string::npos; }, timeout_ms);
}

bool Process::wait_for_err(const std::string& text, int timeout_ms) const
{
    return eventually([&] { return err().find(text) != std::string::npos; }, timeout_ms);
}

void Process::signal(int sig) const
{
    if (pid_ > 0 && !result_)
        kill(pid_, sig);
}

bool Process::running()
{
    if (pid_ <= 0 || result_)
        return false;
    int status = 0;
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

} // namespace tovtest
