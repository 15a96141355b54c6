// Per-request latency of tovcupsd against the CUPS tools it stands for, timed
// side by side in one run (alternating, so drift hits both alike):
//   enum:         connect, enum request, reply, close  vs  lpstat -U USER -e
//   add + delete: connect, add, delete, wait for the connection to end
//                 vs  lpadmin with the same add words, then lpadmin -x
// and, for the record, a connection's set-up and end without any request.
// Run inside a namespace where tovcupsd serves /var/rvl/.tovcups (run.sh).
// Usage: tovcupsd_bench USER [ROUNDS]
#include "tov_cups_protocol.h"
#include "tovspool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUri = "socket://127.0.0.1:9";
constexpr const char* kPolicy = "printer-error-policy=abort-job";

int Connect()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, kTovCupsSocketPath, sizeof(address.sun_path) - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        perror("tovcupsd_bench: connect to /var/rvl/.tovcups");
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
    // end of stream, exits and closes the connection.
    shutdown(fd, SHUT_WR);
    char byte;
    while (read(fd, &byte, 1) > 0) {
    }
    close(fd);
}

// Connection set-up and end alone: what every connection costs the daemon
// (accept, fork of a connection process, its exit) before any request.
void DaemonConnectionOnly()
{
    int fd = Connect();
    shutdown(fd, SHUT_WR);
    char byte;
    while (read(fd, &byte, 1) > 0) {
    }
    close(fd);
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

void Report(const char* what, const std::vector<double>& daemon, const std::vector<double>& direct)
{
    double d = Median(daemon), b = Median(direct);
    double ratio = d / b;
    printf("%-14s daemon %8.2f ms   direct %8.2f ms   ratio %.3f   %s (target <= 1.10)\n", what, d * 1e3,
           b * 1e3, ratio, ratio <= 1.10 ? "ok" : "OVER");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: tovcupsd_bench USER [ROUNDS]\n");
        return 1;
    }
    std::string user = argv[1];
    int rounds = argc > 2 ? std::max(3, atoi(argv[2])) : 30;
    std::string prefix = "tovbench_" + std::to_string(getpid());

    // Two destinations for the user, so the enumeration has names to join.
    for (const char* suffix : {"_a", "_b"})
        RunTool({"/usr/sbin/lpadmin", "-p", prefix + suffix, "-u", "allow:" + user, "-v", kUri, "-m", "raw", "-E"});
    printf("enum reply for %s: %s\n", user.c_str(), DaemonEnum(user).c_str());

    std::vector<double> daemonEnum, directEnum, daemonAdmin, directAdmin, connection;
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
        connection.push_back(Seconds(DaemonConnectionOnly));
    }
    for (const char* suffix : {"_a", "_b"})
        RunTool({"/usr/sbin/lpadmin", "-x", prefix + suffix});

    printf("%d rounds, medians per request:\n", rounds);
    Report("enum", daemonEnum, directEnum);
    Report("add + delete", daemonAdmin, directAdmin);
    // A client that keeps its connection pays the set-up once, not per pair.
    double setUp = Median(connection);
    printf("connection set-up and end alone: %.2f ms; add + delete on an open connection: ratio %.3f\n",
           setUp * 1e3, (Median(daemonAdmin) - setUp) / Median(directAdmin));
    return 0;
}
