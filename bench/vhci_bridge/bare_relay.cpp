// vhci_bare_relay: the least a relay between libusb_vhci and a bridge client
// can do, as the benchmark's fair baseline for vhci-bridge. It serves one
// client at SOCKET: opens a hub on its hub-open request, then one thread
// fetches work and sends each URB to the client, and the main thread reads
// the completed URBs and gives them back. It builds, reads and traces URB
// packets with the bridge's own packet code, so it prints the same two lines
// per control URB the bridge prints; it has no service state, no retries, no
// port commands and no cancels. With --ports it carries port commands and
// port status as the bridge does, which a device needs to be enumerated by
// a real kernel (the VM benchmark, bench/vhci_bridge_vm).
// Usage: vhci_bare_relay [--ports] SOCKET (prints "listening" once it accepts)
#include "common/io.h"
#include "vhci_bridge.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

bool carry_ports = false;

bool send_packet(int fd, const uint8_t* packet)
{
    int32_t length;
    memcpy(&length, packet, sizeof(length));
    return tovhost::write_full(fd, packet, static_cast<size_t>(length));
}

// A completed URB given back, a port command (--ports) done; other packets are ignored.
void give_back(int hub, uint8_t* packet)
{
    int32_t length;
    memcpy(&length, packet, sizeof(length));
    uint8_t type = packet[offsetof(VHCI_PACKET, packet.type)];
    if (carry_ports && type == VHCI_PACKET_PORT_CONTROL && length >= PORT_CONTROL_PACKET_SIZE) {
        PORT_CONTROL_REQ control;
        memcpy(&control, packet + PACKET_HEADER_SIZE, sizeof(control));
        if (control.control_type != HUB_CLOSE) // the hub is closed once, at the end
            vhci_port_control(hub, control.control_type, control.port, control.value);
        return;
    }
    if (type != VHCI_PACKET_COMMON_URB)
        return;
    usb_vhci_urb* urb = extract_common_urb(packet + PACKET_HEADER_SIZE, length);
    if (!urb)
        return;
    print_vhci_urb(urb, false);
    if (usb_vhci_giveback(hub, urb) < 0)
        printf("usb_vhci_giveback error[%d]\n", errno);
    release_extracted_urb(urb);
}

void pump(int hub, int client)
{
    for (;;) {
        usb_vhci_work work {};
        int fetched = usb_vhci_fetch_work(hub, &work);
        if (fetched < 0) {
            if (errno == ETIMEDOUT)
                continue;
            return;
        }
        if (carry_ports && work.type == USB_VHCI_WORK_TYPE_PORT_STAT) {
            uint8_t* packet = make_port_stat_packet(&work.work.port_stat);
            bool sent = packet && send_packet(client, packet);
            free(packet);
            if (!sent)
                return;
            continue;
        }
        if (work.type != USB_VHCI_WORK_TYPE_PROCESS_URB)
            continue;
        usb_vhci_urb* urb = &work.work.urb;
        usb_vhci_iso_packet* iso_place = nullptr;
        uint8_t* data_place = nullptr;
        uint8_t* packet = make_common_urb_packet(urb, &iso_place, &data_place);
        if (!packet)
            return;
        urb->buffer = data_place;
        urb->iso_packets = iso_place;
        print_vhci_urb(urb, true);
        bool ok = (fetched != 1 || usb_vhci_fetch_data(hub, urb) == 0) && send_packet(client, packet);
        free(packet);
        if (!ok)
            return;
    }
}

} // namespace

int main(int argc, char** argv)
{
    start_output(); // as the bridge writes its lines
    carry_ports = argc == 3 && strcmp(argv[1], "--ports") == 0;
    if (argc != 2 && !carry_ports)
        return 2;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", argv[argc - 1]);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 1) != 0)
        return 1;
    printf("listening\n");
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Packets are read as the bridge reads them, through its receive buffer.
    PacketReceiver receiver;
    ReceiveFailure failure;
    uint8_t* request = client < 0 ? nullptr : receiver.receive(client, &failure);
    int32_t length = 0;
    if (request)
        memcpy(&length, request, sizeof(length));
    if (length < PORT_CONTROL_PACKET_SIZE)
        return 1;
    PORT_CONTROL_REQ control;
    memcpy(&control, request + PACKET_HEADER_SIZE, sizeof(control));
    free(request);
    int32_t id = 0, busnum = 0;
    int hub = usb_vhci_open(control.port, &id, &busnum, nullptr);
    uint8_t* reply = hub >= 0 ? make_control_rsp_packet(HUB_OPEN, id, busnum) : nullptr;
    if (!reply || !send_packet(client, reply))
        return 1;
    free(reply);
    std::thread writer([&] { pump(hub, client); });
    while (uint8_t* packet = receiver.receive(client, &failure)) {
        give_back(hub, packet);
        free(packet);
    }
    usb_vhci_close(hub); // ends the fetch under way
    writer.join();
    return 0;
}
