// The mass-storage device of the sample client (see usb_storage.h): its
// descriptors, the standard and class requests of endpoint 0, the bulk-only
// transport's phases, and one function per SCSI command.
#include "usb_storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovsim {

namespace {

// Multi-byte fields are little-endian, as USB descriptors require. Class 0 leaves the class to the
// interface descriptor, and the 1, 2, 3 near the end are indexes into strings below, so reordering
// that array changes what the host shows.
const uint8_t device_descriptor[18] = {
    18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x55, 0xf0, 0x53, 0x4d, 0x00, 0x01, 1, 2, 3, 1,
};

// The third and fourth bytes give the total length, 9 + 9 + 7 + 7 = 32, and must follow when a
// descriptor is added or removed. The power figure counts units of 2 mA, so 50 asks for 100 mA.
const uint8_t config_descriptor[32] = {
    9, 2, 32, 0, 1, 1, 0, 0x80, 50,                  // configuration 1, one interface, bus powered
    9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0,              // mass storage, SCSI transparent, bulk-only
    7, 5, STORAGE_BULK_IN, 2, 0x00, 0x02, 0,         // bulk IN, 512 bytes
    7, 5, STORAGE_BULK_OUT, 2, 0x00, 0x02, 0,        // bulk OUT, 512 bytes
};

// The serial number is 12 hexadecimal digits, as bulk-only devices carry.
const char* const strings[] = {nullptr, "TOV", "TOV Sample Storage", "000000000001"};

// Standard and class requests (bmRequestType, bRequest).
constexpr uint8_t GET_STATUS = 0, CLEAR_FEATURE = 1, SET_FEATURE = 3, SET_ADDRESS = 5, GET_DESCRIPTOR = 6,
                  GET_CONFIGURATION = 8, SET_CONFIGURATION = 9, GET_INTERFACE = 10, SET_INTERFACE = 11;
constexpr uint8_t BULK_ONLY_RESET = 0xff, GET_MAX_LUN = 0xfe;
constexpr uint16_t ENDPOINT_HALT = 0;

// Sense data: key, additional sense code, qualifier.
constexpr ScsiSense NO_SENSE {0, 0, 0};
constexpr ScsiSense NOT_READY_STOPPED {0x02, 0x04, 0x02};  // initializing command required
constexpr ScsiSense MEDIUM_NOT_PRESENT {0x02, 0x3a, 0x00};
constexpr ScsiSense READ_ERROR {0x03, 0x11, 0x00};         // unrecovered read error
constexpr ScsiSense WRITE_ERROR {0x03, 0x0c, 0x00};
constexpr ScsiSense INVALID_OPCODE {0x05, 0x20, 0x00};     // invalid command operation code
constexpr ScsiSense LBA_OUT_OF_RANGE {0x05, 0x21, 0x00};
constexpr ScsiSense INVALID_FIELD {0x05, 0x24, 0x00};      // invalid field in CDB
constexpr ScsiSense LUN_NOT_SUPPORTED {0x05, 0x25, 0x00};
constexpr ScsiSense SAVING_NOT_SUPPORTED {0x05, 0x39, 0x00};
constexpr ScsiSense REMOVAL_PREVENTED {0x05, 0x53, 0x02};
constexpr ScsiSense WRITE_PROTECTED {0x07, 0x27, 0x00};

// Does nothing without a log. The attribute lets the compiler check arguments against the format,
// where Storage is parameter 1 and the format parameter 2.
__attribute__((format(printf, 2, 3))) void note(const Storage& s, const char* format, ...)
{
    if (!s.log)
        return;
    va_list args;
    va_start(args, format);
    fprintf(s.log, "storage: ");
    vfprintf(s.log, format, args);
    fputc('\n', s.log);
    va_end(args);
}

// The length is passed explicitly because descriptors contain zero bytes, at which a plain C
// string conversion would stop.
std::string bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p)
{
    // Each byte is widened before its shift: a byte of 0x80 or more shifted by 24 as a plain int
    // would reach the sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// Overwrites four bytes in place, so s must already hold at least at + 4 bytes.
void put_be32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
}

// Builds a length byte, type 3 and the text as UTF-16LE, which works by adding a zero byte because
// the strings are ASCII. "TOV" gives 2 + 3 * 2 = 8 bytes. The one-byte length limits a string to
// 126 characters, and index must be below the size of strings.
std::string string_descriptor(size_t index)
{
    // Index 0 asks for the language list, here only 0x0409 (US English). It must be handled first,
    // since strings[0] is null.
    if (index == 0)
        return std::string("\x04\x03\x09\x04", 4);
    std::string d(2, '\0');
    for (const char* c = strings[index]; *c; ++c) {
        d.push_back(*c);
        d.push_back('\0');
    }
    d[0] = static_cast<char>(d.size());
    d[1] = 3;
    return d;
}

