// libFuzzer target over the transport's reader and the four service request
// tools' reply handling. The input picks a tool and its arguments and ends
// with the bytes the service sends back. The tool runs its main against the
// transport stand-in, whose connect is given a socket holding those bytes.
// Afterwards the target reads back the request the tool sent and checks it,
// and checks what the tool printed against the reply it framed itself.
#include "tools_seams.h"
#include "tovmsg.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <iterator>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct Reply {
    bool whole = false; // a header and all the body it announces
    int32_t kind = 0;
    std::string body;
};

Reply frame(const std::string& bytes)
{
    Reply reply;
    if (bytes.size() < 8)
        return reply;
    uint32_t length;
    memcpy(&reply.kind, bytes.data(), 4);
    memcpy(&length, bytes.data() + 4, 4);
    if (length > TRANS_MAX_BODY || bytes.size() - 8 < length)
        return reply;
    reply.whole = true;
    reply.body = bytes.substr(8, length);
    return reply;
}

// What the tool sent: one whole message and nothing more, or nothing.
Reply sent_request(int fd)
{
    std::string bytes;
    char chunk[4096];
    ssize_t got;
    while ((got = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0)
        bytes.append(chunk, static_cast<size_t>(got));
    Reply request = frame(bytes);
    if (!bytes.empty() && (!request.whole || bytes.size() != 8 + request.body.size()))
        __builtin_trap();
    return request;
}

int32_t word(const std::string& text)
{
    int32_t value;
    memcpy(&value, text.data(), sizeof(value));
    return value;
}

size_t count(const std::string& text, const char* part)
{
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

struct ToolEntry;

// What an input asks for: the tool, its words (its name first) and the
// bytes the service sends back.
struct Run {
    const ToolEntry* tool = nullptr;
    std::vector<std::string> words;
    std::string service;
};

// What came of a run, for the tool's checks.
struct Outcome {
    Reply request; // what the tool sent
    Reply reply;   // the service's bytes as the target frames them
    std::string printed;
    int status = 0;
    unsigned connects = 0;
};

void check_sdcutil(const Run&, const Outcome& outcome)
{
    const Reply& request = outcome.request;
    const Reply& reply = outcome.reply;
    const std::string& printed = outcome.printed;
    if (request.whole) {
        if (!(request.kind == 0 && request.body.empty()) && !(request.kind == 1 && request.body.size() == 4))
            __builtin_trap();
        size_t records = reply.body.size() / 44;
        if (reply.whole && (count(printed, "session id: ") != records ||
                            (reply.body.empty() && count(printed, "No data.\n") != 1)))
            __builtin_trap();
    }
    if (tools_fuzz::pauses() + 1 < outcome.connects)
        __builtin_trap(); // a new pass only after the pause
}

// usb-notify's device number for a kernel device path, as its help says:
// the "B-D" pair behind the first "/" after the first "usb<digit>", bus in
// the high 16 bits plus the device's low 16 bits; empty when there is none.
std::string device_number(const std::string& path)
{
    for (size_t i = 0; path.size() >= 5 && i < path.size() - 4; ++i) {
        if (path.compare(i, 3, "usb") != 0 || !isdigit(static_cast<unsigned char>(path[i + 3])))
            continue;
        size_t slash = path.find('/', i + 1);
        unsigned bus = 0, device = 0;
        if (slash == std::string::npos || !isdigit(static_cast<unsigned char>(path[slash + 1])) ||
            sscanf(path.c_str() + slash + 1, "%u-%u", &bus, &device) != 2)
            return "";
        return std::to_string((static_cast<uint32_t>(bus) << 16) + (device & 0xFFFFu));
    }
    return "";
}

void check_usb_notify(const Run& run, const Outcome& outcome)
{
    const Reply& request = outcome.request;
    const Reply& reply = outcome.reply;
    const std::string& printed = outcome.printed;
    if (!request.whole) {
        if (!printed.empty())
            __builtin_trap();
        return;
    }
    const std::string& text = request.body;
    if (request.kind < 0 || request.kind > 2 || text.empty() || text.size() > 256 || text.back() != 0 ||
        strlen(text.c_str()) + 1 != text.size() || outcome.status != 0)
        __builtin_trap();
    if (request.kind == 0 && text.c_str() != device_number(run.words[2]))
        __builtin_trap();
    std::string answer = reply.whole ? reply.body.substr(0, strnlen(reply.body.c_str(), reply.body.size())) : "";
    if (printed != answer)
        __builtin_trap();
}

void check_wcam_query(const Run& run, const Outcome& outcome)
{
    const Reply& request = outcome.request;
    const Reply& reply = outcome.reply;
    bool answered = request.whole && reply.whole && reply.body.size() >= 4;
    if (request.whole) {
        // The index is the number behind the path's first "video4linux/video".
        const char* marker = strstr(run.words[2].c_str(), "video4linux/video");
        if (request.kind != 2 || request.body.size() != 8 || word(request.body) != 0 || !marker ||
            word(request.body.substr(4)) != static_cast<int32_t>(strtol(marker + 17, nullptr, 10)))
            __builtin_trap();
    }
    if (outcome.printed != (answered ? std::to_string(word(reply.body)) : ""))
        __builtin_trap();
    if (request.whole && outcome.status != (answered ? 0 : 255))
        __builtin_trap();
}

void check_cdm_dump(const Run&, const Outcome& outcome)
{
    const Reply& request = outcome.request;
    if (!request.whole || request.kind != 4 || !request.body.empty() || outcome.status != (outcome.reply.whole ? 0 : 1))
        __builtin_trap();
}

int run_sdcutil(int argc, char** argv)
{
    tools_fuzz::reset_sdcutil();
    optind = 0;
    return tools_fuzz::sdcutil_main(argc, argv);
}

int run_cdm_dump(int, char**) { return tools_fuzz::cdm_dump_main(); }

// A tool: its name, the endpoint it must connect to, its main and its checks.
struct ToolEntry {
    const char* name;
    const char* endpoint;
    int (*entry)(int argc, char** argv);
    void (*check)(const Run& run, const Outcome& outcome);
};

const ToolEntry kTools[] = {
    {"tovsdcutil", "/var/rvl/.tovsdc", run_sdcutil, check_sdcutil},
    {"usb-notify", "/var/rvl/.tovusb", tools_fuzz::usb_notify_main, check_usb_notify},
    {"wcam-query", "/var/rvl/.tovwcamsd", tools_fuzz::wcam_query_main, check_wcam_query},
    {"cdm-dump", "/var/rvl/.tovcdm", run_cdm_dump, check_cdm_dump},
};

Run read_run(FuzzedDataProvider& data)
{
    Run run;
    run.tool = &kTools[data.ConsumeIntegralInRange(0, static_cast<int>(std::size(kTools)) - 1)];
    run.words.push_back(run.tool->name);
    for (int extra = data.ConsumeIntegralInRange(0, 5); extra > 0; --extra)
        run.words.push_back(data.ConsumeRandomLengthString(80));
    run.service = data.ConsumeRemainingBytesAsString();
    return run;
}

// A connected pair of sockets, the service's bytes waiting in ends[0] and its
// writing side shut; ends[0] is offered to the tool's next connect.
void offer_service(const std::string& service, int ends[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        abort();
    if (!service.empty() && write(ends[1], service.data(), service.size()) != static_cast<ssize_t>(service.size()))
        abort();
    shutdown(ends[1], SHUT_WR);
    tools_fuzz::offer_connection(ends[0]);
}

// Runs the tool's main over the words; what it prints is kept in printed.
int run_tool(const Run& run, std::string& printed)
{
    std::vector<std::vector<char>> storage;
    for (const std::string& text : run.words)
        storage.emplace_back(text.c_str(), text.c_str() + text.size() + 1);
    std::vector<char*> argv;
    for (std::vector<char>& text : storage)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    char* printed_text = nullptr;
    size_t printed_size = 0;
    FILE* console = stdout;
    stdout = open_memstream(&printed_text, &printed_size);
    int status = run.tool->entry(static_cast<int>(run.words.size()), argv.data());
    fclose(stdout);
    stdout = console;
    printed.assign(printed_text, printed_size);
    free(printed_text);
    return status;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The tools' complaints go nowhere; the fuzzer and the sanitizers keep
    // the real standard error.
    stderr = fopen("/dev/null", "w");
    return stderr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size > (16 << 10))
        return 0; // everything waits in the socket before the tool reads
    FuzzedDataProvider data(input, size);
    Run run = read_run(data);
    int ends[2];
    offer_service(run.service, ends);
    Outcome outcome;
    outcome.status = run_tool(run, outcome.printed);

    const tools_fuzz::Connects& connects = tools_fuzz::connects();
    if (connects.count == 0)
        close(ends[0]); // never taken: the tool refused its arguments first
    else if (strcmp(connects.path, run.tool->endpoint) != 0)
        __builtin_trap();
    outcome.connects = connects.count;
    outcome.request = sent_request(ends[1]);
    close(ends[1]);
    outcome.reply = frame(run.service);
    run.tool->check(run, outcome);
    return 0;
}
