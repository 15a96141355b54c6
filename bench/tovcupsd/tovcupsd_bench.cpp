// Per-request latency of tovcupsd against the CUPS tools it stands for, timed
// side by side in one run (alternating, so drift hits both alike):
//   enum:         connect, enum request, reply, close  vs  lpstat -U USER -e
//   add + delete: connect, add, delete, wait for the connection to end
//                 vs  lpadmin with the same add words, then lpadmin -x
// and a connection without any request (connect, the server forks a process
// for it, that process sees the end of stream and ends the connection, the
// client sees the connection end) against a plain fork-per-connection server
// started here, whose process ends the connection by exiting.
// Given the daemon's pid, it also says where a connection's cost goes: the
// page faults and CPU time of the server and of its connection processes
// (counted by the kernel for children a process has reaped), and what each
// server has mapped, which each fork copies and each exit tears down.
// Run inside a namespace where tovcupsd serves /var/rvl/.tovcups (run.sh).
// Usage: tovcupsd_bench USER [ROUNDS [DAEMON_PID]]
//        tovcupsd_bench --storm FIRST_UID ROUNDS N... (a login storm, run by storm.sh)
#include "tov_cups_protocol.h"
#include "tovspool.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUri = "socket://127.0.0.1:9";
constexpr const char* kPolicy = "printer-error-policy=abort-job";

// Beside the daemon's socket, in the same private folder.
constexpr const char* kPlainSocketPath = "/var/rvl/.tovbench_plain";

sockaddr_un AddressOf(const char* path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
    return address;
}

int Connect(const char* path = kTovCupsSocketPath)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = AddressOf(path);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        fprintf(stderr, "tovcupsd_bench: connect to %s: %s\n", path, strerror(errno));
        exit(2);
    }
    return fd;
}

template <typename T>
void Send(int fd, T& record)
{
    if (TovPrnTransSendData(fd, reinterpret_cast<unsigned char*>(&record), sizeof(record), 0) != 0) {
        fprintf(stderr, "tovcupsd_bench: send failed\n");
        exit(2);
    }
}

std::string ReceiveBody(int fd)
{
    std::string body;
    for (int part = 0; part < 2; ++part) {
        unsigned char* data = nullptr;
        unsigned length = 0;
        if (TovPrnTransRecvData(fd, &data, &length, 0) != 0) {
            fprintf(stderr, "tovcupsd_bench: no reply\n");
            exit(2);
        }
        body.assign(reinterpret_cast<char*>(data), length);
        free(data);
    }
    return body;
}

template <size_t N>
void Copy(char (&field)[N], const std::string& text)
{
    snprintf(field, N, "%s", text.c_str());
}

// Runs a program with its words, without a shell, output discarded.
void RunTool(const std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (const auto& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
}

std::string DaemonEnum(const std::string& user)
{
    int fd = Connect();
    EnumPrinterRequest request {};
    request.apiId = kApiEnumPrinter;
    Copy(request.userName, user);
    Send(fd, request);
    std::string body = ReceiveBody(fd);
    close(fd);
    return body;
}

void DaemonAddDelete(const std::string& name, const std::string& user)
{
    int fd = Connect();
    AddPrinterRequest add {};
    add.apiId = kApiAddPrinter;
    add.ppdModel = 1;
    add.enabled = 1;
    Copy(add.printerName, name);
    Copy(add.ppdName, "raw");
    Copy(add.allowUsers, user);
    Copy(add.deviceUri, kUri);
    Copy(add.policy, kPolicy);
    DeletePrinterRequest del {};
    del.apiId = kApiDeletePrinter;
    Copy(del.printerName, name);
    Send(fd, add);
    Send(fd, del);
    // Both requests are done when the connection process, having read our
    // end of stream, closes the connection.
    shutdown(fd, SHUT_WR);
    char byte;
    while (read(fd, &byte, 1) > 0) {
    }
    close(fd);
}

// Connection set-up and end alone: what every connection costs a server
// (accept, fork of a connection process, its exit) before any request.
void ConnectionOnly(const char* path)
{
    int fd = Connect(path);
    shutdown(fd, SHUT_WR);
    char byte;
    while (read(fd, &byte, 1) > 0) {
    }
    close(fd);
}

void ReapAll()
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// The baseline for a connection: a server that forks a process per client
// and does nothing else. The process reads to the end of stream and exits.
// Runs, as a program of its own (this one started with kPlainServerWord),
// until killed; reaps after each accept and in quiet tenths of seconds.
constexpr const char* kPlainServerWord = "--plain-fork-server";

int ServePlainForks()
{
    unlink(kPlainSocketPath);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = AddressOf(kPlainSocketPath);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 100) != 0) {
        fprintf(stderr, "tovcupsd_bench: plain server on %s: %s\n", kPlainSocketPath, strerror(errno));
        return 2;
    }
    for (;;) {
        pollfd ready {listener, POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && fork() == 0) {
                char buffer[64];
                while (read(fd, buffer, sizeof(buffer)) > 0) {
                }
                exit(0);
            }
            if (fd >= 0)
                close(fd);
        }
        ReapAll();
    }
}