void answer(std::vector<StorageAnswer>& answers, const COMMON_URB& urb, int32_t status, std::string data = {},
            int32_t actual = 0)
{
    answers.push_back(StorageAnswer {urb, status, actual, std::move(data)});
}

// Only answers the URB. A bulk endpoint that is to stay halted needs its flag set by the caller;
// on endpoint 0 the next setup packet ends the stall by itself.
void stall(std::vector<StorageAnswer>& answers, const COMMON_URB& urb)
{
    answer(answers, urb, USB_VHCI_STATUS_STALL);
}

// ---- endpoint 0 ---------------------------------------------------------------

void reply_in(std::vector<StorageAnswer>& answers, const COMMON_URB& urb, std::string data)
{
    // The host may ask for less than there is: with wLength 9 it gets just the first 9 bytes of
    // the configuration descriptor, learns the total of 32 from them and asks again.
    data.resize(std::min<size_t>(data.size(), urb.wLength));
    int32_t actual = static_cast<int32_t>(data.size());
    answer(answers, urb, 0, std::move(data), actual);
}

// The transport waits for a command; halts stay as they are.
void transport_reset(Storage& s)
{
    // Keeping the halts matters for recovery: after the bulk-only reset the host clears each
    // endpoint with its own CLEAR_FEATURE. Dropping reset_needed is what lets those requests take
    // effect.
    s.phase = BulkPhase::command;
    s.command = StorageCommand {};
    s.reset_needed = false;
}

// Returns a pointer into s so that callers can both read and change the flag; null means the
// endpoint is not one of the two bulk endpoints, which includes endpoint 0.
bool* halt_of(Storage& s, uint16_t endpoint)
{
    if (endpoint == STORAGE_BULK_IN)
        return &s.in_halted;
    if (endpoint == STORAGE_BULK_OUT)
        return &s.out_halted;
    return nullptr;
}

bool get_descriptor(Storage&, const COMMON_URB& urb, std::vector<StorageAnswer>& answers)
{
    uint8_t type = urb.wValue >> 8, index = urb.wValue & 0xff;
    if (type == 1)
        reply_in(answers, urb, bytes(device_descriptor, sizeof(device_descriptor)));
    else if (type == 2 && index == 0)
        reply_in(answers, urb, bytes(config_descriptor, sizeof(config_descriptor)));
    else if (type == 3 && index < std::size(strings))
        reply_in(answers, urb, string_descriptor(index));
    else
        return false; // high speed only: no device qualifier nor other-speed configuration
    return true;
}

bool set_configuration(Storage& s, const COMMON_URB& urb, std::vector<StorageAnswer>& answers)
{
    // Value 0 is accepted and unconfigures the device, after which storage_urb stalls bulk URBs
    // and serve_waiting leaves the queues alone.
    if (urb.wValue > 1)
        return false;
    s.configuration = static_cast<uint8_t>(urb.wValue);
    s.in_halted = s.out_halted = false;
    transport_reset(s);
    answer(answers, urb, 0);
    return true;
}

// The reply is two bytes, with the halt in bit 0 of the first. For the device and the interface
// both are zero, as they are for endpoint 0, which has no halt flag here.
bool get_status(Storage& s, const COMMON_URB& urb, std::vector<StorageAnswer>& answers)
{
    uint8_t recipient = urb.bmRequestType & 0x1f;
    bool halted = false;
    if (recipient == 2 && urb.wIndex != 0) {
        bool* halt = halt_of(s, urb.wIndex);
        if (!halt)
            return false;
        halted = *halt;
    }
    reply_in(answers, urb, std::string(1, static_cast<char>(halted)) + '\0');
    return true;
}

// CLEAR_FEATURE and SET_FEATURE of ENDPOINT_HALT. A halt set by a bad
// command wrapper stays until the bulk-only reset has come.
bool endpoint_halt(Storage& s, const COMMON_URB& urb, std::vector<StorageAnswer>& answers)
{
    if (urb.wValue != ENDPOINT_HALT)
        return false;
    bool* halt = halt_of(s, urb.wIndex);
    // Endpoint 0 is accepted without effect; an unknown endpoint is refused, which becomes a
    // stall.
    if (!halt && urb.wIndex != 0)
        return false;
    if (halt && urb.bRequest == SET_FEATURE)
        *halt = true;
    else if (halt && !s.reset_needed)
        *halt = false;
    if (halt)
        note(s, "%s halt on endpoint 0x%02x%s", urb.bRequest == SET_FEATURE ? "set" : "clear", urb.wIndex,
             urb.bRequest == CLEAR_FEATURE && s.reset_needed ? " refused until the bulk-only reset" : "");
    // Success is reported even when the halt was kept, so the host notices only when its next bulk
    // transfer stalls again.
    answer(answers, urb, 0);
    return true;
}

