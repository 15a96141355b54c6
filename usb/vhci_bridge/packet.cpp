// The packets spoken with the client: four builders, two readers and the URB
// trace. Packets are built in one allocation and filled in place; readers
// check the length they were given before they touch a field.
#include "vhci_packet.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t ISO_SIZE = sizeof(ISO_PACKET);

// A new zeroed packet of length bytes with its head and fixed payload written.
template <typename Payload> uint8_t* new_packet(int32_t length, uint8_t type, const Payload& payload)
{
    auto* packet = static_cast<uint8_t*>(calloc(1, static_cast<size_t>(length)));
    if (packet)
        put_packet_head(packet, length, type, payload);
    return packet;
}

bool is_in(uint8_t epadr) { return (epadr & ENDPOINT_IN) != 0; }

bool has_iso_packets(uint8_t urb_type, int32_t packet_count)
{
    return urb_type == URB_TYPE_ISO && packet_count > 0;
}

COMMON_URB common_urb_of(const usb_vhci_urb* urb)
{
    COMMON_URB fixed {};
    fixed.urb_type = urb->type;
    fixed.no_buffer = is_in(urb->epadr) || urb->buffer_length <= 0;
    fixed.no_iso_packets = !has_iso_packets(urb->type, urb->packet_count);
    fixed.handle = urb->handle;
    fixed.buffer_length = urb->buffer_length;
    fixed.buffer_actual = urb->buffer_actual;
    fixed.packet_count = urb->packet_count;
    fixed.error_count = urb->error_count;
    fixed.status = urb->status;
    fixed.interval = urb->interval;
    fixed.flags = urb->flags;
    fixed.wValue = urb->wValue;
    fixed.wIndex = urb->wIndex;
    fixed.wLength = urb->wLength;
    fixed.devadr = urb->devadr;
    fixed.epadr = urb->epadr;
    fixed.bmRequestType = urb->bmRequestType;
    fixed.bRequest = urb->bRequest;
    return fixed;
}

void copy_fixed_fields(usb_vhci_urb* urb, const COMMON_URB& fixed)
{
    urb->type = fixed.urb_type;
    urb->handle = fixed.handle;
    urb->buffer_length = fixed.buffer_length;
    urb->buffer_actual = fixed.buffer_actual;
    urb->packet_count = fixed.packet_count;
    urb->error_count = fixed.error_count;
    urb->status = fixed.status;
    urb->interval = fixed.interval;
    urb->flags = fixed.flags;
    urb->wValue = fixed.wValue;
    urb->wIndex = fixed.wIndex;
    urb->wLength = fixed.wLength;
    urb->devadr = fixed.devadr;
    urb->epadr = fixed.epadr;
    urb->bmRequestType = fixed.bmRequestType;
    urb->bRequest = fixed.bRequest;
}

// Bytes a completed URB packet must hold for what the reader takes from it,
// in a width that cannot overflow.
int64_t needed_length(const COMMON_URB& fixed)
{
    int64_t needed = COMMON_URB_PACKET_SIZE;
    if (has_iso_packets(fixed.urb_type, fixed.packet_count))
        needed += int64_t{ISO_SIZE} * fixed.packet_count;
    if (is_in(fixed.epadr) && fixed.status == 0 && fixed.buffer_actual > 0)
        needed += fixed.buffer_actual;
    return needed;
}

} // namespace

// The reply's fields are one byte each: ids and bus numbers above 255 go out as their low byte.
uint8_t* make_control_rsp_packet(uint8_t control_type, int32_t b1, int32_t b2)
{
    return new_packet(PORT_CONTROL_PACKET_SIZE, VHCI_PACKET_PORT_CONTROL,
                      PORT_CONTROL_RSP {control_type, static_cast<uint8_t>(b1), static_cast<uint8_t>(b2)});
}

uint8_t* make_port_stat_packet(const usb_vhci_port_stat* port_stat)
{
    if (!port_stat)
        return nullptr;
    return new_packet(PORT_STAT_PACKET_SIZE, VHCI_PACKET_PORT_STAT,
                      PORT_STAT {port_stat->index, port_stat->flags, port_stat->status, port_stat->change});
}

uint8_t* make_cancel_urb_packet(uint64_t handle)
{
    return new_packet(CANCEL_URB_PACKET_SIZE, VHCI_PACKET_CANCEL_URB, CANCEL_URB {handle, 0});
}

