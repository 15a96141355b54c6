// A USB mass-storage device for the sample client: bulk-only transport
// (command block wrapper on bulk OUT, data, command status wrapper on bulk
// IN) carrying the SCSI commands a Linux host sends to a stick, backed by a
// file. High speed, 512-byte bulk packets, one logical unit of 512-byte blocks.
//
// The device does no socket I/O: it takes one URB the host queued (with its
// OUT data) and says which URBs are answered now and how. A bulk URB that
// the device cannot serve yet (an IN URB while it waits for a command, an
// OUT URB while it has data or status to send) waits, as a device NAKs,
// until the device's state lets it through or the host cancels it.
//
// Choices where the host may send what the device does not expect:
// - Capacity is the whole 512-byte blocks of the file; the bytes of a last
//   partial block are neither read nor written. A file of less than one
//   block, or of more blocks than READ(10) can address, is refused.
// - OUT data is always taken up to the length the wrapper announced; what
//   the device does not use (a refused WRITE, a command without data, a
//   length above the command's) is dropped, and the residue counts it.
// - When the device has less to send than announced, the URB that outruns
//   the data ends short and the data phase is over; an IN URB of the data
//   phase that finds no data left at all is stalled. The short answer keeps
//   status 0 even for a short-not-ok URB: the bridge's packet carries IN
//   data only with status 0.
// - A wrapper of other than 31 bytes, with a bad signature or a command
//   length outside 1..16 stalls both bulk endpoints until a bulk-only reset
//   (which keeps the halts) followed by CLEAR_FEATURE on each endpoint.
// - Announced length shorter than the command's data, or the two
//   directions disagreeing: status "phase error" (the host resets).
// - A read or write of the file that fails ends the command with a medium
//   error (unrecovered read error, write error); what came before stays.
// - START STOP UNIT stops the unit or ejects the medium (not while removal
//   is prevented); commands that need the medium then get NOT READY until
//   a start, or a load after an eject.
// - Before SET_CONFIGURATION, and after a bus reset, bulk URBs are stalled.
#pragma once

#include "common/unique_fd.h"
#include "vhci_packet.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovsim {

constexpr uint32_t STORAGE_BLOCK_SIZE = 512;
constexpr uint8_t STORAGE_BULK_IN = 0x81;
constexpr uint8_t STORAGE_BULK_OUT = 0x02;
constexpr size_t STORAGE_CBW_SIZE = 31;
constexpr size_t STORAGE_CSW_SIZE = 13;
constexpr uint32_t STORAGE_CBW_SIGNATURE = 0x43425355; // "USBC"
constexpr uint32_t STORAGE_CSW_SIGNATURE = 0x53425355; // "USBS"

// CSW status.
constexpr uint8_t CSW_PASSED = 0;
constexpr uint8_t CSW_FAILED = 1;
constexpr uint8_t CSW_PHASE_ERROR = 2;

#pragma pack(push, 1)
struct StorageCbw {
    uint32_t signature;
    uint32_t tag;
    uint32_t data_length;
    uint8_t flags; // bit 7: data IN
    uint8_t lun;
    uint8_t cb_length;
    uint8_t cb[16];
};

struct StorageCsw {
    uint32_t signature;
    uint32_t tag;
    uint32_t residue;
    uint8_t status;
};
#pragma pack(pop)

static_assert(sizeof(StorageCbw) == STORAGE_CBW_SIZE && offsetof(StorageCbw, cb) == 15);
static_assert(sizeof(StorageCsw) == STORAGE_CSW_SIZE && offsetof(StorageCsw, status) == 12);

// Sense key, additional sense code and its qualifier.
struct ScsiSense {
    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
};

enum class BulkPhase { command, data_out, data_in, status };

// The command between its wrapper and its status.
struct StorageCommand {
    uint32_t tag = 0;
    uint8_t opcode = 0;
    uint32_t host_length = 0; // dCBWDataTransferLength
    bool host_in = false;
    uint32_t moved = 0;         // bytes of the data phase moved so far
    uint32_t device_length = 0; // of them, what the device sends or uses
    std::string reply;          // IN data of a command other than READ
    bool media = false;         // READ or WRITE: the data is the file's
    uint64_t offset = 0;        // ... from this byte
    bool sync = false;          // WRITE with force unit access
    uint8_t status = CSW_PASSED;
    ScsiSense sense; // when status is CSW_FAILED
};

struct Storage {
    tovhost::UniqueFd file;
    uint64_t blocks = 0;
    bool read_only = false;
    FILE* log = nullptr; // notable events, one line each (nullptr: quiet)

    uint8_t address = 0;
    uint8_t configuration = 0;
    bool in_halted = false, out_halted = false;
    bool reset_needed = false; // a bad wrapper came: halts hold until a bulk-only reset
    bool removal_prevented = false;
    bool stopped = false; // START STOP UNIT: start 0
    bool ejected = false; // ... with load/eject
    BulkPhase phase = BulkPhase::command;
    StorageCommand command;
    ScsiSense sense; // what REQUEST SENSE reports
    std::deque<COMMON_URB> waiting_in;
    std::deque<std::pair<COMMON_URB, std::string>> waiting_out; // with their data
};

// One URB given back: the URB as received with its status, actual length
// and IN data.
struct StorageAnswer {
    COMMON_URB urb;
    int32_t status = 0;
    int32_t actual = 0;
    std::string data;
};

// Opens the backing file (read-only when asked, or when it cannot be opened
// for writing). 0, or an errno value with why filled in.
int storage_open(Storage& s, const char* path, bool read_only, std::string& why);
// Makes what was written durable; 0 or an errno value.
int storage_flush(Storage& s);

// The host queued urb (out_data: its OUT data); answers are appended in
// the order the URBs complete.
void storage_urb(Storage& s, const COMMON_URB& urb, std::string_view out_data, std::vector<StorageAnswer>& answers);
// The host cancels a URB: true when it was waiting here (it is dropped).
bool storage_cancel(Storage& s, uint64_t handle);
// A bus reset: address, configuration and transport state start anew.
void storage_bus_reset(Storage& s);

} // namespace tovsim