bool bulk_only_reset(Storage& s, const COMMON_URB& urb, std::vector<StorageAnswer>& answers)
{
    if (urb.wValue != 0 || urb.wIndex != 0 || urb.wLength != 0)
        return false;
    note(s, "bulk-only reset%s", s.phase == BulkPhase::command ? "" : " in the middle of a command");
    transport_reset(s);
    answer(answers, urb, 0);
    return true;
}

// Returns true after adding exactly one answer and false after adding none; storage_urb turns
// false into a stall. A new request must keep to this, or the URB would be answered twice or not
// at all.
bool control(Storage& s, const COMMON_URB& urb, std::vector<StorageAnswer>& answers)
{
    uint8_t rt = urb.bmRequestType, request = urb.bRequest;
    if (rt == 0x80 && request == GET_DESCRIPTOR)
        return get_descriptor(s, urb, answers);
    if (rt == 0x00 && request == SET_ADDRESS) {
        s.address = static_cast<uint8_t>(urb.wValue);
        answer(answers, urb, 0);
        return true;
    }
    if (rt == 0x00 && request == SET_CONFIGURATION)
        return set_configuration(s, urb, answers);
    if (rt == 0x80 && request == GET_CONFIGURATION) {
        reply_in(answers, urb, std::string(1, static_cast<char>(s.configuration)));
        return true;
    }
    if ((rt == 0x80 || rt == 0x81 || rt == 0x82) && request == GET_STATUS)
        return get_status(s, urb, answers);
    if (rt == 0x02 && (request == CLEAR_FEATURE || request == SET_FEATURE))
        return endpoint_halt(s, urb, answers);
    if (rt == 0x01 && request == SET_INTERFACE && urb.wIndex == 0 && urb.wValue == 0) {
        // Selecting the only alternate setting clears the halts as a fresh endpoint setup would,
        // but must not become a way round the bulk-only reset after a bad wrapper.
        if (!s.reset_needed)
            s.in_halted = s.out_halted = false;
        answer(answers, urb, 0);
        return true;
    }
    if (rt == 0x81 && request == GET_INTERFACE && urb.wIndex == 0) {
        reply_in(answers, urb, std::string(1, '\0'));
        return true;
    }
    if (rt == 0x21 && request == BULK_ONLY_RESET)
        return bulk_only_reset(s, urb, answers);
    if (rt == 0xa1 && request == GET_MAX_LUN && urb.wValue == 0 && urb.wIndex == 0 && urb.wLength >= 1) {
        reply_in(answers, urb, std::string(1, '\0')); // one logical unit
        return true;
    }
    return false;
}

// ---- SCSI commands --------------------------------------------------------------

// What a command means to move, before the transport compares it with what
// the host announced.
struct Intent {
    bool in = false;
    uint32_t bytes = 0;
};

// Clearing the intent means that a failed command moves no data, whatever the host announced. It
// returns nothing, so a command can leave with "return fail(...)".
void fail(StorageCommand& c, ScsiSense sense, Intent& intent)
{
    c.status = CSW_FAILED;
    c.sense = sense;
    intent = Intent {};
}

// Blocks lba .. lba + count lie on the medium.
bool in_range(const Storage& s, uint64_t lba, uint64_t count) { return lba + count <= s.blocks; }

// Empty because the answer lies in the needs_medium check, which start_command makes before it
// calls this.
void test_unit_ready(Storage&, const uint8_t*, StorageCommand&, Intent&) {}

void request_sense(Storage& s, const uint8_t* cb, StorageCommand& c, Intent& intent)
{
    std::string d(18, '\0');
    d[0] = 0x70; // current error, fixed format
    d[2] = static_cast<char>(s.sense.key);
    d[7] = 10;
    d[12] = static_cast<char>(s.sense.asc);
    d[13] = static_cast<char>(s.sense.ascq);
    // The host's allocation length in byte 4 cuts the reply short without making it an error.
    d.resize(std::min<size_t>(d.size(), cb[4]));
    // Reporting the sense consumes it: a second REQUEST SENSE straight after gets no sense. The
    // copy into d therefore has to come first.
    s.sense = NO_SENSE;
    intent = {true, static_cast<uint32_t>(d.size())};
    c.reply = std::move(d);
}

