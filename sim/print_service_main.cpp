// tov-print-service: the session print service peer as a process, for the demo
// and for manual runs. Prints one line per request it receives.
//   tov-print-service [--socket PATH] [--status N] [--printer NAME]...
#include "print_service.h"

#include "../host/spool/tovspool.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {
// The handler only sets this flag; printing and clean-up stay in main(), outside signal context.
volatile sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }
} // namespace

int main(int argc, char** argv)
{
    std::string path = TOV_SPOOL_SERVICE_PATH;
    int status = 0;
    std::vector<tovsim::PrinterEntry> printers;
    // Options come in pairs of name and value: with argc 5, i takes the values 1 and 3.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--socket")) path = argv[i + 1];
        else if (!strcmp(argv[i], "--status")) status = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--printer")) printers.push_back({argv[i + 1], "session driver", "TOV", "session printer"});
        else {
            fprintf(stderr, "usage: %s [--socket PATH] [--status N] [--printer NAME]...\n", argv[0]);
            return 2;
        }
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    // Line buffering makes each line appear at once even when stdout is a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    tovsim::PrintServicePeer peer(path);
    if (!peer.ok()) {
        fprintf(stderr, "tov-print-service: cannot listen on %s\n", path.c_str());
        return 1;
    }
    // The peer has been serving since its construction, with status 0 and no printers, so the
    // listening line is printed only after both settings are in place.
    peer.set_write_status(status);
    peer.set_printers(printers);
    printf("session print service listening on %s\n", path.c_str());
    size_t seen_jobs = 0, seen_enums = 0;
    while (!stop) {
        // A stop request is noticed after one such pause at the latest, plus the time to print
        // what is new.
        usleep(50000);
        auto jobs = peer.jobs();
        // Jobs are only ever appended, so an index keeps its meaning from one copy to the next:
        // with 2 seen and 5 in the copy, entries 2, 3 and 4 are printed.
        for (; seen_jobs < jobs.size(); ++seen_jobs) {
            const auto& j = jobs[seen_jobs];
            printf("print request: file=%s printer=\"%s\" copies=%u session=%s user=%s size=%s answer=%d\n",
                   j.file_name.c_str(), j.printer_name.c_str(), j.copies,
                   j.session_id ? std::to_string(*j.session_id).c_str() : "none", j.user_name.c_str(),
                   j.file_readable ? std::to_string(j.file_content.size()).c_str() : "unreadable", j.answer);
        }
        auto users = peer.enum_users();
        // Print requests go out first in each round, so lines of the two kinds may not follow the
        // order of arrival.
        for (; seen_enums < users.size(); ++seen_enums)
            printf("printer list request: user=%s printers=%zu\n", users[seen_enums].c_str(), printers.size());
    }
    return 0;
}
