// libtovspool: the host's print support library.
//
// Connection framing (TovPrnTransSendData / TovPrnTransRecvData): every call
// carries one message: a 4-byte length in host byte order, then that many
// bytes. Lengths above TOV_SPOOL_MAX_MESSAGE (16 MiB) are refused by both
// sides. A body is read into a block that grows as its bytes arrive (from 64
// KiB, doubling), so an announced length alone allocates no more than that.
// Receive results: 0 with a new heap block (at least one byte is
// allocated, so the pointer is never null; length 0 is allowed), 186 when the
// peer closed before the first byte of a message, 187 when it closed inside
// one, 188 for an oversized length, 77 for a failed read, 189 when memory
// runs out.
//
// Session print service: a Unix stream socket at TOV_SPOOL_SERVICE_PATH,
// spoken to with the same framing. One request and one reply per connection.
//   request  = uint32 op, then the op's record (below), host byte order
//   op 1 write printer: TovSpoolWriteRequest   reply: int32 status
//   op 2 enum printers: TovSpoolEnumRequest    reply: uint32 count, then
//                                              count ENUM_PRINTER_INFO records
// RqlWritePrinter returns the service's status, or 190 when it cannot be
// reached / 191 when the reply cannot be read. RqlEnumPrinter reports no
// printers (null, 0) when the service cannot be reached.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

#define TOV_SPOOL_SERVICE_PATH "/var/rvl/.tovspool"
#define TOV_SPOOL_MAX_MESSAGE (16u * 1024u * 1024u)

typedef struct {
    char fileName[256];
    char printerName[200];
} REQ_WRITE_PRINTER;

typedef struct {
    uint32_t* sessionId; // null: no session id
    char* userName;
} SESSION_PRINT_INFO;

typedef struct {
    char printerName[200];
    char driverName[200];
    char portName[200];
    char comment[200];
} ENUM_PRINTER_INFO;

enum { TOV_SPOOL_OP_WRITE = 1, TOV_SPOOL_OP_ENUM = 2 };

typedef struct {
    REQ_WRITE_PRINTER request;
    uint32_t copies;
    uint32_t hasSessionId; // 0 or 1
    uint32_t sessionId;
    char userName[256];
} TovSpoolWriteRequest;

typedef struct {
    char userName[256];
} TovSpoolEnumRequest;

int RqlWritePrinter(REQ_WRITE_PRINTER* request, unsigned int copies, SESSION_PRINT_INFO* session);
int RqlEnumPrinter(ENUM_PRINTER_INFO** printers, unsigned int* count, SESSION_PRINT_INFO* session);

int TovPrnTransSendData(int fd, unsigned char* data, unsigned int length, int flags);
int TovPrnTransRecvData(int fd, unsigned char** data, unsigned int* length, int flags);

// One formatted line (a line end is appended) on standard output / error.
void TovPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TovPrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));
}

static_assert(sizeof(REQ_WRITE_PRINTER) == 456);
static_assert(sizeof(ENUM_PRINTER_INFO) == 800);
static_assert(sizeof(SESSION_PRINT_INFO) == 2 * sizeof(void*));
static_assert(sizeof(TovSpoolWriteRequest) == 456 + 12 + 256);
