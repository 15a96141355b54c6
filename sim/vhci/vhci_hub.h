// One virtual hub of the emulated controller, as the usb-vhci driver keeps
// it: its work queue, its URBs, what the client gave back and which port
// commands came, and the verdicts the driver gives on them. Plain records
// and functions without locks or sockets: the controller (vhci_controller.h)
// holds its lock around every call and serves them on its connections.
#pragma once

#include "libusb_vhci.h"
#include "usb_vhci_proto.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tovsim {

struct VhciIsoPacket {
    uint32_t offset = 0;
    int32_t length = 0;
};

// A URB that the controller queues for the client.
struct VhciUrb {
    uint64_t handle = 0; // 0: the controller picks one
    uint8_t type = USB_VHCI_URB_TYPE_CONTROL;
    uint8_t devadr = 0;
    uint8_t epadr = 0; // bit 7: IN
    int32_t buffer_length = 0;
    int32_t interval = 0;
    uint16_t flags = 0;
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    std::string out_data;           // OUT: the data for the device (padded to buffer_length)
    std::vector<VhciIsoPacket> iso; // isochronous packets
};

// A URB the client gave back, as the driver received it.
struct VhciGiveback {
    uint64_t handle = 0;
    int32_t status = 0; // kernel error: 0, -EPIPE, ...
    int32_t buffer_actual = 0;
    int32_t packet_count = 0;
    int32_t error_count = 0;
    std::string data; // IN data
    std::vector<usb_vhci_proto::IsoResult> iso;
    bool after_cancel = false; // the controller had completed it as cancelled already
    int error = 0;             // the verdict (giveback_verdict)
};

struct VhciPortCommand {
    uint8_t command = 0; // usb_vhci_proto::PortCommand
    uint8_t port = 0;
    uint8_t value = 0;
    int error = 0; // what the controller answered
};

// A device that the controller enumerated (or tried to) on a port, as the
// kernel's hub driver would have learnt it.
struct VhciDevice {
    uint8_t port = 0;
    uint8_t address = 0; // given with SET_ADDRESS
    uint8_t max_packet0 = 0;
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint8_t device_class = 0;
    uint8_t interface_class = 0; // of the first interface
    uint16_t total_length = 0;   // of the configuration
    uint8_t interfaces = 0;
    uint8_t configuration = 0; // the value set with SET_CONFIGURATION
    uint16_t language = 0;     // the first of string 0
    std::string product_name;
    uint8_t interrupt_in = 0; // the first interrupt IN endpoint, 0: none
    uint16_t interrupt_size = 0;
    std::vector<std::string> steps; // the requests that succeeded, in order
    bool enumerated = false;        // every step done
    std::string failure;            // the step that failed or stalled
    bool disconnected = false;
    std::vector<std::string> reports; // interrupt IN data after enumeration
    size_t cancels = 0;               // URBs cancelled at the disconnect
};

struct VhciHubInfo {
    int32_t id = 0;
    int32_t busnum = 0;
    uint8_t ports = 0;
    std::string bus_id;
    bool open = false;
};

struct VhciWork {
    int kind = 0; // USB_VHCI_WORK_TYPE_*, or a kind the library does not know
    uint64_t handle = 0;
    usb_vhci_port_stat port_stat {};
};

enum class UrbState { queued, fetched, cancelling };

struct VhciQueuedUrb {
    VhciUrb urb;
    UrbState state = UrbState::queued;
};

// What the hub driver does with a device on one port (enumeration.cpp).
enum class EnumerationStep {
    reset,
    device_64,
    set_address,
    device_18,
    config_9,
    config_all,
    string_0,
    product,
    set_configuration,
    polling,
    done,
};

struct VhciEnumeration {
    VhciDevice device;
    EnumerationStep step = EnumerationStep::reset;
    std::set<uint64_t> urbs; // pending URBs of the device
    uint8_t product_index = 0;
    uint8_t config_value = 0;
    uint8_t interval = 0;
};

struct VhciHub {
    VhciHubInfo info;
    uint64_t token = 0; // names the hub to its work connection
    std::deque<VhciWork> queue;
    std::map<uint64_t, VhciQueuedUrb> urbs; // queued or fetched, not given back
    std::set<uint64_t> cancelled;           // completed as cancelled, not yet given back
    uint64_t next_handle = 0x1000;
    // Port status and change bits by port number; index 0 unused.
    std::array<uint16_t, USB_VHCI_MAX_PORTS + 1> status {}, change {};
    std::vector<VhciGiveback> givebacks;  // when recording
    size_t giveback_count = 0;
    std::vector<VhciPortCommand> commands;
    size_t fetches = 0;  // fetch requests answered
    size_t timeouts = 0; // ... of them with "no work"
    size_t waiting = 0;  // fetch requests being waited on
    std::map<uint8_t, VhciEnumeration> enumerations; // by port
    std::vector<VhciDevice> finished;                // devices that were disconnected
    uint8_t next_address = 1;
};

// Queues work; the URB's handle, 0 when it is taken.
uint64_t hub_queue_urb(VhciHub& hub, VhciUrb urb);
void hub_queue_port_stat(VhciHub& hub, const usb_vhci_port_stat& stat);
// As VhciController::cancel_urb.
bool hub_cancel_urb(VhciHub& hub, uint64_t handle, bool at_once);
// Takes the next work as the reply to a fetch; false when none waits.
bool hub_take_work(VhciHub& hub, usb_vhci_proto::WorkReply& reply);

// The verdicts. Each returns 0 or a positive errno value.
// fetch_data: a fetched URB's descriptors and OUT data as the reply's tail;
// ENOENT for any other handle, EINVAL when they do not fit the room.
int hub_fetch_data(const VhciHub& hub, const usb_vhci_proto::FetchDataRequest& request,
                   usb_vhci_proto::DataReply& reply, std::string& tail);
// A give-back (the request's whole message); recorded when recording.
int hub_giveback(VhciHub& hub, const char* message, size_t size, bool recording);
// A port command; in enumeration mode it also drives the device's enumeration.
int hub_port_command(VhciHub& hub, const usb_vhci_proto::PortRequest& request, bool enumerating);
// Closes the hub: the queue is dropped, every later request is EBADF.
void hub_close(VhciHub& hub);

// Enumeration (enumeration.cpp), called by the verdicts above.
void enumeration_connect(VhciHub& hub, uint8_t port);
void enumeration_reset_done(VhciHub& hub, uint8_t port, bool enabled);
void enumeration_disconnect(VhciHub& hub, uint8_t port);
void enumeration_giveback(VhciHub& hub, const VhciGiveback& record);

} // namespace tovsim