// Starts the plain server and waits, up to ten seconds, until it accepts.
pid_t StartPlainServer()
{
    unlink(kPlainSocketPath);
    pid_t server = fork();
    if (server == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // ends with the benchmark, however that ends
        execl("/proc/self/exe", "tovcupsd_bench", kPlainServerWord, static_cast<char*>(nullptr));
        _exit(127);
    }
    sockaddr_un address = AddressOf(kPlainSocketPath);
    for (int i = 0; i < 200; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        close(fd);
        if (up)
            return server;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fprintf(stderr, "tovcupsd_bench: the plain server did not come up on %s\n", kPlainSocketPath);
    exit(2);
}

// What the kernel counts for a process: its own minor page faults and CPU
// time, and those of the children it has reaped.
struct Counts {
    double faults = 0, childFaults = 0;
    double cpu = 0, childCpu = 0; // seconds
};

bool ReadCounts(pid_t pid, Counts& counts)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(')');
    if (end == std::string::npos)
        return false;
    // After the name: state, ppid, pgrp, session, tty, tpgid, flags, then
    // minflt, cminflt, majflt, cmajflt, utime, stime, cutime, cstime.
    std::istringstream fields(text.substr(end + 1));
    std::string skip;
    for (int i = 0; i < 7; ++i)
        fields >> skip;
    double minflt, cminflt, majflt, cmajflt, utime, stime, cutime, cstime;
    if (!(fields >> minflt >> cminflt >> majflt >> cmajflt >> utime >> stime >> cutime >> cstime))
        return false;
    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    counts = {minflt, cminflt, (utime + stime) * tick, (cutime + cstime) * tick};
    return true;
}

