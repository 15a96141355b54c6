// libFuzzer target over the daemon's whole connection: the input is the byte
// stream a client sends to a connection process. It goes through the print
// library's framing, receiveMessage, the dispatch and the handlers' parse and
// call, with lpadmin, CUPS and the pauses replaced (daemon_seams.h). The
// target frames the same stream itself and checks what came out: every add
// or delete request of the right size ran lpadmin once with its fields as
// words, every list request got one well-formed reply with the names its
// user sees, and nothing else happened.
#include "daemon_seams.h"
#include "tov_cups_handler.h"
#include "tov_cups_limits.h"
#include "tov_cups_protocol.h"
#include "tovspool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using daemon_fuzz::Words;

namespace {

// A text field as the handlers use it: cut at 127 characters.
std::string field(const char (&text)[kTextFieldSize])
{
    return std::string(text, strnlen(text, kTextFieldSize - 1));
}

Words add_words(const AddPrinterRequest& request)
{
    std::string allow = ("allow:" + field(request.allowUsers)).substr(0, kTextFieldSize - 2);
    Words words {"lpadmin", "-p", field(request.printerName), "-u", allow, "-v", field(request.deviceUri),
                 "-o", field(request.policy), request.ppdModel ? "-m" : "-P", field(request.ppdName)};
    if (request.enabled)
        words.push_back("-E");
    return words;
}

// The list reply's text: the names joined with ";", or "NO_PRINTER"; with
// its NUL.
std::string list_reply(const std::string& user)
{
    std::string text;
    for (const std::string& name : daemon_fuzz::destinations_of(user))
        text += name + ";";
    if (text.empty())
        return std::string("NO_PRINTER") + '\0';
    text.back() = '\0';
    return text;
}

struct Expected {
    std::vector<Words> lpadmin;
    std::vector<std::string> users;
    std::vector<std::string> replies;
    unsigned pauses = 0;
};

// Frames the stream as the print library does and predicts each message's
// effect; stops where the daemon stops reading.
Expected predict(const uint8_t* input, size_t size)
{
    Expected expected;
    size_t at = 0;
    while (size - at >= sizeof(uint32_t)) {
        uint32_t length;
        memcpy(&length, input + at, sizeof(length));
        at += sizeof(length);
        // A length beyond the largest message the daemon reads ends the connection.
        if (length > kLargestMessageLength || length > size - at)
            break;
        const uint8_t* body = input + at;
        at += length;
        if (length == 0) {
            ++expected.pauses;
        } else if (body[0] == kApiAddPrinter && length == sizeof(AddPrinterRequest)) {
            AddPrinterRequest request;
            memcpy(&request, body, sizeof(request));
            expected.lpadmin.push_back(add_words(request));
        } else if (body[0] == kApiDeletePrinter && length == sizeof(DeletePrinterRequest)) {
            DeletePrinterRequest request;
            memcpy(&request, body, sizeof(request));
            expected.lpadmin.push_back({"lpadmin", "-x", field(request.printerName)});
        } else if (body[0] == kApiEnumPrinter && length == sizeof(EnumPrinterRequest)) {
            EnumPrinterRequest request;
            memcpy(&request, body, sizeof(request));
            expected.users.push_back(field(request.userName));
            expected.replies.push_back(list_reply(expected.users.back()));
        }
    }
    return expected;
}

// The client's side: reads every reply (a ReplyHeader message, then the
// body) until the daemon's end closes.
std::vector<std::string> read_replies(int client)
{
    std::vector<std::string> replies;
    for (;;) {
        unsigned char* head = nullptr;
        unsigned int length = 0;
        if (TovPrnTransRecvData(client, &head, &length, 0) != 0)
            return replies;
        ReplyHeader header;
        if (length != sizeof(header))
            __builtin_trap();
        memcpy(&header, head, sizeof(header));
        free(head);
        unsigned char* body = nullptr;
        if (TovPrnTransRecvData(client, &body, &length, 0) != 0)
            __builtin_trap(); // a header without its body
        if (header.type != kReplyType || header.length != length || header.reserved != 0)
            __builtin_trap();
        replies.emplace_back(reinterpret_cast<char*>(body), length);
        free(body);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    // The whole input waits in the socket before the daemon reads: it must fit.
    if (size > (64 << 10))
        return 0;
    Expected expected = predict(input, size);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        abort();
    if (size > 0 && write(ends[1], input, size) != static_cast<ssize_t>(size))
        abort();
    shutdown(ends[1], SHUT_WR);

    daemon_fuzz::reset();
    std::vector<std::string> replies;
    std::thread client([&] { replies = read_replies(ends[1]); });
    TovCUPSApi api;
    TovCUPSHandler handler(api);
    handler.receiveMessage(ends[0]);
    close(ends[0]); // the connection process ends with its connection
    client.join();
    close(ends[1]);

    const daemon_fuzz::Record& got = daemon_fuzz::record;
    if (got.lpadmin != expected.lpadmin || got.users != expected.users || replies != expected.replies ||
        got.pauses != expected.pauses)
        __builtin_trap();
    return 0;
}
