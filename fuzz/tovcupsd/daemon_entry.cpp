// The daemon's request path compiled for the connection fuzz target, with
// its calls to the outside world replaced by the recorders below: RunLpadmin
// (lpadmin is never started), TovSleep and __TovTrace. The system headers come first, so only the daemon's own calls
// are renamed. libcups is never loaded: OpenCups, defined at the end, gives
// the recorders of cupsSetUser, cupsGetDests and cupsFreeDests.
#include "daemon_seams.h"
#include "lpadmin_run.h"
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

constexpr size_t kLongestWord = 127;

} // namespace daemon_fuzz

// The run of lpadmin, recorded instead of started: the words lpadmin would
// get. One word per field, none longer than a field's 127 characters: 3 words
// for a delete, 11 or 12 (with -E) for an add.
int RunLpadmin(const char* const argv[], int, const char*)
{
    daemon_fuzz::Words words;
    for (const char* const* word = argv; *word; ++word) {
        if (strlen(*word) > daemon_fuzz::kLongestWord || words.size() == 12)
            __builtin_trap();
        words.emplace_back(*word);
    }
    if (words.size() != 3 && words.size() != 11 && words.size() != 12)
        __builtin_trap();
    daemon_fuzz::record.lpadmin.push_back(std::move(words));
    return 0;
}

namespace daemon_fuzz {
namespace {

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
