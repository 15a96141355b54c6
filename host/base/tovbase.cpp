/*
 * Gives C callers tracing, event logging, message and status texts, sleeping and bounded string
 * copies. A trace or event call builds one record on its own stack: the head goes in first, then
 * finish_record formats the arguments, escapes the text and sends the line off under the file name
 * chosen here. Texts come from two constant tables searched by number. No function here keeps
 * state for another, so the two init calls report readiness but prepare nothing the others depend
 * on.
 */
#include "tovbase.h"

#include "../common/record.h"
#include "../trace/tov_trace_ids.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "../msg/tovmsg.h"

namespace {

constexpr const char* kTraceFile = "trace.log";
constexpr const char* kEventFile = "event.log";

struct CatalogueEntry {
    unsigned id;
    const char* text;
};

constexpr CatalogueEntry kCatalogue[] = {
    {kMsgSignal, "Received signal %d."},
    {kMsgSelectFailed, "Stopped accepting print administration clients: select failed."},
    {kMsgSocketSetUp, "Print administration socket set-up: %s."},
};

struct StatusText {
    int status;
    const char* text;
};

constexpr StatusText kStatusTexts[] = {
    {TOV_OK, "Success"},
    {TOV_E_DISPATCH, "Request failed"},
    {TOV_E_NOT_DIR, "Not a directory"},
    {TOV_E_INVALID, "Invalid argument"},
    {TOV_E_SYSCALL, "System call failed"},
    {TOV_E_PEER_CLOSED, "Connection closed by peer"},
    {TOV_E_TRUNCATED, "Connection closed inside a message"},
    {TOV_E_TOO_LARGE, "Message too large"},
    {TOV_E_NO_MEMORY, "Out of memory"},
    {TOV_E_NO_SERVICE, "Session print service unavailable"},
    {TOV_E_PROTOCOL, "Unreadable reply from session print service"},
    {TRANS_E_INVALID, "Invalid transport argument"},
    {TRANS_E_CONNECT, "Service not available"},
    {TRANS_E_SEND, "Failed to send message"},
    {TRANS_E_RECV, "Failed to receive message"},
    {TRANS_E_CLOSED, "Connection closed by service"},
    {TRANS_E_TOO_LARGE, "Message too large for transport"},
    {TRANS_E_NO_MEMORY, "Out of memory in transport"},
    {TRANS_E_SOCKET, "Cannot create transport socket"},
};

} // namespace

extern "C" {

int TovLogInit(void)
{
    // The file is tried first, and opening it creates it when missing. The system log is probed
    // when that fails, so an ordinary user still gets non-zero.
    return tovhost::log_file_writable(kTraceFile) || tovhost::syslog_available();
}

void __TovTrace(int module, int level, const char* file, const char* function, int line,
                const char* format, ...)
{
    tovhost::RecordBuffer b;
    // The head has to be complete before finish_record, which appends the text behind it and
    // delivers the record.
    tovhost::put_trace_head(b, module, level, file, function, line);
    va_list args;
    va_start(args, format);
    tovhost::finish_record(kTraceFile, b, format, args);
    va_end(args);
}

void __TovLog(int level, const char* file, const char* function, int line, const char* format, ...)
{
    tovhost::RecordBuffer b;
    tovhost::put_event_head(b, level, file, function, line);
    va_list args;
    va_start(args, format);
    tovhost::finish_record(kEventFile, b, format, args);
    va_end(args);
}

int TovLocaliseInit(void)
{
    return 1;
}

const char* TovLocalise(unsigned int id)
{
    for (const auto& entry : kCatalogue)
        if (entry.id == id)
            return entry.text;
    // The fallback holds no conversion, so it can be used as a format whatever arguments come with
    // it.
    return "Unknown message.";
}

const char* errstr(int status)
{
    for (const auto& entry : kStatusTexts)
        if (entry.status == status)
            return entry.text;
    return "Unknown error";
}

void TovSleep(unsigned int milliseconds)
{
    // tv_nsec must stay below one second, hence the split: 1500 gives 1 s and 500000000 ns.
    struct timespec left {static_cast<time_t>(milliseconds / 1000),
                          static_cast<long>(milliseconds % 1000) * 1000000L};
    // nanosleep stores the time not yet slept in left, so after a signal the sleep goes on with
    // the remainder instead of starting over.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int tov_strncpy_s(char* dest, size_t dest_size, const char* src, size_t count)
{
    if (!dest || !src || dest_size == 0)
        return TOV_E_INVALID;
    // One byte is kept for the terminator. With dest_size 4 and no count limit, "abcdef" gives n =
    // 3 and the result "abc".
    size_t n = strnlen(src, count < dest_size - 1 ? count : dest_size - 1);
    memmove(dest, src, n);
    dest[n] = 0;
    return 0;
}

int tov_strncat_s(char* dest, size_t dest_size, const char* src, size_t count)
{
    if (!dest || !src || dest_size == 0)
        return TOV_E_INVALID;
    size_t used = strnlen(dest, dest_size);
    if (used == dest_size) // no terminator inside the destination
        return TOV_E_INVALID;
    // Cannot wrap, since used is below dest_size here: a dest_size of 8 holding "abc" leaves room
    // for 4 more characters.
    size_t room = dest_size - 1 - used;
    size_t n = strnlen(src, count < room ? count : room);
    memmove(dest + used, src, n);
    dest[used + n] = 0;
    return 0;
}
}
