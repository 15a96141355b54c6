// The packets vhci-bridge speaks with its client: packed structs of
// fixed-width fields in host byte order, each framed by a 32-bit length word
// that counts every byte sent. Peers (the sample client, the fuzz target, the
// benchmark) include this header alone; it knows nothing of the service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libusb_vhci.h"

enum VHCI_PACKET_TYPE : uint8_t {
    VHCI_PACKET_PORT_CONTROL = 1,
    VHCI_PACKET_PORT_STAT = 2,
    VHCI_PACKET_COMMON_URB = 3,
    VHCI_PACKET_CANCEL_URB = 4,
};

enum PORT_CONTROL_TYPE : uint8_t {
    HUB_OPEN = 1,
    HUB_CLOSE = 2,
    PORT_CONNECT = 3,
    PORT_DISCONNECT = 4,
    PORT_DISABLE = 5,
    PORT_RESUMED = 6,
    PORT_OVERCURRENT = 7,
    PORT_RESETDONE = 8,
};

constexpr uint8_t MAX_HUB_PORTS = 31;
constexpr uint8_t ENDPOINT_IN = 0x80;
constexpr uint8_t URB_TYPE_ISO = 0;
constexpr uint8_t URB_TYPE_CONTROL = 2;

#pragma pack(push, 1)
struct PORT_CONTROL_REQ {
    uint8_t control_type;
    uint8_t port;
    uint8_t value;
};

struct PORT_CONTROL_RSP {
    uint8_t control_type;
    uint8_t hub_id;
    uint8_t bus_num;
};

struct PORT_STAT {
    uint8_t port;
    uint8_t flags;
    uint16_t status;
    uint16_t change;
};

struct ISO_PACKET {
    uint32_t offset;
    int32_t packet_length;
    int32_t packet_actual;
    int32_t status;
};

struct COMMON_URB {
    uint8_t urb_type;
    uint8_t no_buffer;
    uint8_t no_iso_packets;
    uint64_t handle;
    int32_t buffer_length;
    int32_t buffer_actual;
    int32_t packet_count;
    int32_t error_count;
    int32_t status;
    int32_t interval;
    uint16_t flags;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
    uint8_t devadr;
    uint8_t epadr;
    uint8_t bmRequestType;
    uint8_t bRequest;
};

struct CANCEL_URB {
    uint64_t handle;
    int32_t status;
};

// Everything after the length word, sized for the largest payload.
struct VHCI_SERVICE_PACKET {
    uint8_t type;
    union {
        PORT_CONTROL_REQ control_req;
        PORT_CONTROL_RSP control_rsp;
        PORT_STAT port_stat;
        COMMON_URB common_urb;
        CANCEL_URB cancel_urb;
    } payload;
};

// A whole packet as it travels: the length word counts every byte sent.
struct VHCI_PACKET {
    int32_t length;
    VHCI_SERVICE_PACKET packet;
};
#pragma pack(pop)

static_assert(sizeof(PORT_CONTROL_REQ) == 3);
static_assert(sizeof(PORT_CONTROL_RSP) == 3);
static_assert(sizeof(PORT_STAT) == 6);
static_assert(sizeof(ISO_PACKET) == 16);
static_assert(sizeof(COMMON_URB) == 47);
static_assert(sizeof(CANCEL_URB) == 12);
static_assert(sizeof(VHCI_SERVICE_PACKET) == 48);

constexpr size_t PACKET_HEADER_SIZE = offsetof(VHCI_PACKET, packet.payload); // length word and type
constexpr int32_t PORT_CONTROL_PACKET_SIZE = PACKET_HEADER_SIZE + sizeof(PORT_CONTROL_REQ);
constexpr int32_t PORT_STAT_PACKET_SIZE = PACKET_HEADER_SIZE + sizeof(PORT_STAT);
constexpr int32_t CANCEL_URB_PACKET_SIZE = PACKET_HEADER_SIZE + sizeof(CANCEL_URB);
constexpr int32_t COMMON_URB_PACKET_SIZE = PACKET_HEADER_SIZE + sizeof(COMMON_URB);