void inquiry(Storage&, const uint8_t* cb, StorageCommand& c, Intent& intent)
{
    if ((cb[1] & 0x01) || cb[2] != 0) // vital product data pages: none
        return fail(c, INVALID_FIELD, intent);
    // Spaces are the padding SCSI expects in the text fields; the binary fields are then set one
    // by one.
    std::string d(36, ' ');
    d[0] = 0x00;        // direct access block device
    d[1] = static_cast<char>(0x80); // removable medium
    d[2] = 0x04;        // SPC-2: a Linux host then asks READ CAPACITY(10) first, not (16)
    d[3] = 0x02;        // response data format
    // Counts the bytes after this one, 36 - 5 = 31, and stays so when the reply is cut short.
    d[4] = 31;          // additional length
    d[5] = d[6] = d[7] = 0;
    memcpy(&d[8], "TOV     ", 8);
    memcpy(&d[16], "Sample Storage  ", 16);
    memcpy(&d[32], "0001", 4);
    d.resize(std::min<size_t>(d.size(), be16(cb + 3)));
    intent = {true, static_cast<uint32_t>(d.size())};
    c.reply = std::move(d);
}

void read_capacity(Storage& s, const uint8_t*, StorageCommand& c, Intent& intent)
{
    std::string d(8, '\0');
    // Cannot wrap below zero, since storage_open refuses a file of no blocks. A 1 MiB file has
    // 2048 blocks, so 2047 is sent as 00 00 07 ff.
    put_be32(d, 0, static_cast<uint32_t>(s.blocks - 1)); // the last block's address
    put_be32(d, 4, STORAGE_BLOCK_SIZE);
    intent = {true, 8};
    c.reply = std::move(d);
}

// The caching page: write cache on, since writes rest in the host's page
// cache until SYNCHRONIZE CACHE; changeable: nothing.
std::string caching_page(bool changeable)
{
    std::string page(20, '\0');
    page[0] = 0x08;
    // Length of the page after its two header bytes: 20 - 2 = 18.
    page[1] = 0x12;
    if (!changeable)
        page[2] = 0x04; // WCE
    return page;
}

void mode_sense(Storage& s, const uint8_t* cb, StorageCommand& c, Intent& intent)
{
    // The top two bits choose current, changeable, default or saved values. Current and default
    // values are the same here, and saved ones are refused.
    uint8_t control = cb[2] >> 6, page = cb[2] & 0x3f;
    if (control == 3)
        return fail(c, SAVING_NOT_SUPPORTED, intent);
    if ((page != 0x08 && page != 0x3f) || cb[3] != 0)
        return fail(c, INVALID_FIELD, intent);
    std::string d(4, '\0');
    d[2] = static_cast<char>(s.read_only ? 0x80 : 0x00); // WP
    d += caching_page(control == 1);
    // The mode data length leaves out its own byte: 4 + 20 - 1 = 23. It is set before the cut
    // below, so that a host which asked for only 4 bytes still learns how much there is.
    d[0] = static_cast<char>(d.size() - 1);
    d.resize(std::min<size_t>(d.size(), cb[4]));
    intent = {true, static_cast<uint32_t>(d.size())};
    c.reply = std::move(d);
}

void read_10(Storage& s, const uint8_t* cb, StorageCommand& c, Intent& intent)
{
    uint32_t lba = be32(cb + 2), count = be16(cb + 7);
    if (!in_range(s, lba, count))
        return fail(c, LBA_OUT_OF_RANGE, intent);
    // Nothing is read yet. With media set, data_in reads from the file at offset + moved as each
    // URB comes, so a large transfer is never held in memory whole.
    c.media = true;
    c.offset = uint64_t {lba} * STORAGE_BLOCK_SIZE;
    // Fits in 32 bits: at most 65535 * 512 = 33553920 bytes.
    intent = {true, count * STORAGE_BLOCK_SIZE};
}

void write_10(Storage& s, const uint8_t* cb, StorageCommand& c, Intent& intent)
{
    uint32_t lba = be32(cb + 2), count = be16(cb + 7);
    if (s.read_only)
        return fail(c, WRITE_PROTECTED, intent);
    if (!in_range(s, lba, count))
        return fail(c, LBA_OUT_OF_RANGE, intent);
    c.media = true;
    c.offset = uint64_t {lba} * STORAGE_BLOCK_SIZE;
    // Only remembered here; data_out flushes once the last byte has arrived, before the status can
    // be read.
    c.sync = cb[1] & 0x08; // force unit access
    intent = {false, count * STORAGE_BLOCK_SIZE};
}

