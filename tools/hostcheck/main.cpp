// tovhostcheck: tells an administrator whether this host is ready for
// sessions. Each check prints one line (ok, skip, warn or FAIL), what it found
// and, for anything not ok, the step that mends it; skip marks a check not
// made where it runs (by an ordinary user, without systemd, without a bridge
// instance), with the reason. It changes nothing on the host and every check
// has a time limit.
//
// Exit status: 0 all ok (or not made), 1 warnings only, 2 any failure, 64 bad usage.
#include "hostcheck.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kExitUsage = 64;
constexpr const char* kUsage = "usage: tovhostcheck [--json] [--quiet]\n";

const char* StatusWord(hostcheck::Status status)
{
    switch (status) {
    case hostcheck::kOk: return "ok";
    case hostcheck::kSkip: return "skip";
    case hostcheck::kWarn: return "warn";
    default: return "FAIL";
    }
}

// 0 for ok and skip, 1 for warn, 2 for FAIL.
int ExitOf(hostcheck::Status status)
{
    return status == hostcheck::kWarn ? 1 : status == hostcheck::kFail ? 2 : 0;
}

int ExitStatus(const hostcheck::Findings& findings)
{
    int worst = 0;
    for (const auto& f : findings)
        worst = ExitOf(f.status) > worst ? ExitOf(f.status) : worst;
    return worst;
}

const char* ExitWord(int exit_status)
{
    return exit_status == 0 ? "ok" : exit_status == 1 ? "warn" : "FAIL";
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void PrintText(const hostcheck::Findings& findings, bool quiet)
{
    for (const auto& f : findings) {
        if (quiet && f.status == hostcheck::kOk)
            continue;
        printf("%-4s  %s: %s\n", StatusWord(f.status), f.name.c_str(), f.what.c_str());
        if (f.status != hostcheck::kOk && !f.mend.empty())
            printf("      mend: %s\n", f.mend.c_str());
    }
}

void PrintJson(const hostcheck::Findings& findings, bool quiet)
{
    int status = ExitStatus(findings);
    printf("{\"status\":\"%s\",\"exit\":%d,\"checks\":[", ExitWord(status), status);
    bool first = true;
    for (const auto& f : findings) {
        if (quiet && f.status == hostcheck::kOk)
            continue;
        printf("%s\n{\"name\":%s,\"status\":\"%s\",\"what\":%s,\"mend\":%s}", first ? "" : ",",
               JsonString(f.name).c_str(), StatusWord(f.status), JsonString(f.what).c_str(),
               JsonString(f.mend).c_str());
        first = false;
    }
    printf("\n]}\n");
}

} // namespace

int main(int argc, char** argv)
{
    bool json = false, quiet = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--json") == 0)
            json = true;
        else if (strcmp(argv[i], "--quiet") == 0)
            quiet = true;
        else {
            fputs(kUsage, stderr);
            return kExitUsage;
        }
    }
    hostcheck::Findings findings;
    hostcheck::CheckScheduler(findings);
    hostcheck::CheckJobOwners(findings);
    hostcheck::CheckBackend(findings);
    hostcheck::CheckDaemon(findings);
    hostcheck::CheckServices(findings);
    hostcheck::CheckLogs(findings);
    hostcheck::CheckUsb(findings);
    hostcheck::CheckLibraries(findings);
    if (json)
        PrintJson(findings, quiet);
    else
        PrintText(findings, quiet);
    return ExitStatus(findings);
}
