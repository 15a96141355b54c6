// Whether the scheduler lets a local user create a print job in another
// user's name. The scheduler takes a job's user name from the client (lp -U)
// unless the policy's limit on the job operations asks for an authenticated
// user; a local user is then known by the socket's credentials, no password is
// asked, and the backend spools the job for its real owner only.
#include "hostcheck.h"

#include <strings.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hostcheck {

namespace {

constexpr const char* kSchedulerConf = "/etc/cups/cupsd.conf";
constexpr const char* kDefaultPolicy = "default";
// The operations that make a job, and the limit that covers them.
constexpr const char* kJobOperations[] = {"Create-Job", "Print-Job", "Print-URI"};
constexpr const char* kJobLimit = "<Limit Create-Job Print-Job Print-URI Validate-Job>";

struct Limit {
    std::vector<std::string> operations;
    std::string auth_type; // empty when the limit names none
    bool require = false;  // it has a Require line
};

struct Policy {
    std::string name;
    std::vector<Limit> limits;
};

struct SchedulerConf {
    std::string default_policy = kDefaultPolicy;
    std::vector<Policy> policies;
};

bool SameWord(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The line's words, none for a comment; a section tag's closing '>' is dropped.
std::vector<std::string> Words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    if (words.empty() || words[0][0] == '#')
        return {};
    if (words[0][0] == '<' && words.back().back() == '>') {
        words.back().pop_back();
        if (words.back().empty())
            words.pop_back();
    }
    return words;
}

// Only what decides who may create a job: DefaultPolicy and, in each
// <Policy>, its <Limit> sections with their AuthType and Require lines.
SchedulerConf ParseConf(std::istream& in)
{
    SchedulerConf conf;
    Policy* policy = nullptr;
    Limit* limit = nullptr;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> w = Words(line);
        if (w.empty())
            continue;
        if (SameWord(w[0], "<Policy")) {
            conf.policies.push_back({w.size() > 1 ? w[1] : "", {}});
            policy = &conf.policies.back();
            limit = nullptr;
        } else if (SameWord(w[0], "</Policy")) {
            policy = nullptr;
            limit = nullptr;
        } else if (policy && SameWord(w[0], "<Limit")) {
            policy->limits.push_back({std::vector<std::string>(w.begin() + 1, w.end()), "", false});
            limit = &policy->limits.back();
        } else if (SameWord(w[0], "</Limit")) {
            limit = nullptr;
        } else if (limit && SameWord(w[0], "AuthType") && w.size() > 1) {
            limit->auth_type = w[1];
        } else if (limit && SameWord(w[0], "Require")) {
            limit->require = true;
        } else if (!policy && SameWord(w[0], "DefaultPolicy") && w.size() > 1) {
            conf.default_policy = w[1];
        }
    }
    return conf;
}

// The limit the scheduler applies to an operation: the first that names it,
// else the first for All; null when none does.
const Limit* LimitFor(const Policy& policy, const char* operation)
{
    for (const char* wanted : {operation, "All"})
        for (const auto& limit : policy.limits)
            for (const auto& op : limit.operations)
                if (SameWord(op, wanted))
                    return &limit;
    return nullptr;
}

bool AsksWho(const Limit* limit)
{
    return limit && limit->require && !limit->auth_type.empty() && !SameWord(limit->auth_type, "None");
}

std::string Mend(const std::string& policy)
{
    return std::string("in ") + kSchedulerConf + ", inside <Policy " + policy +
           ">, put the lines \"AuthType Default\" "
           "and \"Require valid-user\" in " +
           kJobLimit +
           " (add that section if it is missing), then run: "
           "systemctl restart cups";
}

} // namespace

void CheckJobOwners(Findings& out)
{
    std::ifstream file(kSchedulerConf);
    if (!file) {
        int error = errno;
        if (error == EACCES && !RunByRoot())
            Add(out, kSkip, "job-owner",
                std::string(kNeedsRoot) + " (" + kSchedulerConf + ": " + ErrorText(error) + ")", kRunAsRoot);
        else
            Add(out, kWarn, "job-owner",
                std::string(kSchedulerConf) + ": " + ErrorText(error) +
                    ": the scheduler's defaults let anyone print in another user's name",
                Mend(kDefaultPolicy));
        return;
    }
    SchedulerConf conf = ParseConf(file);
    const Policy* policy = nullptr;
    for (const auto& p : conf.policies)
        if (SameWord(p.name, conf.default_policy))
            policy = &p;
    if (!policy) {
        Add(out, kWarn, "job-owner",
            "the default policy " + conf.default_policy + " is not in " + kSchedulerConf +
                ": the scheduler's defaults let anyone print in another user's name",
            Mend(conf.default_policy));
        return;
    }
    std::string open;
    for (const char* op : kJobOperations)
        if (!AsksWho(LimitFor(*policy, op)))
            open += (open.empty() ? "" : ", ") + std::string(op);
    if (!open.empty())
        Add(out, kWarn, "job-owner",
            "the scheduler's policy " + policy->name + " lets any local user print in another user's name (" + open +
                " need no authenticated user, so `lp -U` is believed)",
            Mend(policy->name));
    else
        Add(out, kOk, "job-owner",
            "the scheduler's policy " + policy->name + " knows who creates a job (an authenticated user)");
}

} // namespace hostcheck
