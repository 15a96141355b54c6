// vhci-bridge: gives one root client at a time a virtual USB host controller.
// The service record shared by the main thread and the read thread, and the
// operations of each part; the packets themselves are in vhci_packet.h.
#pragma once

#include <atomic>
#include <pthread.h>

#include "packet_receiver.h"
#include "vhci_packet.h" // the packets, the fixed-width types and libusb_vhci's records

// ---- service record --------------------------------------------------------

enum SERVICE_STATE : int32_t {
    SERVICE_INIT = 0,
    SERVICE_LISTENING = 1,
    SERVICE_RUNNING = 2,
    SERVICE_STOPPING = 3,
    SERVICE_STOPPED = 4,
};

struct VHCI_SERVICE_DATA {
    std::atomic<int32_t> state;  // written by both threads of a connection
    int listen_fd;
    std::atomic<int> client_fd;  // atomic: the read thread receives on it while the main thread ends the connection
    uint8_t port_num;            // ports asked for in the handshake
    pthread_mutex_t recv_lock;   // held for one whole packet received
    PacketReceiver receiver;     // what the client has sent and nobody received yet; under recv_lock
    pthread_mutex_t send_lock;   // held for one whole packet sent
    std::atomic<int> hub_fd;     // negative: no hub open
    pthread_t read_thread;       // 0: none
};

extern VHCI_SERVICE_DATA service_data;

// Handshake results (negative: failed).
enum HANDSHAKE_RESULT : int {
    HANDSHAKE_NO_PACKET = -1,
    HANDSHAKE_NOT_PORT_CONTROL = -2,
    HANDSHAKE_NOT_HUB_OPEN = -3,
    HANDSHAKE_OPEN_FAILED = -4,
    HANDSHAKE_NO_MEMORY = -5,
    HANDSHAKE_SEND_FAILED = -6,
    HANDSHAKE_TOO_MANY_PORTS = -7,
    HANDSHAKE_SHORT_PACKET = -8,
};

// ---- standard output --------------------------------------------------------------

// First thing in main: every line goes out as it is printed.
void start_output();

// ---- entry and hub side --------------------------------------------------------

void init_vhci_service(VHCI_SERVICE_DATA* service);
int handle_new_client(VHCI_SERVICE_DATA* service);
void stop_vhci_service(VHCI_SERVICE_DATA* service);
void deinit_vhci_service(VHCI_SERVICE_DATA* service);

// ---- socket server ---------------------------------------------------------------

void init_server(VHCI_SERVICE_DATA* service);
int listen_server(VHCI_SERVICE_DATA* service, const char* path);
int accept_new_client(VHCI_SERVICE_DATA* service);
int close_new_client(VHCI_SERVICE_DATA* service);
void stop_server(VHCI_SERVICE_DATA* service);
int send_data(VHCI_SERVICE_DATA* service, const uint8_t* packet);
uint8_t* recv_data(VHCI_SERVICE_DATA* service); // release with free()

// ---- the two directions -------------------------------------------------------------

void* client_read_thread(void* service);
void vhci_port_control(int fd, uint8_t control_type, uint8_t port, uint8_t value);
int client_write(VHCI_SERVICE_DATA* service);
