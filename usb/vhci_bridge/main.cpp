// vhci-bridge entry: the accept loop, the handshake that opens a virtual hub
// for each client, and the hub side's set-up and tear-down.
#include "vhci_bridge.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

VHCI_SERVICE_DATA service_data;

namespace {

constexpr unsigned REFUSED_CLIENT_PAUSE_SECONDS = 2;

enum EXIT_RESULT : int {
    EXIT_WRONG_PARAMETERS = -1, // exit status 255
    EXIT_LISTEN_FAILED = -2,    // 254
    EXIT_ACCEPT_FAILED = -3,    // 253
};

void print_structure_sizes()
{
    printf("PORT_CONTROL_REQ = [%lu]\n", sizeof(PORT_CONTROL_REQ));
    printf("PORT_CONTROL_RSP = [%lu]\n", sizeof(PORT_CONTROL_RSP));
    printf("PORT_STAT = [%lu]\n", sizeof(PORT_STAT));
    printf("ISO_PACKET = [%lu]\n", sizeof(ISO_PACKET));
    printf("COMMON_URB = [%lu]\n", sizeof(COMMON_URB));
    printf("CANCEL_URB = [%lu]\n", sizeof(CANCEL_URB));
    printf("VHCI_SERVICE_PACKET = [%lu]\n", sizeof(VHCI_SERVICE_PACKET));
}

// Checks the hub-open request; the number of ports asked for, or a negative
// handshake result.
int requested_ports(const uint8_t* packet)
{
    int32_t length;
    memcpy(&length, packet, sizeof(length));
    // "handleshake" is spelt as the bridge has always printed it: log readers match on it.
    printf("handleshake recv len=[%d]\n", length);
    if (packet[offsetof(VHCI_PACKET, packet.type)] != VHCI_PACKET_PORT_CONTROL)
        return HANDSHAKE_NOT_PORT_CONTROL;
    if (length < PORT_CONTROL_PACKET_SIZE)
        return HANDSHAKE_SHORT_PACKET; // never read past the end of a short request
    PORT_CONTROL_REQ request;
    memcpy(&request, packet + PACKET_HEADER_SIZE, sizeof(request));
    if (request.control_type != HUB_OPEN)
        return HANDSHAKE_NOT_HUB_OPEN;
    printf("open new hub, port_num=[%hhu]\n", request.port);
    if (request.port > MAX_HUB_PORTS) {
        printf("port number error=[%hhu]\n", request.port);
        return HANDSHAKE_TOO_MANY_PORTS;
    }
    return request.port;
}

// Answers the client with the new hub's controller id and bus number.
int send_hub_open_reply(VHCI_SERVICE_DATA* service, int fd, int32_t id, int32_t usb_busnum)
{
    uint8_t* reply = make_control_rsp_packet(HUB_OPEN, id, usb_busnum);
    if (!reply) {
        usb_vhci_close(fd);
        return HANDSHAKE_NO_MEMORY;
    }
    if (send_data(service, reply) < 0) {
        free(reply);
        usb_vhci_close(fd);
        return HANDSHAKE_SEND_FAILED;
    }
    free(reply);
    return fd;
}

void serve_connection(VHCI_SERVICE_DATA* service)
{
    while (service->state == SERVICE_RUNNING) {
        int rc = client_write(service);
        if (rc < 0) {
            service->state = SERVICE_STOPPING;
            printf("client write fail error[%d], going to stop\n", rc);
        }
    }
}

// One client from the handshake to the end of its connection.
void handle_connection(VHCI_SERVICE_DATA* service)
{
    int hub = handle_new_client(service);
    service->hub_fd = hub;
    if (hub < 0) {
        printf("client handshake error[%d]\n", hub);
        close_new_client(service);
        return;
    }
    int error = pthread_create(&service->read_thread, nullptr, client_read_thread, service);
    if (error != 0) {
        service->read_thread = 0;
        printf("create client read thread error[%d]\n", error);
        close_new_client(service);
        stop_vhci_service(service);
        return;
    }
    serve_connection(service);
    close_new_client(service);
    stop_vhci_service(service);
}

} // namespace

void init_vhci_service(VHCI_SERVICE_DATA* service)
{
    init_server(service);
    service->hub_fd = -1;
    service->read_thread = 0;
}

int handle_new_client(VHCI_SERVICE_DATA* service)
{
    uint8_t* request = recv_data(service);
    if (!request)
        return HANDSHAKE_NO_PACKET;
    int ports = requested_ports(request);
    if (ports < 0) {
        free(request);
        return ports;
    }
    service->port_num = static_cast<uint8_t>(ports);
    int32_t id = 0;
    int32_t usb_busnum = 0;
    char* bus_id = nullptr;
    int fd = usb_vhci_open(service->port_num, &id, &usb_busnum, &bus_id);
    if (fd < 0) {
        free(request);
        return HANDSHAKE_OPEN_FAILED;
    }
    if (bus_id) {
        printf("created %s (bus# %d), open ret = [%d]\n", bus_id, usb_busnum, fd);
        free(bus_id);
    }
    free(request);
    return send_hub_open_reply(service, fd, id, usb_busnum);
}

void stop_vhci_service(VHCI_SERVICE_DATA* service)
{
    // The read thread may still be giving a URB back or carrying out a port
    // command: it ends first, so no call reaches a closed or reused hub.
    if (service->read_thread != 0) {
        pthread_join(service->read_thread, nullptr);
        service->read_thread = 0;
    }
    int hub = service->hub_fd.exchange(-1);
    if (hub >= 0)
        usb_vhci_close(hub);
}

void deinit_vhci_service(VHCI_SERVICE_DATA* service)
{
    stop_server(service);
    stop_vhci_service(service);
}

int main(int argc, char** argv)
{
    start_output();
    if (argc != 2) {
        printf("wrong parameters\n");
        return EXIT_WRONG_PARAMETERS;
    }
    // A client that went away is a failed send, not the end of the bridge.
    signal(SIGPIPE, SIG_IGN);
    print_structure_sizes();
    VHCI_SERVICE_DATA* service = &service_data;
    init_vhci_service(service);
    if (listen_server(service, argv[1]) < 0) {
        deinit_vhci_service(service);
        return EXIT_LISTEN_FAILED;
    }
    for (;;) {
        int r = accept_new_client(service);
        if (r == -1) {
            printf("server accept error, exit\n");
            deinit_vhci_service(service);
            return EXIT_ACCEPT_FAILED;
        }
        if (r < 0) {
            sleep(REFUSED_CLIENT_PAUSE_SECONDS);
            continue;
        }
        handle_connection(service);
    }
}
