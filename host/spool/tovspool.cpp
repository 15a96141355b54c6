/*
 * Sends and receives length-prefixed messages on a descriptor, and builds the two printer requests
 * on top of them. RqlWritePrinter and RqlEnumPrinter each fill a fixed-size record, and
 * ask_service connects, sends it behind its op number and waits for one reply. The reply comes
 * back as a heap block that the Rql function checks for its exact size, decodes and frees. No
 * state is kept between calls.
 */
#include "tovspool.h"

#include "../base/tovbase.h"
#include "../common/io.h"
#include "../common/unique_fd.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

using tovhost::IoResult;

namespace {

// A body is read into a block that grows with what has arrived: a length word
// alone, however large, never makes the receiver allocate more than the first
// step. Each step doubles the block.
constexpr size_t kFirstBodyBlock = 64 * 1024;

// Reads length bytes into a new heap block (at least one byte); 0, 187 when
// the peer closed first, 77 for a failed read, 189 when memory runs out.
int read_body(int fd, uint32_t length, unsigned char** out)
{
    // Length 0 still allocates 1 byte, 100 allocates 100, and 200000 starts at 65536.
    size_t capacity = length < kFirstBodyBlock ? (length ? length : 1) : kFirstBodyBlock;
    auto* body = static_cast<unsigned char*>(malloc(capacity));
    size_t have = 0;
    // For 200000 bytes the block grows from 65536 to 131072 and then to 200000, the last step
    // being cut to the length. Each pass fills the block completely before it grows again.
    while (body && have < length) {
        if (have == capacity) {
            size_t grown = capacity * 2 < length ? capacity * 2 : length;
            auto* bigger = static_cast<unsigned char*>(realloc(body, grown));
            // A failed realloc leaves the old block valid, so body still points to it and is freed
            // after the loop.
            if (!bigger)
                break;
            body = bigger;
            capacity = grown;
        }
        size_t step = capacity - have;
        switch (tovhost::read_full(fd, body + have, step)) {
        // This continue belongs to the while loop, not to the switch.
        case IoResult::ok: have += step; continue;
        case IoResult::closed_at_start:
        case IoResult::closed_inside: free(body); return TOV_E_TRUNCATED;
        case IoResult::error: free(body); return TOV_E_SYSCALL;
        }
    }
    // Reached with too few bytes when either malloc or realloc failed; free accepts the null
    // pointer of the first case.
    if (!body || have < length) {
        free(body);
        return TOV_E_NO_MEMORY;
    }
    *out = body;
    return 0;
}

} // namespace

extern "C" {

int TovPrnTransSendData(int fd, unsigned char* data, unsigned int length, int)
{
    if (length > TOV_SPOOL_MAX_MESSAGE)
        return TOV_E_TOO_LARGE;
    if (length && !data)
        return TOV_E_INVALID;
    uint32_t header = length;
    // One buffer, one write: a message never reaches the peer in two halves
    // that another writer of the same socket could split.
    unsigned char small[4 + 4096];
    // A body of 4096 bytes just fits the stack buffer with its 4-byte length; a longer one goes to
    // the heap, which is why the free below compares the pointers.
    unsigned char* frame = length <= 4096 ? small : static_cast<unsigned char*>(malloc(4 + length));
    if (!frame)
        return TOV_E_NO_MEMORY;
    memcpy(frame, &header, 4);
    if (length)
        memcpy(frame + 4, data, length);
    bool ok = tovhost::write_full(fd, frame, 4 + length);
    if (frame != small)
        free(frame);
    return ok ? 0 : TOV_E_SYSCALL;
}

int TovPrnTransRecvData(int fd, unsigned char** data, unsigned int* length, int)
{
    if (!data || !length)
        return TOV_E_INVALID;
    uint32_t header = 0;
    switch (tovhost::read_full(fd, &header, sizeof(header))) {
    case IoResult::ok: break;
    case IoResult::closed_at_start: return TOV_E_PEER_CLOSED;
    case IoResult::closed_inside: return TOV_E_TRUNCATED;
    case IoResult::error: return TOV_E_SYSCALL;
    }
    if (header > TOV_SPOOL_MAX_MESSAGE)
        return TOV_E_TOO_LARGE;
    unsigned char* body = nullptr;
    int status = read_body(fd, header, &body);
    // The caller's outputs change on success alone, so after an error there is nothing to free.
    if (status == 0) {
        *data = body;
        *length = header;
    }
    return status;
}

} // extern "C"

