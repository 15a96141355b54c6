// The daemon's request path compiled for the connection fuzz target, with
// its calls to the outside world renamed to the recorders below: fork,
// execl, exit and waitpid (lpadmin is never started), TovSleep and
// __TovTrace. The system headers come first, so only the daemon's own calls
// are renamed. libcups is never loaded: OpenCups, defined at the end, gives
// the recorders of cupsSetUser, cupsGetDests and cupsFreeDests.
#include "daemon_seams.h"
#include "../fake_trace.h"

#include "tovbase.h"
#include "tovspool.h"

#include <cups/cups.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sys/wait.h>
#include <unistd.h>

namespace daemon_fuzz {

Record record;

void reset() { record = Record {}; }

std::vector<std::string> destinations_of(const std::string& user)
{
    std::vector<std::string> names;
    if (user.empty() || user[0] == 'n')
        return names;
    for (unsigned i = 0; i < static_cast<unsigned char>(user[0]) % 5; ++i)
        names.push_back(user.substr(0, 16) + "-" + std::to_string(i));
    return names;
}

namespace {

constexpr size_t kLongestWord = 127;

// The child side of a run: the words lpadmin would get. One word per field,
// none longer than a field's 127 characters: 3 words for a delete, 11 or 12
// (with -E) for an add.
int record_execl(const char* path, const char* first, ...)
{
    if (strcmp(path, "/usr/sbin/lpadmin") != 0)
        __builtin_trap();
    Words words;
    va_list rest;
    va_start(rest, first);
    for (const char* word = first; word; word = va_arg(rest, const char*)) {
        if (strlen(word) > kLongestWord || words.size() == 12)
            __builtin_trap();
        words.emplace_back(word);
    }
    va_end(rest);
    if (words.size() != 3 && words.size() != 11 && words.size() != 12)
        __builtin_trap();
    record.lpadmin.push_back(std::move(words));
    return -1;
}

// Runs the child's branch in place: the child records its words, its exit
// does nothing and the wait finds it done at once.
pid_t fake_fork() { return 0; }
pid_t fake_waitpid(pid_t child, int*, int) { return child; }

void fake_set_user(const char* user) { record.users.emplace_back(user); }

int fake_get_dests(cups_dest_t** dests)
{
    std::vector<std::string> names = destinations_of(record.users.empty() ? "" : record.users.back());
    *dests = nullptr;
    if (names.empty())
        return 0;
    auto* list = static_cast<cups_dest_t*>(calloc(names.size(), sizeof(cups_dest_t)));
    for (size_t i = 0; i < names.size(); ++i)
        list[i].name = strdup(names[i].c_str());
    *dests = list;
    return static_cast<int>(names.size());
}

void fake_free_dests(int count, cups_dest_t* dests)
{
    for (int i = 0; i < count; ++i)
        free(dests[i].name);
    free(dests);
}

void fake_set_server(const char*) {}

void fake_sleep(unsigned int) { ++record.pauses; }

} // namespace
} // namespace daemon_fuzz

#define fork daemon_fuzz::fake_fork
#define execl daemon_fuzz::record_execl
#define exit(status) static_cast<void>(status)
#define waitpid daemon_fuzz::fake_waitpid
#define TovSleep daemon_fuzz::fake_sleep
#define __TovTrace tov_fuzz::fake_trace

#include "api_handlers.cpp"
#include "tov_cups_api.cpp"
#include "tov_cups_handler.cpp"

const CupsCalls* OpenCups()
{
    static const CupsCalls calls {daemon_fuzz::fake_set_user, daemon_fuzz::fake_get_dests,
                                  daemon_fuzz::fake_free_dests, daemon_fuzz::fake_set_server};
    return &calls;
}