void prevent_allow_medium_removal(Storage& s, const uint8_t* cb, StorageCommand&, Intent&)
{
    // Holds back only the eject in start_stop_unit; a plain stop is still allowed.
    s.removal_prevented = cb[4] & 0x03;
}

void synchronize_cache(Storage& s, const uint8_t* cb, StorageCommand& c, Intent& intent)
{
    uint32_t lba = be32(cb + 2), count = be16(cb + 7);
    if (!in_range(s, lba, count))
        return fail(c, LBA_OUT_OF_RANGE, intent);
    // The range is checked, but the flush covers the whole file, which also satisfies a request
    // for a part of it.
    if (int error = storage_flush(s)) {
        note(s, "flush of the backing file failed: %s", strerror(error));
        fail(c, WRITE_ERROR, intent);
    }
}

void start_stop_unit(Storage& s, const uint8_t* cb, StorageCommand& c, Intent& intent)
{
    bool start = cb[4] & 0x01, load_eject = cb[4] & 0x02;
    if (cb[4] >> 4) // a power condition: nothing to change here
        return;
    if (load_eject && !start && s.removal_prevented)
        return fail(c, REMOVAL_PREVENTED, intent);
    // An eject sets both flags. A later start without the load bit clears only stopped, so the
    // medium is still reported as not present until a load.
    s.stopped = !start;
    if (load_eject)
        s.ejected = !start;
    note(s, "unit %s", start ? (load_eject ? "loaded" : "started") : (load_eject ? "ejected" : "stopped"));
}

struct ScsiCommand {
    uint8_t opcode;
    const char* name;
    void (*run)(Storage&, const uint8_t* cb, StorageCommand&, Intent&);
    bool needs_medium; // refused while the unit is stopped or its medium ejected
};

// An opcode missing here fails with INVALID_OPCODE. START STOP UNIT must not need the medium, or a
// stopped or ejected unit could never be brought back.
constexpr ScsiCommand scsi_commands[] = {
    {0x00, "TEST UNIT READY", test_unit_ready, true},
    {0x03, "REQUEST SENSE", request_sense, false},
    {0x12, "INQUIRY", inquiry, false},
    {0x1a, "MODE SENSE(6)", mode_sense, false},
    {0x1b, "START STOP UNIT", start_stop_unit, false},
    {0x1e, "PREVENT ALLOW MEDIUM REMOVAL", prevent_allow_medium_removal, false},
    {0x25, "READ CAPACITY(10)", read_capacity, true},
    {0x28, "READ(10)", read_10, true},
    {0x2a, "WRITE(10)", write_10, true},
    {0x35, "SYNCHRONIZE CACHE(10)", synchronize_cache, true},
};

const ScsiCommand* find_command(uint8_t opcode)
{
    for (const auto& command : scsi_commands)
        if (command.opcode == opcode)
            return &command;
    return nullptr;
}

// How much of the data phase the device moves: the command's intent when
// the host announced it in the same direction and long enough; otherwise a
// phase error (sending at most what was announced, taking nothing).
void settle_data_phase(StorageCommand& c, const Intent& intent)
{
    // Covers failed commands and those without data. device_length is not raised, so an announced
    // IN phase is stalled and an announced OUT phase is taken and dropped.
    if (intent.bytes == 0)
        return;
    if (c.host_length == 0 || intent.in != c.host_in) {
        c.status = CSW_PHASE_ERROR;
        return;
    }
    if (intent.bytes > c.host_length) {
        c.status = CSW_PHASE_ERROR;
        // A READ(10) of two blocks with 512 bytes announced sends 512 of its 1024 bytes and then
        // reports the phase error. A write in the same position stores nothing.
        c.device_length = c.host_in ? c.host_length : 0;
        return;
    }
    c.device_length = intent.bytes;
}

