// The write step: one piece of the hub's work, fetched from the driver and
// sent to the client as a packet.
#include "vhci_bridge.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr useconds_t NO_WORK_PAUSE_US = 10000;

enum WRITE_RESULT : int {
    WRITE_NO_WORK = 0,
    WRITE_PORT_STAT_FAILED = -1, // also a failed send
    WRITE_URB_PACKET_FAILED = -2,
    WRITE_FETCH_DATA_FAILED = -3,
    WRITE_CANCEL_PACKET_FAILED = -4,
    WRITE_INVALID_WORK = -5,
};

// The packet of a URB to carry out, with its OUT data and descriptors
// written into it by the library; result: the packet or a negative result.
uint8_t* urb_packet(VHCI_SERVICE_DATA* service, usb_vhci_urb* urb, bool fetch_data, int* result)
{
    usb_vhci_iso_packet* iso_place = nullptr;
    uint8_t* data_place = nullptr;
    uint8_t* packet = make_common_urb_packet(urb, &iso_place, &data_place);
    if (!packet) {
        *result = WRITE_URB_PACKET_FAILED;
        return nullptr;
    }
    urb->buffer = data_place;
    urb->iso_packets = iso_place;
    print_vhci_urb(urb, true);
    if (fetch_data && usb_vhci_fetch_data(service->hub_fd, urb) < 0) {
        int error = errno;
        free(packet);
        printf("usb_vhci_fetch_data errno %d\n", error);
        *result = WRITE_FETCH_DATA_FAILED;
        return nullptr;
    }
    return packet;
}

uint8_t* work_packet(VHCI_SERVICE_DATA* service, usb_vhci_work* work, int fetched, int* result)
{
    uint8_t* packet = nullptr;
    switch (work->type) {
    case USB_VHCI_WORK_TYPE_PROCESS_URB:
        return urb_packet(service, &work->work.urb, fetched == 1, result);
    case USB_VHCI_WORK_TYPE_CANCEL_URB:
        packet = make_cancel_urb_packet(work->work.handle);
        printf("[SEND]handle[0x%lx] cancel URB\n", static_cast<unsigned long>(work->work.handle));
        if (!packet)
            *result = WRITE_CANCEL_PACKET_FAILED;
        return packet;
    case USB_VHCI_WORK_TYPE_PORT_STAT:
        packet = make_port_stat_packet(&work->work.port_stat);
        if (!packet)
            *result = WRITE_PORT_STAT_FAILED;
        return packet;
    default:
        printf("got invalid work\n");
        *result = WRITE_INVALID_WORK;
        return nullptr;
    }
}

} // namespace

int client_write(VHCI_SERVICE_DATA* service)
{
    usb_vhci_work work {};
    int fetched = usb_vhci_fetch_work(service->hub_fd, &work);
    if (fetched == -1) {
        int error = errno;
        if (error != ETIMEDOUT && error != EINTR && error != ENODATA)
            printf("usb_vhci_fetch_work failed with errno %d\n", error);
        usleep(NO_WORK_PAUSE_US);
        return WRITE_NO_WORK;
    }
    int result = 0;
    uint8_t* packet = work_packet(service, &work, fetched, &result);
    if (!packet)
        return result;
    int sent = send_data(service, packet);
    if (sent < 0)
        printf("client_write send data error\n");
    free(packet);
    return sent;
}
