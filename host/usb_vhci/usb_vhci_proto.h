// The channel between our libusb_vhci stand-in and the emulated controller
// that serves "/dev/usb-vhci" (sim/vhci). Not part of the library's API.
//
// Every message is a Header (the whole message's length, header included,
// and the operation), then the operation's fixed part, then for some
// operations a variable tail. Each request but op_giveback_posted gets
// exactly one reply with the same operation; error is 0 or a positive errno
// value. Host byte order.
//
// A hub has two connections: the command connection, whose first message is
// op_open (then op_close, op_giveback, op_giveback_posted, op_port), and the
// work connection, whose first message is op_attach with the hub's token
// (then op_fetch_work).
// A URB's OUT data and isochronous descriptors travel behind its work reply
// (tail_packets usb_vhci_iso_packet records, then tail_data bytes), so the
// library can read them straight into the caller's record; and the library
// asks for the next work as soon as it has some, so the controller's answer
// is on its way while the caller is busy. Messages above max_message are a
// protocol error: the receiving side drops the connection.
#pragma once

#include <cstdint>
#include <cstddef>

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
    op_giveback = 6,
    op_port = 7,
    op_giveback_posted = 8, // a give-back the library judged itself: no reply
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

// Sent with the give-back ring's and the work ring's memory files
// (SCM_RIGHTS, in that order; see usb_vhci_ring.h).
struct OpenReply {
    Header header;
    int32_t error;
    int32_t id;
    int32_t busnum;
    uint64_t token;
    char bus_id[bus_id_size]; // NUL-terminated
};

constexpr uint32_t attach_work_ring = 1; // answers to fetches come through the work ring

struct AttachRequest {
    Header header;
    uint64_t token;
    uint32_t flags; // attach_work_ring or 0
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

struct FetchWorkRequest {
    Header header;
    uint32_t wait_ms;
};

struct UrbFields {
    uint64_t handle;
    int32_t buffer_length;
    int32_t packet_count;
    int32_t interval;
    uint16_t flags;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint8_t devadr;
    uint8_t epadr;
    uint8_t type;
};

struct WorkReply {
    Header header;
    int32_t error;
    int32_t kind;     // USB_VHCI_WORK_TYPE_*
    int32_t has_data; // process-URB: OUT data or descriptors follow
    int32_t tail_packets;
    int32_t tail_data;
    UrbFields urb;    // process-URB; cancel: urb.handle
    uint8_t port;     // port status change
    uint8_t port_flags;
    uint16_t port_status;
    uint16_t port_change;
};

// Results of one isochronous packet in a give-back.
struct IsoResult {
    int32_t actual;
    int32_t status; // kernel error, 0 or negative
};

// Followed by packet_count IsoResult records, then data_length bytes. Also
// the message of op_giveback_posted: a give-back of a URB the library
// fetched itself and found to fit (see usb_vhci.cpp), which the controller
// records and judges as any other, in order with the channel's other
// requests, but does not answer; the library already told its caller.
struct GivebackRequest {
    Header header;
    uint64_t handle;
    int32_t status; // kernel error, 0 or negative
    int32_t buffer_actual;
    int32_t packet_count;
    int32_t error_count;
    int32_t data_length;
};
#pragma pack(pop)

static_assert(sizeof(Header) == 8);
static_assert(sizeof(usb_vhci_iso_packet) == 16);
static_assert(sizeof(IsoResult) == 8);

} // namespace usb_vhci_proto