// Runs the command to the point where only data and status remain. A failure or phase error does
// not end the exchange: the host still gets the data phase it announced, then the status wrapper.
void start_command(Storage& s, const StorageCbw& cbw)
{
    StorageCommand c;
    c.tag = cbw.tag;
    c.opcode = cbw.cb[0];
    c.host_length = cbw.data_length;
    c.host_in = cbw.flags & 0x80;
    // REQUEST SENSE is left out because it has to report what the command before it stored.
    if (c.opcode != 0x03)
        s.sense = NO_SENSE; // sense describes the last command only
    Intent intent;
    const ScsiCommand* command = find_command(c.opcode);
    // The checks go from the general to the particular, and run is reached only when they pass, so
    // the command functions need not look at the unit number or the medium again.
    if (cbw.lun != 0)
        fail(c, LUN_NOT_SUPPORTED, intent);
    else if (!command)
        fail(c, INVALID_OPCODE, intent);
    else if (command->needs_medium && (s.ejected || s.stopped))
        fail(c, s.ejected ? MEDIUM_NOT_PRESENT : NOT_READY_STOPPED, intent);
    else
        command->run(s, cbw.cb, c, intent);
    settle_data_phase(c, intent);
    if (c.status == CSW_FAILED) {
        s.sense = c.sense;
        note(s, "%s (0x%02x) failed: sense %x/%02x/%02x", command ? command->name : "command", c.opcode, c.sense.key,
             c.sense.asc, c.sense.ascq);
    } else if (c.status == CSW_PHASE_ERROR) {
        // command cannot be null here: a phase error needs a nonzero intent, which only a
        // command's run function sets.
        note(s, "%s (0x%02x): phase error (%u bytes %s announced, %u %s meant)", command->name, c.opcode,
             c.host_length, c.host_in ? "IN" : "OUT", intent.bytes, intent.in ? "IN" : "OUT");
    }
    s.command = std::move(c);
    // The host's announced length and direction choose the phase, not the device's: a refused
    // WRITE(10) with 4096 bytes announced must still take those bytes, or they would be read as
    // the next command wrapper.
    s.phase = s.command.host_length == 0 ? BulkPhase::status
              : s.command.host_in        ? BulkPhase::data_in
                                         : BulkPhase::data_out;
}

// ---- bulk-only transport ---------------------------------------------------------

// A command wrapper the device can take: whole, signed, with a command length of 1 to 16.
bool valid_cbw(std::string_view data, StorageCbw& cbw)
{
    // The size is checked before the copy so that memcpy does not read past a short packet.
    if (data.size() != STORAGE_CBW_SIZE)
        return false;
    memcpy(&cbw, data.data(), sizeof(cbw));
    return cbw.signature == STORAGE_CBW_SIGNATURE && cbw.cb_length >= 1 && cbw.cb_length <= 16;
}

