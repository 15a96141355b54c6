// libFuzzer target over the print support library's replies: the input
// picks RqlWritePrinter or RqlEnumPrinter and its arguments and ends with the
// bytes the session print service answers. The target checks the request the
// library sent, and the call's result against the reply it framed itself:
// a write gives the service's status word or 191; a list gives exactly the
// records announced, each text terminated, or 191 and no array.
#include "tovspool.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace spool_fuzz {
extern int offered;
extern unsigned connects;
} // namespace spool_fuzz

namespace {

constexpr int kProtocol = 191;
constexpr int kNoService = 190;

struct Message {
    bool whole = false;
    std::string body;
};

// One framed message at the start of bytes, as the library reads it.
Message frame(const std::string& bytes)
{
    Message message;
    uint32_t length;
    if (bytes.size() < 4)
        return message;
    memcpy(&length, bytes.data(), 4);
    if (length > TOV_SPOOL_MAX_MESSAGE || bytes.size() - 4 < length)
        return message;
    message.whole = true;
    message.body = bytes.substr(4, length);
    return message;
}

std::string sent(int fd)
{
    std::string bytes;
    char chunk[4096];
    ssize_t got;
    while ((got = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0)
        bytes.append(chunk, static_cast<size_t>(got));
    return bytes;
}

bool terminated(const char (&text)[200]) { return memchr(text, 0, sizeof(text)) != nullptr; }

void check_write(const std::string& request, const Message& reply, int result, const SESSION_PRINT_INFO& session)
{
    Message message = frame(request);
    TovSpoolWriteRequest record;
    uint32_t op;
    if (!message.whole || message.body.size() != 4 + sizeof(record) || request.size() != 4 + message.body.size())
        __builtin_trap();
    memcpy(&op, message.body.data(), 4);
    memcpy(&record, message.body.data() + 4, sizeof(record));
    if (op != TOV_SPOOL_OP_WRITE || record.request.fileName[255] != 0 || record.request.printerName[199] != 0 ||
        record.hasSessionId != (session.sessionId ? 1u : 0u) ||
        strncmp(record.userName, session.userName, sizeof(record.userName) - 1) != 0)
        __builtin_trap();
    int32_t expected = kNoService;
    if (reply.whole) {
        expected = kProtocol;
        if (reply.body.size() == 4)
            memcpy(&expected, reply.body.data(), 4);
    }
    if (result != expected)
        __builtin_trap();
}

void check_enum(const std::string& request, const Message& reply, int result, ENUM_PRINTER_INFO* printers,
                unsigned count)
{
    Message message = frame(request);
    if (!message.whole || message.body.size() != 4 + sizeof(TovSpoolEnumRequest))
        __builtin_trap();
    uint32_t announced = 0;
    if (reply.body.size() >= 4)
        memcpy(&announced, reply.body.data(), 4);
    bool fits = reply.whole && reply.body.size() >= 4 &&
                reply.body.size() - 4 == uint64_t {announced} * sizeof(ENUM_PRINTER_INFO);
    int expected = !reply.whole ? kNoService : fits ? 0 : kProtocol;
    if (result != expected || count != (fits ? announced : 0) || (printers != nullptr) != (count != 0))
        __builtin_trap();
    for (unsigned i = 0; i < count; ++i) {
        const ENUM_PRINTER_INFO& p = printers[i];
        if (!terminated(p.printerName) || !terminated(p.driverName) || !terminated(p.portName) ||
            !terminated(p.comment))
            __builtin_trap();
        // Apart from the forced terminators, the record is the service's.
        if (strncmp(p.printerName, reply.body.data() + 4 + i * sizeof(p), 199) != 0)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size > (64 << 10))
        return 0; // everything waits in the socket before the library reads
    FuzzedDataProvider data(input, size);
    bool list = data.ConsumeBool();
    bool with_session = data.ConsumeBool();
    uint32_t session_id = data.ConsumeIntegral<uint32_t>();
    std::string user = data.ConsumeRandomLengthString(300);
    REQ_WRITE_PRINTER request;
    data.ConsumeData(&request, sizeof(request));
    unsigned copies = data.ConsumeIntegral<unsigned>();
    std::string service = data.ConsumeRemainingBytesAsString();

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        abort();
    if (!service.empty() && write(ends[1], service.data(), service.size()) != static_cast<ssize_t>(service.size()))
        abort();
    shutdown(ends[1], SHUT_WR);
    spool_fuzz::offered = ends[0];
    spool_fuzz::connects = 0;

    SESSION_PRINT_INFO session {with_session ? &session_id : nullptr, user.data()};
    Message reply = frame(service);
    if (list) {
        ENUM_PRINTER_INFO* printers = nullptr;
        unsigned count = 0;
        int result = RqlEnumPrinter(&printers, &count, &session);
        check_enum(sent(ends[1]), reply, result, printers, count);
        free(printers);
    } else {
        int result = RqlWritePrinter(&request, copies, &session);
        check_write(sent(ends[1]), reply, result, session);
    }
    if (spool_fuzz::connects != 1)
        __builtin_trap();
    close(ends[1]); // ends[0] is the library's, closed by it
    return 0;
}