// Children of pid that exist, zombies included.
int ChildrenOf(pid_t pid)
{
    int children = 0;
    DIR* proc = opendir("/proc");
    if (!proc)
        return -1;
    while (dirent* entry = readdir(proc)) {
        if (!isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        std::ifstream file(std::string("/proc/") + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        size_t end = text.rfind(')');
        if (end == std::string::npos)
            continue;
        std::istringstream fields(text.substr(end + 1));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent && parent == pid)
            ++children;
    }
    closedir(proc);
    return children;
}

// The counts of a process whose connection processes have all been reaped,
// so that their figures are in; false when that takes more than ten seconds
// (a daemon reaps at the latest after a quiet second).
bool SettledCounts(pid_t pid, Counts& counts)
{
    for (int i = 0; i < 200; ++i) {
        if (ChildrenOf(pid) == 0)
            return ReadCounts(pid, counts);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Mappings of a process, and how many distinct shared objects they map.
std::pair<int, int> MappingsOf(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> objects;
    int mappings = 0;
    for (std::string line; std::getline(file, line); ++mappings) {
        size_t path = line.find('/');
        if (path != std::string::npos && line.find(".so", path) != std::string::npos)
            objects.insert(line.substr(path));
    }
    return {static_cast<int>(objects.size()), mappings};
}

void DirectAddDelete(const std::string& name, const std::string& user)
{
    RunTool({"/usr/sbin/lpadmin", "-p", name, "-u", "allow:" + user, "-v", kUri, "-o", kPolicy, "-m", "raw", "-E"});
    RunTool({"/usr/sbin/lpadmin", "-x", name});
}

double Seconds(const std::function<void()>& work)
{
    auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Pair(int round, const std::function<void()>& a, const std::function<void()>& b)
{
    if (round % 2 == 0) {
        a();
        b();
    } else {
        b();
        a();
    }
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The ratio of the medians, checked against the target when there is one
// (0: none), and the median of each round's own ratio, which drift of the
// scheduler's load between rounds moves less.
void Report(const char* what, const std::vector<double>& daemon, const std::vector<double>& direct, double target)
{
    double d = Median(daemon), b = Median(direct);
    double ratio = d / b;
    std::vector<double> paired;
    for (size_t i = 0; i < daemon.size() && i < direct.size(); ++i)
        paired.push_back(daemon[i] / direct[i]);
    char verdict[64] = "(no target)";
    if (target > 0)
        snprintf(verdict, sizeof(verdict), "%s (target <= %.2f)", ratio <= target ? "ok" : "OVER", target);
    printf("%-14s daemon %8.2f ms   direct %8.2f ms   ratio %.3f   %s   paired %.3f\n", what, d * 1e3, b * 1e3,
           ratio, verdict, Median(paired));
}

void ReportCounts(const char* who, pid_t pid, const Counts& before, const Counts& after, int connections)
{
    auto [objects, mappings] = MappingsOf(pid);
    printf("  %-18s %8.1f %13.1f %11.3f %12.3f %9d %9d\n", who, (after.faults - before.faults) / connections,
           (after.childFaults - before.childFaults) / connections, (after.cpu - before.cpu) * 1e3 / connections,
           (after.childCpu - before.childCpu) * 1e3 / connections, objects, mappings);
}

// Connections without requests, to the daemon and to the plain server in
// turn; gives the daemon's median.
double CompareConnections(pid_t daemon, int rounds)
{
    pid_t plain = StartPlainServer();
    for (int i = 0; i < 5; ++i) // both warmed up alike
        ConnectionOnly(kTovCupsSocketPath), ConnectionOnly(kPlainSocketPath);
    Counts daemonBefore, daemonAfter, plainBefore, plainAfter;
    bool counted = daemon > 0 && SettledCounts(daemon, daemonBefore) && SettledCounts(plain, plainBefore);
    std::vector<double> toDaemon, toPlain;
    for (int i = 0; i < rounds; ++i)
        Pair(i, [&] { toDaemon.push_back(Seconds([] { ConnectionOnly(kTovCupsSocketPath); })); },
             [&] { toPlain.push_back(Seconds([] { ConnectionOnly(kPlainSocketPath); })); });
    counted = counted && SettledCounts(daemon, daemonAfter) && SettledCounts(plain, plainAfter);

    double d = Median(toDaemon), p = Median(toPlain);
    printf("connection set-up and end (connect, fork, the connection's end), %d rounds, medians:\n"
           "  tovcupsd %.3f ms   plain fork server %.3f ms   ratio %.2f\n",
           rounds, d * 1e3, p * 1e3, d / p);
    if (counted) {
        printf("  per connection     server faults  child faults  server CPU ms  child CPU ms  objects  mappings\n");
        ReportCounts("tovcupsd", daemon, daemonBefore, daemonAfter, rounds);
        ReportCounts("plain fork server", plain, plainBefore, plainAfter, rounds);
    } else if (daemon > 0) {
        printf("  (no per-connection counts: connection processes were not all reaped within ten seconds)\n");
    }
    kill(plain, SIGKILL);
    waitpid(plain, nullptr, 0);
    unlink(kPlainSocketPath);
    return d;
}

// A login storm: N users, each with an account of its own (uids first ..
// first+N-1, named by the password database the daemon reads), add their own
// session printer through the daemon at the same moment and delete it again,
// all through the daemon's check of its peer; against the same N add and
// delete pairs of lpadmin run one after another by root.
constexpr const char* kStormWord = "--storm";
constexpr const char* kSessionUri = "cups-tov:/";
constexpr const char* kStormPolicy = "printer-is-shared=false";

std::string StormQueue(const std::string& prefix, int i)
{
    return prefix + "_" + std::to_string(i) + ":dsk" + std::to_string(i + 1);
}

// One user's add and delete on one connection, as that user; waits until
// both are done (the connection ends). The child's exit status: 0 done.
[[noreturn]] void StormUser(uid_t uid, const std::string& name, int go)
{
    passwd* entry = getpwuid(uid);
    if (!entry || setgroups(0, nullptr) != 0 || setgid(entry->pw_gid) != 0 || setuid(uid) != 0)
        _exit(3);
    const std::string user = entry->pw_name;
    char byte;
    if (read(go, &byte, 1) != 0) // the end of the pipe starts everyone at once
        _exit(4);
    int fd = Connect();
    AddPrinterRequest add {};
    add.apiId = kApiAddPrinter;
    add.ppdModel = 1;
    add.enabled = 1;
    Copy(add.printerName, name);
    Copy(add.ppdName, "raw");
    Copy(add.allowUsers, user);
    Copy(add.deviceUri, kSessionUri);
    Copy(add.policy, kStormPolicy);
    DeletePrinterRequest del {};
    del.apiId = kApiDeletePrinter;
    Copy(del.printerName, name);
    Send(fd, add);
    Send(fd, del);
    shutdown(fd, SHUT_WR);
    while (read(fd, &byte, 1) > 0) {
    }
    _exit(0);
}

// Seconds from the start signal until every user's connection has ended;
// failed counts the users whose process did not finish cleanly, and ends
// gets the moment each user finished, in order.
double Storm(int n, uid_t first, const std::string& prefix, int& failed, std::vector<double>& ends)
{
    int go[2];
    if (pipe(go) != 0) {
        perror("tovcupsd_bench: pipe");
        exit(2);
    }
    std::vector<pid_t> users;
    for (int i = 0; i < n; ++i) {
        pid_t child = fork();
        if (child == 0) {
            close(go[1]);
            StormUser(first + static_cast<uid_t>(i), StormQueue(prefix, i), go[0]);
        }
        users.push_back(child);
    }
    close(go[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // every user waits at the pipe
    auto start = Clock::now();
    close(go[1]);
    failed = 0;
    ends.clear();
    for (size_t left = users.size(); left > 0; --left) {
        int status = 0;
        pid_t user = wait(&status); // whichever user finishes next
        ends.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (user < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            if (failed++ == 0)
                fprintf(stderr, "tovcupsd_bench: a storm user's process ended with status 0x%x\n", status);
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double OneByOne(int n, uid_t first, const std::string& prefix)
{
    return Seconds([&] {
        for (int i = 0; i < n; ++i) {
            passwd* entry = getpwuid(first + static_cast<uid_t>(i));
            const std::string name = StormQueue(prefix, i);
            RunTool({"/usr/sbin/lpadmin", "-p", name, "-u", std::string("allow:") + (entry ? entry->pw_name : "?"),
                     "-v", kSessionUri, "-o", kStormPolicy, "-m", "raw", "-E"});
            RunTool({"/usr/sbin/lpadmin", "-x", name});
        }
    });
}

// Lines of the daemon's trace log (seen here as in the daemon) that hold
// text; with reasons, the count of each line's text after its last ": ",
// from line skip on.
int TraceLines(const char* text, std::map<std::string, int>* reasons = nullptr, int skip = 0)
{
    std::ifstream log("/var/log/rvl/trace.log");
    int n = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find(text) == std::string::npos)
            continue;
        if (reasons && n >= skip)
            ++(*reasons)[line.substr(line.rfind(": ") + 2)];
        ++n;
    }
    return n;
}

// Queues of the scheduler whose names begin with prefix.
int QueuesLeft(const std::string& prefix)
{
    FILE* list = popen("/usr/bin/lpstat -e 2>/dev/null", "r");
    int n = 0;
    char line[512];
    while (list && fgets(line, sizeof(line), list))
        n += strncmp(line, prefix.c_str(), prefix.size()) == 0;
    if (list)
        pclose(list);
    return n;
}

// CPU seconds of a process and of the children it has reaped, or 0.
double CpuOf(pid_t pid)
{
    Counts counts;
    return pid > 0 && ReadCounts(pid, counts) ? counts.cpu + counts.childCpu : 0;
}

double OwnChildrenCpu()
{
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Where a side's time went: the scheduler's CPU, the daemon's with its
// connection processes and their lpadmin runs (counted once reaped), and
// this program's children (the storm's users, or the lpadmin runs).
struct Cpu {
    double scheduler = 0, daemon = 0, tools = 0;
};

Cpu CpuNow(pid_t scheduler, pid_t daemon)
{
    return {CpuOf(scheduler), CpuOf(daemon), OwnChildrenCpu()};
}

void AddCpu(Cpu& sum, const Cpu& before, const Cpu& after)
{
    sum.scheduler += after.scheduler - before.scheduler;
    sum.daemon += after.daemon - before.daemon;
    sum.tools += after.tools - before.tools;
}

// The daemon's connection processes are reaped at the latest after a quiet second.
void AwaitReaping(pid_t daemon)
{
    Counts unused;
    if (daemon > 0)
        SettledCounts(daemon, unused);
}

// Usage: tovcupsd_bench --storm FIRST_UID ROUNDS N...; the environment's
// TOVBENCH_SCHEDULER_PID and TOVBENCH_DAEMON_PID name the processes whose
// CPU time is reported.
int RunStorms(int argc, char** argv)
{
    const pid_t scheduler = getenv("TOVBENCH_SCHEDULER_PID") ? atoi(getenv("TOVBENCH_SCHEDULER_PID")) : 0;
    const pid_t daemon = getenv("TOVBENCH_DAEMON_PID") ? atoi(getenv("TOVBENCH_DAEMON_PID")) : 0;
    const uid_t first = static_cast<uid_t>(atol(argv[2]));
    const int rounds = std::max(1, atoi(argv[3]));
    int status = 0;
    for (int a = 4; a < argc; ++a) {
        const int n = atoi(argv[a]);
        double storm = 0, byHand = 0;
        int unserved = 0;
        std::vector<double> paired;
        // When a tenth, half, nine tenths of the users were done, summed over rounds.
        double done[3] = {0, 0, 0};
        Cpu stormCpu, byHandCpu;
        auto timeStorm = [&](const std::string& p, int& failed) {
            Cpu before = CpuNow(scheduler, daemon);
            std::vector<double> ends;
            double t = Storm(n, first, p, failed, ends);
            if (!ends.empty())
                for (int q = 0; q < 3; ++q)
                    done[q] += ends[ends.size() * static_cast<size_t>(q == 0 ? 1 : q == 1 ? 5 : 9) / 10];
            AwaitReaping(daemon);
            AddCpu(stormCpu, before, CpuNow(scheduler, daemon));
            return t;
        };
        auto timeByHand = [&](const std::string& p) {
            Cpu before = CpuNow(scheduler, daemon);
            double t = OneByOne(n, first, p);
            AddCpu(byHandCpu, before, CpuNow(scheduler, daemon));
            return t;
        };
        for (int round = 0; round < rounds; ++round) {
            const std::string prefix = "tovstorm" + std::to_string(getpid()) + "_" + std::to_string(n) + "_" +
                                       std::to_string(round);
            int refusedBefore = TraceLines("\tRefused "), failed = 0;
            double s = 0, b = 0;
            // Which side goes first alternates.
            if (round % 2 == 0) {
                s = timeStorm(prefix + "d", failed);
                b = timeByHand(prefix + "l");
            } else {
                b = timeByHand(prefix + "l");
                s = timeStorm(prefix + "d", failed);
            }
            // Served: no process failed, nothing refused, no queue left over
            // (a refused add leaves none either, but is counted as refused).
            std::map<std::string, int> reasons;
            int refused = TraceLines("\tRefused ", &reasons, refusedBefore) - refusedBefore;
            for (const auto& [reason, count] : reasons)
                printf("  refused %d times: %s\n", count, reason.c_str());
            int left = QueuesLeft(prefix);
            unserved += failed + refused + left;
            if (failed || refused || left)
                printf("  N=%d round %d: %d users failed, %d requests refused, %d queues left\n", n, round, failed,
                       refused, left);
            storm += s;
            byHand += b;
            paired.push_back(s / b);
        }
        printf("storm N=%-4d %d rounds: daemon %7.2f s  one by one %7.2f s  ratio %.3f  paired median %.3f  %s\n", n,
               rounds, storm / rounds, byHand / rounds, storm / byHand, Median(paired),
               unserved ? "NOT every user served" : "every user served");
        auto ms = [&](double seconds) { return seconds * 1e3 / (rounds * n); };
        printf("  CPU ms per user        scheduler  tovcupsd+lpadmin  clients\n"
               "  storm                  %9.2f  %16.2f  %7.2f\n"
               "  one by one             %9.2f  %16.2f  %7.2f\n",
               ms(stormCpu.scheduler), ms(stormCpu.daemon), ms(stormCpu.tools), ms(byHandCpu.scheduler),
               ms(byHandCpu.daemon), ms(byHandCpu.tools));
        printf("  storm users done by    10%%: %.2f s  50%%: %.2f s  90%%: %.2f s  all: %.2f s\n", done[0] / rounds,
               done[1] / rounds, done[2] / rounds, storm / rounds);
        status |= unserved != 0;
        fflush(stdout);
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], kPlainServerWord) == 0)
        return ServePlainForks();
    if (argc >= 5 && strcmp(argv[1], kStormWord) == 0)
        return RunStorms(argc, argv);
    if (argc < 2) {
        fprintf(stderr, "usage: tovcupsd_bench USER [ROUNDS [DAEMON_PID]]\n");
        return 1;
    }
    std::string user = argv[1];
    int rounds = argc > 2 ? std::max(3, atoi(argv[2])) : 30;
    pid_t daemon = argc > 3 ? atoi(argv[3]) : 0;
    std::string prefix = "tovbench_" + std::to_string(getpid());

    // Two destinations for the user, so the enumeration has names to join.
    for (const char* suffix : {"_a", "_b"})
        RunTool({"/usr/sbin/lpadmin", "-p", prefix + suffix, "-u", "allow:" + user, "-v", kUri, "-m", "raw", "-E"});
    printf("enum reply for %s: %s\n", user.c_str(), DaemonEnum(user).c_str());

    std::vector<double> daemonEnum, directEnum, daemonAdmin, directAdmin;
    // Which side goes first alternates: the scheduler may still be busy
    // with the previous change when the next one starts.
    for (int i = 0; i < rounds; ++i) {
        Pair(i, [&] { daemonEnum.push_back(Seconds([&] { DaemonEnum(user); })); },
             [&] { directEnum.push_back(Seconds([&] { RunTool({"/usr/bin/lpstat", "-U", user, "-e"}); })); });
    }
    for (int i = 0; i < rounds; ++i) {
        std::string name = prefix + "_q" + std::to_string(i);
        Pair(i, [&] { daemonAdmin.push_back(Seconds([&] { DaemonAddDelete(name + "d", user); })); },
             [&] { directAdmin.push_back(Seconds([&] { DirectAddDelete(name + "l", user); })); });
    }
    for (const char* suffix : {"_a", "_b"})
        RunTool({"/usr/sbin/lpadmin", "-x", prefix + suffix});

    printf("%d rounds, medians per request:\n", rounds);
    Report("enum", daemonEnum, directEnum, 1.10);
    // No target: run to run, the scheduler's own noise moves this ratio by
    // more than the daemon's share of a pair (README.md gives the range).
    Report("add + delete", daemonAdmin, directAdmin, 0);
    // Connections are cheap enough for ten times the rounds.
    double setUp = CompareConnections(daemon, 10 * rounds);
    // A client that keeps its connection pays the set-up once, not per pair.
    printf("add + delete on an open connection: ratio %.3f\n", (Median(daemonAdmin) - setUp) / Median(directAdmin));
    return 0;
}
