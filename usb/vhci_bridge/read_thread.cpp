// The read thread: carries the client's packets to the driver - port commands
// to the port calls, completed and cancelled URBs to the give-back.
#include "vhci_bridge.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Both kinds of returned URB end here. The record is released whether or not the driver accepts
// it, so callers must not use urb afterwards.
void give_back(VHCI_SERVICE_DATA* service, usb_vhci_urb* urb)
{
    if (usb_vhci_giveback(service->hub_fd, urb) < 0)
        printf("usb_vhci_giveback error[%d]\n", errno);
    // Must follow the give-back: for a failed IN URB this also frees the zeroed buffer handed to
    // the driver.
    release_extracted_urb(urb);
}

void handle_common_urb(VHCI_SERVICE_DATA* service, uint8_t* packet, int32_t length)
{
    // The pointer skips the 5-byte head but length still counts it, because the reader compares
    // with whole-packet sizes: a COMMON_URB without descriptors or data needs 52, not 47.
    usb_vhci_urb* urb = extract_common_urb(packet + PACKET_HEADER_SIZE, length);
    if (!urb) {
        printf("extract common urb error\n");
        return;
    }
    print_vhci_urb(urb, false);
    give_back(service, urb);
}

void handle_cancel_urb(VHCI_SERVICE_DATA* service, uint8_t* packet, int32_t length)
{
    usb_vhci_urb* urb = extract_cancel_urb(packet + PACKET_HEADER_SIZE, length);
    if (!urb) {
        printf("extract cancel urb error\n");
        return;
    }
    // Printed here because print_vhci_urb would report the record's type 255 as unknown.
    printf("[RECV]handle[0x%lx] cancel URB, status [%d]\n", static_cast<unsigned long>(urb->handle), urb->status);
    give_back(service, urb);
}

void handle_port_control(VHCI_SERVICE_DATA* service, const uint8_t* packet, int32_t length)
{
    // Only a minimum: bytes past the eighth are ignored.
    if (length < PORT_CONTROL_PACKET_SIZE) {
        printf("short port control packet len=[%d]\n", length);
        return;
    }
    PORT_CONTROL_REQ request;
    memcpy(&request, packet + PACKET_HEADER_SIZE, sizeof(request));
    vhci_port_control(service->hub_fd, request.control_type, request.port, request.value);
    // Cleared after the call, which needs the descriptor, and whatever the close returned.
    if (request.control_type == HUB_CLOSE)
        service->hub_fd = -1;
}

void handle_packet(VHCI_SERVICE_DATA* service, uint8_t* packet)
{
    int32_t length;
    // The receiver refuses length words of 4 or less, so the type byte at offset 4 exists. A
    // packet of 5 has no payload, and each handler rejects it by its length.
    memcpy(&length, packet, sizeof(length));
    switch (packet[offsetof(VHCI_PACKET, packet.type)]) {
    case VHCI_PACKET_COMMON_URB:
        handle_common_urb(service, packet, length);
        break;
    case VHCI_PACKET_CANCEL_URB:
        handle_cancel_urb(service, packet, length);
        break;
    case VHCI_PACKET_PORT_CONTROL:
        handle_port_control(service, packet, length);
        break;
    // The connection goes on: the whole packet has been consumed, so the next one starts at its
    // own length word.
    default:
        // Spelt as it has always been printed; log readers match the line as it is.
        printf("unknow packet type\n");
        break;
    }
}

} // namespace

void* client_read_thread(void* argument)
{
    auto* service = static_cast<VHCI_SERVICE_DATA*>(argument);
    // State is looked at only between packets; close_new_client shuts the socket down to wake a
    // receive that is waiting.
    while (service->state == SERVICE_RUNNING) {
        uint8_t* packet = recv_data(service);
        if (!packet) {
            service->state = SERVICE_STOPPING;
            break;
        }
        // The record may point into the packet: the packet goes last.
        handle_packet(service, packet);
        free(packet);
    }
    printf("client read thread exit\n");
    return nullptr;
}

// Results are printed, not returned. HUB_OPEN has no case here and is reported as unknown; value
// matters only to connect, overcurrent and reset done.
void vhci_port_control(int fd, uint8_t control_type, uint8_t port, uint8_t value)
{
    switch (control_type) {
    case HUB_CLOSE:
        printf("[HUB_CLOSE], ret = %d\n", usb_vhci_close(fd));
        break;
    case PORT_CONNECT:
        printf("[PORT_CONNECT][%hhu], ret = %d\n", port, usb_vhci_port_connect(fd, port, value));
        break;
    case PORT_DISCONNECT:
        printf("[PORT_DISCONNECT][%hhu], ret = %d\n", port, usb_vhci_port_disconnect(fd, port));
        break;
    case PORT_DISABLE:
        printf("[PORT_DISABLE][%hhu], ret = %d\n", port, usb_vhci_port_disable(fd, port));
        break;
    case PORT_RESUMED:
        printf("[PORT_RESUMED][%hhu], ret = %d\n", port, usb_vhci_port_resumed(fd, port));
        break;
    case PORT_OVERCURRENT:
        printf("[PORT_OVERCURRENT][%hhu], ret = %d\n", port, usb_vhci_port_overcurrent(fd, port, value));
        break;
    case PORT_RESETDONE:
        printf("[PORT_RESETDONE][%hhu], ret = %d\n", port, usb_vhci_port_reset_done(fd, port, value));
        break;
    default:
        printf("unknown port control type[%hhu]\n", control_type);
        break;
    }
}