// pwrite may store less than asked, so the loop goes on from where it stopped. A result of 0
// counts as failure, since repeating it might never end. Data written before a failure stays in
// the file.
bool write_at(int fd, const char* data, size_t n, uint64_t offset)
{
    while (n > 0) {
        ssize_t r = pwrite(fd, data, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        data += r;
        n -= static_cast<size_t>(r);
        offset += static_cast<uint64_t>(r);
    }
    return true;
}

bool read_at(int fd, char* data, size_t n, uint64_t offset)
{
    while (n > 0) {
        ssize_t r = pread(fd, data, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false; // an error, or the file shrank under us
        data += r;
        n -= static_cast<size_t>(r);
        offset += static_cast<uint64_t>(r);
    }
    return true;
}

// Call it before c.moved takes in the failing part, since device_length is set from moved. The
// caller also needs errno at 0 before the file access, because a read that meets the end of the
// file does not set it.
void media_failed(Storage& s, StorageCommand& c, ScsiSense sense)
{
    // Saved first, because writing to the log may change errno.
    int error = errno;
    note(s, "%s of the backing file failed: %s", sense.asc == READ_ERROR.asc ? "read" : "write",
         error ? strerror(error) : "end of file");
    c.status = CSW_FAILED;
    c.sense = sense;
    // start_command has already stored its sense by now, so a failure during the data phase must
    // do so itself for the next REQUEST SENSE.
    s.sense = sense;
    c.device_length = c.moved; // what was done before
}

// Takes one OUT URB of the data phase; the part the command uses goes to the file.
void data_out(Storage& s, const COMMON_URB& urb, std::string_view data, std::vector<StorageAnswer>& answers)
{
    StorageCommand& c = s.command;
    size_t n = std::min<size_t>(data.size(), c.host_length - c.moved);
    // After a failure or phase error the status is no longer passed, so the remaining data is
    // accepted but not written.
    if (c.media && c.status == CSW_PASSED && c.moved < c.device_length) {
        size_t use = std::min<size_t>(n, c.device_length - c.moved);
        errno = 0;
        if (!write_at(s.file.get(), data.data(), use, c.offset + c.moved))
            media_failed(s, c, WRITE_ERROR);
    }
    // Counts what was taken from the host, written or not. If the second half of a 4096-byte write
    // fails, device_length becomes 2048 while moved goes on to 4096, and the status reports 2048
    // bytes unused.
    c.moved += static_cast<uint32_t>(n);
    answer(answers, urb, 0, {}, static_cast<int32_t>(n));
    if (c.moved < c.host_length)
        return;
    // Done before the status phase starts, so that a failed flush still reaches the host in the
    // status wrapper.
    if (c.sync && c.status == CSW_PASSED && storage_flush(s) != 0)
        media_failed(s, c, WRITE_ERROR);
    s.phase = BulkPhase::status;
}

// Fills one IN URB of the data phase. It ends the phase when it ends short;
// an IN URB that finds nothing left to send is stalled.
void data_in(Storage& s, const COMMON_URB& urb, std::vector<StorageAnswer>& answers)
{
    StorageCommand& c = s.command;
    int32_t buffer_length = urb.buffer_length; // a packed field: copied, never referenced
    uint32_t length = static_cast<uint32_t>(std::max(buffer_length, 0));
    // The subtraction cannot wrap: moved grows by no more than this remainder, and media_failed
    // sets both values equal.
    uint32_t n = std::min(length, c.device_length - c.moved);
    if (c.moved == c.device_length) {
        // The halt keeps the status wrapper back: bulk_in stalls until the host clears the halt,
        // and the next IN URB then gets the status.
        s.in_halted = true;
        s.phase = BulkPhase::status;
        return stall(answers, urb);
    }
    std::string data;
    if (c.media) {
        data.resize(n);
        errno = 0;
        if (!read_at(s.file.get(), data.data(), n, c.offset + c.moved)) {
            media_failed(s, c, READ_ERROR);
            data.clear();
            // The URB is still answered, with no data; being shorter than its buffer, it ends the
            // phase, and the failure shows in the status.
            n = 0;
        }
    } else {
        data = c.reply.substr(c.moved, n);
    }
    c.moved += n;
    answer(answers, urb, 0, std::move(data), static_cast<int32_t>(n));
    // INQUIRY with 255 bytes announced and a 255-byte buffer sends 36, which is short and ends the
    // phase. Had the buffer been exactly 36, the phase would stay open and the next IN URB would
    // be stalled.
    if (n < length || c.moved == c.host_length)
        s.phase = BulkPhase::status;
}

void status(Storage& s, const COMMON_URB& urb, std::vector<StorageAnswer>& answers)
{
    // The phase does not change, so the host can fetch the same status with a larger buffer.
    if (urb.buffer_length < static_cast<int32_t>(STORAGE_CSW_SIZE))
        return answer(answers, urb, USB_VHCI_STATUS_BABBLE); // 13 bytes do not fit
    const StorageCommand& c = s.command;
    // The residue counts announced bytes not used. IN data counts as sent, but OUT data may have
    // been taken and dropped, so device_length stands for it there. The 36 bytes of INQUIRY out of
    // 255 leave 219.
    uint32_t used = c.host_in ? c.moved : c.device_length;
    StorageCsw csw {STORAGE_CSW_SIGNATURE, c.tag, c.host_length - used, c.status};
    answer(answers, urb, 0, std::string(reinterpret_cast<const char*>(&csw), sizeof(csw)), sizeof(csw));
    // Comes last because c refers to s.command, which the next line clears.
    s.phase = BulkPhase::command;
    s.command = StorageCommand {};
}

// One OUT URB on the bulk OUT endpoint; false when it must wait.
bool bulk_out(Storage& s, const COMMON_URB& urb, std::string_view data, std::vector<StorageAnswer>& answers)
{
    if (s.out_halted) {
        stall(answers, urb);
        return true;
    }
    if (s.phase == BulkPhase::data_out) {
        data_out(s, urb, data, answers);
        return true;
    }
    // During data_in or status an OUT URB can only be the next command wrapper; it waits until the
    // host has fetched the current status.
    if (s.phase != BulkPhase::command)
        return false;
    StorageCbw cbw;
    answer(answers, urb, 0, {}, static_cast<int32_t>(data.size())); // the wrapper's packet was taken
    if (!valid_cbw(data, cbw)) {
        note(s, "bad command wrapper (%zu bytes): both bulk endpoints halt until a bulk-only reset", data.size());
        // Setting reset_needed is what separates this halt from an ordinary one: endpoint_halt and
        // SET_INTERFACE leave it in place until transport_reset has run.
        s.in_halted = s.out_halted = s.reset_needed = true;
        return true;
    }
    start_command(s, cbw);
    return true;
}

// One IN URB on the bulk IN endpoint; false when it must wait.
bool bulk_in(Storage& s, const COMMON_URB& urb, std::vector<StorageAnswer>& answers)
{
    if (s.in_halted)
        stall(answers, urb);
    else if (s.phase == BulkPhase::data_in)
        data_in(s, urb, answers);
    else if (s.phase == BulkPhase::status)
        status(s, urb, answers);
    else
        return false;
    return true;
}

// Serves the waiting bulk URBs, in order per endpoint, while the state lets them.
void serve_waiting(Storage& s, std::vector<StorageAnswer>& answers)
{
    // Repeats until neither queue advances, because each endpoint can release the other: a waiting
    // wrapper opens the data phase for a waiting IN URB, and reading the status lets the next
    // wrapper in. The configuration is tested once, as the bulk functions do not change it.
    for (bool moved = s.configuration != 0; moved;) {
        moved = false;
        if (!s.waiting_out.empty() && bulk_out(s, s.waiting_out.front().first, s.waiting_out.front().second, answers)) {
            // Removed only after bulk_out returns, since the URB and data it works on belong to
            // this entry.
            s.waiting_out.pop_front();
            moved = true;
        }
        if (!s.waiting_in.empty() && bulk_in(s, s.waiting_in.front(), answers)) {
            s.waiting_in.pop_front();
            moved = true;
        }
    }
}

} // namespace

int storage_open(Storage& s, const char* path, bool read_only, std::string& why)
{
    s.file.reset(open(path, (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!s.file.ok() && !read_only && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        s.file.reset(open(path, O_RDONLY | O_CLOEXEC)); // as a card whose write lock is on
        read_only = true;
    }
    int error = errno;
    struct stat st {};
    if (!s.file.ok() || fstat(s.file.get(), &st) != 0) {
        why = std::string("cannot open ") + path + ": " + strerror(error);
        return error;
    }
    // Only a regular file gives its capacity in st_size, which the block count below relies on.
    if (!S_ISREG(st.st_mode)) {
        why = std::string(path) + " is not a regular file";
        return EINVAL;
    }
    // A partial block at the end is left out: 1300 bytes give 2 blocks, and the last 276 bytes
    // cannot be reached.
    s.blocks = static_cast<uint64_t>(st.st_size) / STORAGE_BLOCK_SIZE;
    if (s.blocks == 0 || s.blocks > UINT32_MAX) {
        why = std::string(path) + (s.blocks ? " has more blocks than READ(10) can address"
                                            : " holds less than one block of 512 bytes");
        return s.blocks ? EFBIG : EINVAL;
    }
    s.read_only = read_only;
    return 0;
}

// Returns 0 or the errno value. A read-only file has nothing to flush and succeeds without a
// system call.
int storage_flush(Storage& s)
{
    if (s.read_only || !s.file.ok() || fdatasync(s.file.get()) == 0)
        return 0;
    return errno;
}

void storage_urb(Storage& s, const COMMON_URB& urb, std::string_view out_data, std::vector<StorageAnswer>& answers)
{
    // Before a configuration is set the bulk endpoints do not exist for the host, so their URBs
    // fall through to the stall.
    bool bulk = urb.urb_type == USB_VHCI_URB_TYPE_BULK && s.configuration != 0;
    if ((urb.epadr & 0x7f) == 0 && urb.urb_type == USB_VHCI_URB_TYPE_CONTROL) {
        if (!control(s, urb, answers))
            stall(answers, urb);
    } else if (bulk && urb.epadr == STORAGE_BULK_OUT) {
        // Served at once when nothing waits before it; kept (with a copy of its data) otherwise.
        if (!s.waiting_out.empty() || !bulk_out(s, urb, out_data, answers))
            s.waiting_out.emplace_back(urb, std::string(out_data));
    } else if (bulk && urb.epadr == STORAGE_BULK_IN) {
        if (!s.waiting_in.empty() || !bulk_in(s, urb, answers))
            s.waiting_in.push_back(urb);
    } else {
        return stall(answers, urb);
    }
    serve_waiting(s, answers); // a request on endpoint 0 (a reset, a halt) may let them through too
}

// True means the URB was still waiting and will now get no answer from the device. False means it
// was not queued, for instance because its answer had already been given. The transport's phase
// does not change.
bool storage_cancel(Storage& s, uint64_t handle)
{
    auto in = std::find_if(s.waiting_in.begin(), s.waiting_in.end(), [&](const COMMON_URB& u) { return u.handle == handle; });
    if (in != s.waiting_in.end()) {
        s.waiting_in.erase(in);
        return true;
    }
    auto out = std::find_if(s.waiting_out.begin(), s.waiting_out.end(),
                            [&](const auto& w) { return w.first.handle == handle; });
    if (out != s.waiting_out.end()) {
        s.waiting_out.erase(out);
        return true;
    }
    return false;
}

// Puts the device back to address 0 and unconfigured, so the host has to enumerate it again before
// bulk URBs are served. transport_reset also drops a command in progress and the need for a
// bulk-only reset.
void storage_bus_reset(Storage& s)
{
    s.address = 0;
    s.configuration = 0;
    s.in_halted = s.out_halted = false;
    transport_reset(s);
}

} // namespace tovsim
