// tovsdcutil: asks the session data service for the connection figures of all
// sessions or of one, and prints them once or once per second. Reports go to
// standard output, complaints to standard error; the exit status is always 0.
#include "tovbase.h"
#include "trans_owner.h"

#include <getopt.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kEndpoint = "/var/rvl/.tovsdc";
constexpr int32_t kKindAllSessions = 0;
constexpr int32_t kKindOneSession = 1;
constexpr unsigned kRepeatPauseMs = 1000;
// The -q argument is held in 64 bytes; longer ones are refused, never cut to another number.
constexpr size_t kQueryArgSize = 64;

constexpr const char* kShortOptions = "hq:c";
const option kLongOptions[] = {
    {"query", required_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

constexpr const char kHelpText[] =
    "\ntovsdcutil : The Norvel session data command line utility.\n"
    "         This utility allows RVL admins to query session data.\n"
    "Usage: tovsdcutil -q < all | SessionID > [-c]\n"
    "       Query LKQ data of all sessions or the specified session ID.\n"
    "Arguments:\n"
    "-q --query             query data\n"
    "-c                     query data once per second\n";
static_assert(sizeof(kHelpText) - 1 == 331);

constexpr const char* kAllSessions = "all";
constexpr const char* kInvalidOption = "Invalid option: '%s'\n";
constexpr const char* kUnexpectedCode = "Unexpected character code 0'%o' returned.\n";
constexpr const char* kInvalidInput = "Invalid input: '%s'\n";
constexpr const char* kConnectFailed = "Failed to connect to tovsdc service";
constexpr const char* kNoData = "No data.";

// One record of the reply: eleven 32-bit integers in host byte order.
struct __attribute__((packed)) SessionDataRecord {
    int32_t sessionId;
    int32_t outputSessionBandwidth;
    int32_t inputSessionBandwidth;
    int32_t outputLineSpeed;
    int32_t latency;
    int32_t roundTripTime;
    int32_t outputDeltaPixBandwidth;
    int32_t outputAudioBandwidth;
    int32_t outputPrinterBandwidth;
    int32_t inputDriveBandwidth;
    int32_t outputDriveBandwidth;
};
static_assert(sizeof(SessionDataRecord) == 44);
static_assert(offsetof(SessionDataRecord, inputSessionBandwidth) == 8);
static_assert(offsetof(SessionDataRecord, roundTripTime) == 20);
static_assert(offsetof(SessionDataRecord, outputDriveBandwidth) == 40);

struct OptionState {
    bool help = false;
    bool query = false;
    bool repeat = false;
    char* queryArg = nullptr; // the last -q argument, as given
};
OptionState g_options;

struct Request {
    int32_t kind = kKindAllSessions;
    int32_t sessionId = 0;
};

void HelpPrint()
{
    fwrite(kHelpText, 1, sizeof(kHelpText) - 1, stdout);
}

void ReadOptions(int argc, char** argv)
{
    int code;
    while ((code = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        switch (code) {
        case 'h':
            g_options.help = true;
            break;
        case 'q':
            g_options.query = true;
            g_options.queryArg = optarg;
            break;
        case 'c':
            g_options.repeat = true;
            break;
        case '?':
        case ':':
            fprintf(stderr, kInvalidOption, argv[optind - 1]);
            break;
        default:
            fprintf(stderr, kUnexpectedCode, static_cast<unsigned>(code));
            break;
        }
    }
}

// Lower-cases arg in place (only A to Z change) and turns it into a request;
// false (after the complaint) when it is neither "all" nor a whole number.
bool ParseQueryArg(char* arg, Request* request)
{
    for (char* c = arg; *c; ++c)
        if (*c >= 'A' && *c <= 'Z')
            *c = static_cast<char>(*c - 'A' + 'a');
    if (strlen(arg) >= kQueryArgSize) {
        fprintf(stderr, kInvalidInput, arg);
        return false;
    }
    if (strcmp(arg, kAllSessions) == 0) {
        request->kind = kKindAllSessions;
        return true;
    }
    char* end = nullptr;
    long number = strtol(arg, &end, 10);
    if (*end != '\0') {
        fprintf(stderr, kInvalidInput, arg);
        return false;
    }
    request->kind = kKindOneSession;
    request->sessionId = static_cast<int32_t>(static_cast<uint32_t>(number));
    return true;
}

void PrintRecord(const SessionDataRecord& r)
{
    printf("session id: %d\n", r.sessionId);
    printf("Input Session Bandwidth: %d bps, Output Session Bandwidth: %d bps\n", r.inputSessionBandwidth,
           r.outputSessionBandwidth);
    printf("Output Session Line Speed: %d bps\n", r.outputLineSpeed);
    printf("Latency - Last Recorded: %d ms\n", r.latency);
    printf("Round Trip Time: %d ms\n", r.roundTripTime);
    printf("Output DeltaPix Bandwidth: %d bps\n", r.outputDeltaPixBandwidth);
    printf("Output Audio Bandwidth: %d bps\n", r.outputAudioBandwidth);
    printf("Output Printer Bandwidth: %d bps\n", r.outputPrinterBandwidth);
    printf("Input Drive Bandwidth: %d bps, Output Drive Bandwidth: %d bps.\n", r.inputDriveBandwidth,
           r.outputDriveBandwidth);
    printf("\n");
}

enum class Pass { printed, ended };

// One connection: send the request, print the reply's whole records. The
// reply and the connection are released before the caller flushes.
Pass ExchangeOnce(const Request& request)
{
    TransConnection connection;
    if (connection.open(kEndpoint) != 0) {
        fputs(kConnectFailed, stderr);
        return Pass::ended;
    }
    bool oneSession = request.kind == kKindOneSession;
    TransMessage reply;
    if (Trans_send_msg(connection.get(), request.kind, oneSession ? &request.sessionId : nullptr,
                       oneSession ? sizeof(request.sessionId) : 0, 0) != 0 ||
        reply.receive(connection.get()) != 0) {
        fputs(kConnectFailed, stderr);
        return Pass::ended;
    }
    const Trans_msg& msg = reply.msg();
    if (msg.length == 0 || msg.body == nullptr) {
        puts(kNoData);
        return Pass::ended;
    }
    const auto* body = static_cast<const unsigned char*>(msg.body);
    for (size_t i = 0; i < msg.length / sizeof(SessionDataRecord); ++i) {
        SessionDataRecord record;
        memcpy(&record, body + i * sizeof(record), sizeof(record));
        PrintRecord(record);
    }
    return Pass::printed;
}

Pass QueryOnce(const Request& request)
{
    Pass pass = ExchangeOnce(request);
    // A reader on a pipe sees each pass before the pause.
    fflush(stdout);
    return pass;
}

void QuerySessionData(char* arg)
{
    if (!arg)
        return;
    Request request;
    if (!ParseQueryArg(arg, &request))
        return;
    while (QueryOnce(request) == Pass::printed && g_options.repeat)
        TovSleep(kRepeatPauseMs);
}

} // namespace

int main(int argc, char** argv)
{
    ReadOptions(argc, argv);
    if (g_options.help)
        HelpPrint();
    if (g_options.query)
        QuerySessionData(g_options.queryArg);
    return 0;
}
