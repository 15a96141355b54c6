// tov-trans-service: a host service behind the message transport, as a process.
// Answers every request with one reply and prints what it received.
//   tov-trans-service --socket PATH [--kind K] [--text TEXT | --hex HEX] [--nul]
#include "trans_service.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {
// Parses one fixed reply from the command line, hands it to a peer listening on the socket path,
// then polls the peer's request list and prints new entries. The loop sends no replies itself; it
// only reports. SIGTERM or SIGINT sets the flag that ends it.
volatile sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }

std::string from_hex(const char* hex)
{
    std::string out;
    // Testing hex[i] first keeps hex[i + 1] within the string; an odd last digit is dropped, so
    // "0a1" gives the single byte 0a.
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}
} // namespace

int main(int argc, char** argv)
{
    std::string path;
    int32_t kind = 0;
    std::string body;
    bool nul = false;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--nul")) { nul = true; continue; }
        // Clearing the path makes the check after the loop print the usage, even if --socket was
        // already read.
        if (i + 1 >= argc) { path.clear(); break; }
        if (!strcmp(argv[i], "--socket")) path = argv[++i];
        else if (!strcmp(argv[i], "--kind")) kind = static_cast<int32_t>(strtol(argv[++i], nullptr, 0));
        else if (!strcmp(argv[i], "--text")) body = argv[++i];
        else if (!strcmp(argv[i], "--hex")) body = from_hex(argv[++i]);
        else { path.clear(); break; }
    }
    if (path.empty()) {
        fprintf(stderr, "usage: %s --socket PATH [--kind K] [--text TEXT | --hex HEX] [--nul]\n", argv[0]);
        return 2;
    }
    // Appended after parsing, so --nul works in any position.
    if (nul)
        body.push_back('\0');
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    tovsim::TransServicePeer peer(path);
    if (!peer.ok()) {
        fprintf(stderr, "tov-trans-service: cannot listen on %s\n", path.c_str());
        return 1;
    }
    peer.set_default(tovsim::TransReply::with(kind, body));
    printf("service listening on %s\n", path.c_str());
    // Index of the first unprinted request; it persists across polls so none prints twice.
    size_t seen = 0;
    while (!stop) {
        usleep(50000);
        auto requests = peer.requests();
        for (; seen < requests.size(); ++seen) {
            printf("%s: request kind %d, %zu byte(s):", path.c_str(), requests[seen].kind, requests[seen].body.size());
            // Unsigned, so that byte ff prints as "ff" and not sign-extended.
            for (unsigned char c : requests[seen].body)
                printf(" %02x", c);
            printf("; answered kind %d with %zu byte(s)\n", kind, body.size());
        }
    }
    return 0;
}