// Offsets from the first byte of a packet that the client depends on.
static_assert(offsetof(VHCI_PACKET, packet.type) == 4);
static_assert(PACKET_HEADER_SIZE == 5);
static_assert(PORT_CONTROL_PACKET_SIZE == 8 && PORT_STAT_PACKET_SIZE == 11);
static_assert(CANCEL_URB_PACKET_SIZE == 17 && COMMON_URB_PACKET_SIZE == 52);
static_assert(PACKET_HEADER_SIZE + offsetof(PORT_CONTROL_REQ, control_type) == 5);
static_assert(PACKET_HEADER_SIZE + offsetof(PORT_CONTROL_REQ, port) == 6);
static_assert(PACKET_HEADER_SIZE + offsetof(PORT_CONTROL_REQ, value) == 7);
static_assert(PACKET_HEADER_SIZE + offsetof(PORT_CONTROL_RSP, hub_id) == 6);
static_assert(PACKET_HEADER_SIZE + offsetof(PORT_CONTROL_RSP, bus_num) == 7);
static_assert(PACKET_HEADER_SIZE + offsetof(PORT_STAT, flags) == 6);
static_assert(PACKET_HEADER_SIZE + offsetof(PORT_STAT, status) == 7);
static_assert(PACKET_HEADER_SIZE + offsetof(PORT_STAT, change) == 9);
static_assert(PACKET_HEADER_SIZE + offsetof(CANCEL_URB, handle) == 5);
static_assert(PACKET_HEADER_SIZE + offsetof(CANCEL_URB, status) == 13);
static_assert(PACKET_HEADER_SIZE + offsetof(COMMON_URB, urb_type) == 5);
static_assert(PACKET_HEADER_SIZE + offsetof(COMMON_URB, no_buffer) == 6);
static_assert(PACKET_HEADER_SIZE + offsetof(COMMON_URB, no_iso_packets) == 7);
static_assert(PACKET_HEADER_SIZE + offsetof(COMMON_URB, handle) == 8);
static_assert(PACKET_HEADER_SIZE + offsetof(COMMON_URB, buffer_length) == 16);
static_assert(PACKET_HEADER_SIZE + offsetof(COMMON_URB, buffer_actual) == 20);
static_assert(PACKET_HEADER_SIZE + offsetof(COMMON_URB, packet_count) == 24);
static_assert(PACKET_HEADER_SIZE + offsetof(COMMON_URB, error_count) == 28);
static_assert(PACKET_HEADER_SIZE + offsetof(COMMON_URB, status) == 32);
static_assert(PACKET_HEADER_SIZE + offsetof(COMMON_URB, interval) == 36);
static_assert(PACKET_HEADER_SIZE + offsetof(COMMON_URB, flags) == 40);
static_assert(PACKET_HEADER_SIZE + offsetof(COMMON_URB, wValue) == 42);
static_assert(PACKET_HEADER_SIZE + offsetof(COMMON_URB, wIndex) == 44);
static_assert(PACKET_HEADER_SIZE + offsetof(COMMON_URB, wLength) == 46);
static_assert(PACKET_HEADER_SIZE + offsetof(COMMON_URB, devadr) == 48);
static_assert(PACKET_HEADER_SIZE + offsetof(COMMON_URB, epadr) == 49);
static_assert(PACKET_HEADER_SIZE + offsetof(COMMON_URB, bmRequestType) == 50);
static_assert(PACKET_HEADER_SIZE + offsetof(COMMON_URB, bRequest) == 51);
static_assert(offsetof(ISO_PACKET, packet_length) == 4 && offsetof(ISO_PACKET, packet_actual) == 8 &&
              offsetof(ISO_PACKET, status) == 12);
// The library reads and writes descriptors in place inside a packet.
static_assert(sizeof(ISO_PACKET) == sizeof(usb_vhci_iso_packet));
static_assert(offsetof(ISO_PACKET, packet_actual) == offsetof(usb_vhci_iso_packet, packet_actual));
static_assert(offsetof(ISO_PACKET, status) == offsetof(usb_vhci_iso_packet, status));

// Writes the length word, the type and the fixed payload at the start of out,
// which has room for PACKET_HEADER_SIZE + sizeof(payload) bytes.
template <typename Payload> void put_packet_head(void* out, int32_t length, uint8_t type, const Payload& payload)
{
    auto* bytes = static_cast<uint8_t*>(out);
    memcpy(bytes, &length, sizeof(length));
    bytes[offsetof(VHCI_PACKET, packet.type)] = type;
    memcpy(bytes + PACKET_HEADER_SIZE, &payload, sizeof(payload));
}

// ---- builders and readers (packets are released with free(), records with release_extracted_urb) ----

uint8_t* make_control_rsp_packet(uint8_t control_type, int32_t b1, int32_t b2);
uint8_t* make_port_stat_packet(const usb_vhci_port_stat* port_stat);
uint8_t* make_cancel_urb_packet(uint64_t handle);
uint8_t* make_common_urb_packet(const usb_vhci_urb* urb, usb_vhci_iso_packet** iso_place, uint8_t** data_place);
// payload: the bytes from offset 5 of a received packet; packet_length: its length word.
usb_vhci_urb* extract_cancel_urb(uint8_t* payload, int32_t packet_length);
usb_vhci_urb* extract_common_urb(uint8_t* payload, int32_t packet_length);
void print_vhci_urb(const usb_vhci_urb* urb, bool sending);

// Releases a record made by extract_common_urb or extract_cancel_urb (after
// its give-back): a failed IN URB owns the zeroed buffer its reader made;
// every other buffer lies inside the packet, which the caller releases after.
void release_extracted_urb(usb_vhci_urb* urb);
