// The channel between our libusb_vhci stand-in and the emulated controller
// that serves "/dev/usb-vhci" (sim/vhci). Not part of the library's API.
//
// Plain request and reply. Every message is a Header (the whole message's
// length, header included, and the operation), then the operation's fixed
// part, then for some operations a tail. Every request gets exactly one
// reply with the same operation; error is 0 or a positive errno value. Host
// byte order. A message longer than max_message, or one whose length does
// not match its operation, breaks the framing: the receiver drops the
// connection.
//
// A hub has two connections, so that a thread fetching work and a thread
// giving URBs back never wait for each other:
//   command: op_open first, then op_giveback, op_port, op_close;
//   work:    op_attach with the hub's token first, then op_fetch_work and
//            op_fetch_data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libusb_vhci.h"

namespace usb_vhci_proto {

constexpr uint32_t max_message = USB_VHCI_MAX_DATA + (1u << 20);
constexpr size_t bus_id_size = 32;
constexpr size_t max_iso_packets = 65536;

enum Op : uint32_t {
    op_open = 1,
    op_attach = 2,
    op_close = 3,
    op_fetch_work = 4,
    op_fetch_data = 5,
    op_giveback = 6,
    op_port = 7,
};

enum PortCommand : uint8_t {
    port_connect = 1,
    port_disconnect = 2,
    port_disable = 3,
    port_resumed = 4,
    port_overcurrent = 5,
    port_reset_done = 6,
};

#pragma pack(push, 1)
struct Header {
    uint32_t length;
    uint32_t op;
};

struct OpenRequest {
    Header header;
    uint32_t port_count;
};

struct OpenReply {
    Header header;
    int32_t error;
    int32_t id;
    int32_t busnum;
    uint64_t token; // names the hub in op_attach
    char bus_id[bus_id_size]; // NUL-terminated
};

struct AttachRequest {
    Header header;
    uint64_t token;
};

// The reply of op_attach, op_close, op_giveback and op_port.
struct Reply {
    Header header;
    int32_t error;
};

struct PortRequest {
    Header header;
    uint8_t command; // PortCommand
    uint8_t port;
    uint8_t value;
};

// The controller answers within wait_ms: with work, or with ETIMEDOUT.
struct FetchWorkRequest {
    Header header;
    uint32_t wait_ms;
};

// Room is what the caller's record holds; what does not fit is EINVAL.
struct FetchDataRequest {
    Header header;
    uint64_t handle;
    uint32_t packet_room;
    uint32_t data_room;
};

// Followed by packet_count usb_vhci_iso_packet records, then data_length bytes.
struct DataReply {
    Header header;
    int32_t error;
    int32_t packet_count;
    int32_t data_length;
};

// Results of one isochronous packet in a give-back.
struct IsoResult {
    int32_t actual;
    int32_t status; // kernel error, 0 or negative
};

// Followed by results IsoResult records, then data_length bytes.
struct GivebackRequest {
    Header header;
    uint64_t handle;
    int32_t status; // kernel error, 0 or negative
    int32_t buffer_actual;
    int32_t packet_count; // as the caller's record says
    int32_t error_count;
    int32_t results;      // IsoResult records that follow
    int32_t data_length;
};
#pragma pack(pop)

inline Header header_of(size_t length, Op op) { return Header {static_cast<uint32_t>(length), op}; }

// The library's own records travel as they are (same machine, same build),
// with null pointers; laid out naturally, so they are copied aligned.
struct WorkReply {
    Header header;
    int32_t error;
    int32_t kind;     // USB_VHCI_WORK_TYPE_*
    int32_t has_data; // process-URB: OUT data or descriptors wait for op_fetch_data
    int32_t reserved;
    usb_vhci_urb urb; // process-URB; cancel: urb.handle
    usb_vhci_port_stat port_stat;
};

static_assert(offsetof(WorkReply, urb) % alignof(usb_vhci_urb) == 0);
// Every reply starts with its header and its error.
static_assert(offsetof(OpenReply, error) == 8 && offsetof(WorkReply, error) == 8 && offsetof(DataReply, error) == 8);

} // namespace usb_vhci_proto
