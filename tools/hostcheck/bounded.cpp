// Bounded looks at the host: child processes killed at their limit, and
// connects that give up. No check may hang the command.
#include "hostcheck.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace hostcheck {

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads fd until its end or the deadline; false on the deadline.
bool ReadUntil(int fd, Clock::time_point deadline, std::string& out)
{
    char buffer[4096];
    for (;;) {
        pollfd p {fd, POLLIN, 0};
        int ready = poll(&p, 1, MillisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return true;
        if (out.size() < (1u << 20)) // a chatty child cannot fill our memory
            out.append(buffer, static_cast<size_t>(n));
    }
}

// Waits for the child (its own process group) until the deadline, then kills the group.
void Reap(pid_t pid, Clock::time_point deadline, ChildResult& result)
{
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR)
            return;
        if (r == 0 && MillisecondsLeft(deadline) == 0) {
            // The whole group, so a grandchild (a shell's command) goes too.
            result.timed_out = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        if (r == 0)
            usleep(5000);
    }
    if (!result.timed_out && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
}

void QuietStandardStreams()
{
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 2);
    }
}

} // namespace

ChildResult RunCommand(const std::vector<std::string>& argv, int timeout_ms, const std::vector<std::string>& env)
{
    ChildResult result;
    std::vector<char*> args, envp;
    std::vector<std::string> storage_env = env;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : storage_env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    tovhost::UniqueFd read_end, write_end;
    // Most reasons why the program would not run, with their error text.
    if (argv.empty() || access(argv[0].c_str(), X_OK) != 0 || !tovhost::make_pipe(read_end, write_end)) {
        result.error = argv.empty() ? EINVAL : errno;
        return result;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    pid_t pid = fork();
    if (pid < 0) {
        result.error = errno;
        return result;
    }
    if (pid == 0) {
        setpgid(0, 0);
        QuietStandardStreams();
        dup2(write_end.get(), 1);
        signal(SIGPIPE, SIG_DFL);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    setpgid(pid, pid); // also from here, so the kill reaches the group whichever runs first
    result.started = true;
    write_end.reset();
    if (!ReadUntil(read_end.get(), deadline, result.out))
        deadline = Clock::now(); // out of time: kill at once
    Reap(pid, deadline, result);
    if (result.exit_code == 127) {
        result.started = false;
        result.error = ENOEXEC;
    }
    return result;
}

ChildResult RunInChild(void (*work)(int fd), int timeout_ms)
{
    ChildResult result;
    tovhost::UniqueFd read_end, write_end;
    if (!tovhost::make_pipe(read_end, write_end)) {
        result.error = errno;
        return result;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        result.error = errno;
        return result;
    }
    if (pid == 0) {
        setpgid(0, 0);
        signal(SIGPIPE, SIG_IGN);
        read_end.reset();
        work(write_end.get());
        _exit(0);
    }
    setpgid(pid, pid);
    result.started = true;
    write_end.reset();
    if (!ReadUntil(read_end.get(), deadline, result.out))
        deadline = Clock::now();
    Reap(pid, deadline, result);
    return result;
}

int ConnectWithin(const char* path, int timeout_ms)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(address.sun_path, path);
    tovhost::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.ok())
        return -1;
    // A Unix listener whose backlog is full refuses a non-blocking connect
    // with EAGAIN instead of queueing it: try again until the limit.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            // Callers read and write with their own limits (a child with a deadline).
            int flags = fcntl(fd.get(), F_GETFL);
            if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
                return -1;
            return fd.release();
        }
        if (errno != EAGAIN && errno != EINTR)
            return -1;
        if (MillisecondsLeft(deadline) == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        usleep(20000);
    }
}

std::string ModeText(unsigned mode)
{
    char text[16];
    snprintf(text, sizeof(text), "%04o", mode & 07777u);
    return text;
}

bool SystemdRuns()
{
    return access("/run/systemd/system", F_OK) == 0;
}

bool RunByRoot()
{
    return geteuid() == 0;
}

std::string ErrorText(int error)
{
    return strerror(error);
}

} // namespace hostcheck
