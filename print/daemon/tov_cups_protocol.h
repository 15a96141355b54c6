// Wire records of the printer administration socket "/var/rvl/.tovcups".
// Requests travel as single messages of the print support library's framing;
// byte 0 of every request is its API id. Replies are a ReplyHeader message
// followed by a body message. Shared by the daemon and its client.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* kTovCupsSocketPath = "/var/rvl/.tovcups";

enum TovCupsApiId : uint8_t {
    kApiAddPrinter = 1,
    kApiDeletePrinter = 2,
    kApiEnumPrinter = 3,
};

// Every text field: a NUL-terminated string of at most 127 characters.
constexpr size_t kTextFieldSize = 128;

#pragma pack(push, 1)
struct AddPrinterRequest {
    uint8_t apiId;     // kApiAddPrinter
    uint8_t ppdModel;  // non-zero: ppdName names a model (-m); 0: a PPD file (-P)
    uint8_t enabled;   // non-zero: enable the printer and accept jobs (-E)
    char printerName[kTextFieldSize];
    char ppdName[kTextFieldSize];
    char allowUsers[kTextFieldSize];
    char deviceUri[kTextFieldSize];
    char policy[kTextFieldSize]; // option text for -o
};

struct DeletePrinterRequest {
    uint8_t apiId; // kApiDeletePrinter
    char printerName[kTextFieldSize];
};

struct EnumPrinterRequest {
    uint8_t apiId; // kApiEnumPrinter
    char userName[kTextFieldSize];
};

// Three words in host byte order.
struct ReplyHeader {
    uint32_t type; // kReplyType
    uint32_t length; // body length in bytes
    uint32_t reserved; // 0
};
#pragma pack(pop)

constexpr uint32_t kReplyType = 1001;
// The enumeration's reply when the user sees no printer.
constexpr const char* kNoPrinterReply = "NO_PRINTER";

static_assert(sizeof(AddPrinterRequest) == 643);
static_assert(offsetof(AddPrinterRequest, ppdModel) == 1);
static_assert(offsetof(AddPrinterRequest, enabled) == 2);
static_assert(offsetof(AddPrinterRequest, printerName) == 3);
static_assert(offsetof(AddPrinterRequest, ppdName) == 131);
static_assert(offsetof(AddPrinterRequest, allowUsers) == 259);
static_assert(offsetof(AddPrinterRequest, deviceUri) == 387);
static_assert(offsetof(AddPrinterRequest, policy) == 515);
static_assert(sizeof(DeletePrinterRequest) == 129);
static_assert(offsetof(DeletePrinterRequest, printerName) == 1);
static_assert(sizeof(EnumPrinterRequest) == 129);
static_assert(offsetof(EnumPrinterRequest, userName) == 1);
static_assert(sizeof(ReplyHeader) == 12);
static_assert(offsetof(ReplyHeader, length) == 4);
static_assert(offsetof(ReplyHeader, reserved) == 8);