uint8_t* make_common_urb_packet(const usb_vhci_urb* urb, usb_vhci_iso_packet** iso_place, uint8_t** data_place)
{
    *iso_place = nullptr;
    *data_place = nullptr;
    if (!urb)
        return nullptr;
    // Descriptors and OUT data follow the fixed part; counts and lengths of
    // zero or less add nothing, so the library never writes past the packet.
    int64_t extra = 0;
    if (has_iso_packets(urb->type, urb->packet_count))
        extra += int64_t{ISO_SIZE} * urb->packet_count;
    if (!is_in(urb->epadr) && urb->buffer_length > 0)
        extra += urb->buffer_length;
    int64_t length = COMMON_URB_PACKET_SIZE + extra;
    if (length > INT32_MAX)
        return nullptr; // no packet can carry this URB
    COMMON_URB fixed = common_urb_of(urb);
    uint8_t* packet = new_packet(static_cast<int32_t>(length), VHCI_PACKET_COMMON_URB, fixed);
    if (!packet)
        return nullptr;
    size_t data_offset = COMMON_URB_PACKET_SIZE;
    if (!fixed.no_iso_packets) {
        *iso_place = reinterpret_cast<usb_vhci_iso_packet*>(packet + COMMON_URB_PACKET_SIZE);
        data_offset += ISO_SIZE * static_cast<size_t>(urb->packet_count);
    }
    if (!fixed.no_buffer)
        *data_place = packet + data_offset;
    return packet;
}

usb_vhci_urb* extract_common_urb(uint8_t* payload, int32_t packet_length)
{
    if (!payload || packet_length < COMMON_URB_PACKET_SIZE)
        return nullptr;
    COMMON_URB fixed;
    memcpy(&fixed, payload, sizeof(fixed));
    if (packet_length < needed_length(fixed))
        return nullptr;
    auto* urb = static_cast<usb_vhci_urb*>(calloc(1, sizeof(usb_vhci_urb)));
    if (!urb)
        return nullptr;
    copy_fixed_fields(urb, fixed);
    uint8_t* after_fixed = payload + sizeof(COMMON_URB);
    uint8_t* data = after_fixed;
    if (has_iso_packets(fixed.urb_type, fixed.packet_count)) {
        urb->iso_packets = reinterpret_cast<usb_vhci_iso_packet*>(after_fixed);
        data += ISO_SIZE * static_cast<size_t>(fixed.packet_count);
    }
    if (!is_in(fixed.epadr))
        return urb;
    if (fixed.status == 0) {
        urb->buffer = data;
        return urb;
    }
    // A failed IN URB carries no data: the driver gets a zeroed buffer, and
    // buffer_actual is its whole length rather than 0, as the host has always seen it.
    urb->buffer = fixed.buffer_length >= 0 ? static_cast<uint8_t*>(calloc(1, static_cast<size_t>(fixed.buffer_length) + 1))
                                           : nullptr;
    urb->buffer_actual = urb->buffer ? fixed.buffer_length : 0;
    return urb;
}

usb_vhci_urb* extract_cancel_urb(uint8_t* payload, int32_t packet_length)
{
    if (!payload || packet_length < CANCEL_URB_PACKET_SIZE)
        return nullptr;
    CANCEL_URB cancel;
    memcpy(&cancel, payload, sizeof(cancel));
    auto* urb = static_cast<usb_vhci_urb*>(calloc(1, sizeof(usb_vhci_urb)));
    if (!urb)
        return nullptr;
    urb->handle = cancel.handle;
    urb->status = cancel.status;
    urb->type = 255; // never taken for an isochronous URB; epadr 0: OUT, no data
    return urb;
}

void release_extracted_urb(usb_vhci_urb* urb)
{
    if (!urb)
        return;
    if (is_in(urb->epadr) && urb->status != 0 && urb->buffer)
        free(urb->buffer);
    free(urb);
}

void print_vhci_urb(const usb_vhci_urb* urb, bool sending)
{
    if (!urb)
        return;
    if (urb->type == URB_TYPE_CONTROL) {
        // One line from two prints: another thread's line must not land between them.
        flockfile(stdout);
        printf("[%s]handle[0x%lx][%s]devadr[0x%hhx]epadr[0x%hhx][%s]buffer[%s]iso_packets:[%s]", sending ? "SEND" : "RECV",
               static_cast<unsigned long>(urb->handle), "CONTROL", urb->devadr, urb->epadr,
               is_in(urb->epadr) ? "IN" : "OUT", urb->buffer ? "NoNULL" : "NULL", urb->iso_packets ? "NoNULL" : "NULL");
        printf("buffer_length[%d]buffer_actual[%d]flags[0x%04hx]status[0x%x]interval[%d]\n", urb->buffer_length,
               urb->buffer_actual, urb->flags, static_cast<unsigned>(urb->status), urb->interval);
        funlockfile(stdout);
        return;
    }
    // Spelt as ever and without a line end: the give-back's own message completes the line.
    if (urb->type > 3)
        printf("unkown vhci urb type[%hhu]", urb->type);
}