namespace {

// Sends one request to the session print service and returns its reply; 0 or an error status.
int ask_service(uint32_t op, const void* record, size_t size, unsigned char** reply,
                unsigned int* reply_length)
{
    // The descriptor's owner closes the connection on every return, so each request has a
    // connection of its own.
    tovhost::UniqueFd fd(tovhost::connect_unix(TOV_SPOOL_SERVICE_PATH));
    if (!fd.ok())
        return TOV_E_NO_SERVICE;
    // Sized for the larger of the two records, which the assertion guards; a new, bigger record
    // type would need a bigger buffer here.
    unsigned char request[4 + sizeof(TovSpoolWriteRequest)];
    static_assert(sizeof(TovSpoolWriteRequest) >= sizeof(TovSpoolEnumRequest));
    memcpy(request, &op, 4);
    memcpy(request + 4, record, size);
    int status = TovPrnTransSendData(fd.get(), request, static_cast<unsigned>(4 + size), 0);
    if (status == 0)
        status = TovPrnTransRecvData(fd.get(), reply, reply_length, 0);
    // Failures after connecting, such as a reply cut short, are reported under the same code as a
    // failed connect. The reply is set only when 0 is returned.
    return status == 0 ? 0 : TOV_E_NO_SERVICE;
}

// A null session or a null name gives an empty user name.
void copy_user(char (&field)[256], const SESSION_PRINT_INFO* session)
{
    tov_strncpy_s(field, sizeof(field), session && session->userName ? session->userName : "",
                  static_cast<size_t>(-1));
}

} // namespace

extern "C" {

int RqlWritePrinter(REQ_WRITE_PRINTER* request, unsigned int copies, SESSION_PRINT_INFO* session)
{
    if (!request)
        return TOV_E_INVALID;
    // Zeroing first means that a request without a session id goes out with hasSessionId and
    // sessionId both 0.
    TovSpoolWriteRequest record {};
    memcpy(&record.request, request, sizeof(record.request));
    // The caller's arrays may be full without a NUL, so the last byte is forced to 0, leaving at
    // most 255 characters of file name and 199 of printer name.
    record.request.fileName[sizeof(record.request.fileName) - 1] = 0;
    record.request.printerName[sizeof(record.request.printerName) - 1] = 0;
    record.copies = copies;
    if (session && session->sessionId) {
        record.hasSessionId = 1;
        record.sessionId = *session->sessionId;
    }
    copy_user(record.userName, session);

    unsigned char* reply = nullptr;
    unsigned int length = 0;
    int status = ask_service(TOV_SPOOL_OP_WRITE, &record, sizeof(record), &reply, &length);
    if (status != 0)
        return status;
    // Stays the result unless the reply is exactly 4 bytes long, in which case the service's own
    // status replaces it.
    int32_t answer = TOV_E_PROTOCOL;
    if (length == sizeof(answer))
        memcpy(&answer, reply, sizeof(answer));
    free(reply);
    return answer;
}

int RqlEnumPrinter(ENUM_PRINTER_INFO** printers, unsigned int* count, SESSION_PRINT_INFO* session)
{
    if (!printers || !count)
        return TOV_E_INVALID;
    *printers = nullptr;
    *count = 0;
    // The outputs are already null and 0 here, so every later failure leaves the caller with an
    // empty list.
    TovSpoolEnumRequest record {};
    copy_user(record.userName, session);

    unsigned char* reply = nullptr;
    unsigned int length = 0;
    int status = ask_service(TOV_SPOOL_OP_ENUM, &record, sizeof(record), &reply, &length);
    if (status != 0)
        return status;
    uint32_t n = 0;
    if (length >= 4)
        memcpy(&n, reply, 4);
    // The count must match the bytes that came: 2 printers need 4 + 2 * 800 = 1604. Dividing the
    // length instead of multiplying n keeps a huge count from wrapping, and bounds n before it
    // sizes the allocation below.
    if (length < 4 || (length - 4) / sizeof(ENUM_PRINTER_INFO) != n ||
        (length - 4) % sizeof(ENUM_PRINTER_INFO) != 0) {
        free(reply);
        return TOV_E_PROTOCOL;
    }
    // A count of 0 is a success that leaves null and 0 in the outputs.
    if (n) {
        auto* array = static_cast<ENUM_PRINTER_INFO*>(malloc(n * sizeof(ENUM_PRINTER_INFO)));
        if (!array) {
            free(reply);
            return TOV_E_NO_MEMORY;
        }
        // The records start 4 bytes into the reply, so they are copied to a block of their own
        // whose start the caller can pass to free.
        memcpy(array, reply + 4, n * sizeof(ENUM_PRINTER_INFO));
        for (uint32_t i = 0; i < n; ++i) { // the service's texts are not trusted to be terminated
            array[i].printerName[199] = array[i].driverName[199] = 0;
            array[i].portName[199] = array[i].comment[199] = 0;
        }
        *printers = array;
        *count = n;
    }
    free(reply);
    return 0;
}

// The line end is added after the formatted text, so a format that ends in one prints an extra
// blank line.
void TovPrint(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    fputc('\n', stdout);
}

void TovPrintError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}
}
