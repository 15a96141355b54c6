// libusb_vhci: user-space access to a virtual USB host controller (usb-vhci).
//
// Our stand-in speaks to the emulated controller of sim/vhci where it serves
// a Unix stream socket at the device node "/dev/usb-vhci" (test set-ups), and
// to the kernel's USB/IP controller elsewhere (below). With the emulated
// controller, what the stand-in chose:
// - One hub = two connections to "/dev/usb-vhci", one for commands and one
//   for work; each call is one request and its reply (usb_vhci_proto.h). The
//   controller judges URBs and ports, the library only its caller's arguments.
// - The descriptor returned is the command socket. usb_vhci_close makes every
//   later call on it fail with EBADF at once, ends a fetch under way, and
//   releases the sockets when no call uses them any more. The controller
//   closes a hub whose command connection goes away, as the kernel does.
// - usb_vhci_fetch_work waits at most 100 ms; no work is -1 with ETIMEDOUT.
// - Status codes reach the controller as kernel errors (usb_vhci_status_to_errno).
// - Give-backs carry at most USB_VHCI_MAX_DATA bytes of data; more is EMSGSIZE.
//
// Where "/dev/usb-vhci" is not a socket (no emulated controller: a host), the
// hub opens on the kernel's USB/IP virtual host controller instead, module
// vhci-hcd (usbip_hub.h; the man page libusb_vhci-usbip(7) says the same for
// administrators). One library picks at each usb_vhci_open, so the bridge
// links one library and needs no option. It serves root only. How it differs
// from the usb-vhci driver, every point:
// - Open: a hub of n ports is n high-speed ports of one controller
//   /sys/devices/platform/vhci_hcd.N that had n free when the hub opened; they
//   are not reserved: a port connect takes the controller's lowest free
//   high-speed port at that moment, so hub port and kernel port differ and
//   change from one connect to the next. id is N, the bus number that of the
//   controller's high-speed root hub, bus_id "vhci_hcd.N"; two hubs may share
//   a controller and so an id. Failures: ENODEV when the module is not loaded,
//   EBUSY when no controller has n free high-speed ports, EPERM for a caller
//   that is not root, EINVAL for 0 or more than 31 ports; the first two with
//   a line on standard error ("libusb_vhci: ...", naming 'modprobe vhci-hcd').
//   The descriptor is an eventfd.
// - No super speed: the data rates stop at high speed (as the driver's), so
//   the controllers' super-speed ports are never used.
// - Port life: the controller resets ports and answers SET_ADDRESS by itself,
//   so the library plays the hub driver towards the caller. PORT_CONNECT
//   attaches a socket to the kernel port at the caller's speed and reports
//   two port changes: connection (C_CONNECTION), then reset under way (RESET).
//   PORT_RESETDONE with enable reports ENABLE with C_RESET and then hands out
//   one control URB of its own: SET_ADDRESS to address 0, wValue the address
//   (1 to 127, counted per hub). Once that is given back with success the
//   kernel's URBs flow, every one with that address as devadr (even those the
//   kernel sends to address 0); URBs the kernel submitted before wait until
//   then. The kernel's own port resets and SET_ADDRESS never reach the caller.
//   A failed SET_ADDRESS, or PORT_RESETDONE without enable, detaches the
//   kernel's device and leaves the port disabled.
// - PORT_DISCONNECT detaches the kernel's device (it sees an unplug) and
//   reports C_CONNECTION. PORT_DISABLE detaches it too and reports C_ENABLE;
//   only a disconnect and a new connect bring a device back.
//   PORT_RESUMED and PORT_OVERCURRENT change only the port's bits here: the
//   kernel's controller takes neither, and reports no suspend. Port changes
//   are reported only as listed here (none at open), with flags 0.
// - The kernel ending a port (an administrator's detach, a protocol error, a
//   line on standard error says which) disables it: C_ENABLE is reported, the
//   URBs the caller holds get cancel work, and their give-backs succeed.
//   Closing the hub detaches every port; a process that dies leaves none, as
//   the kernel ends a port whose socket closes.
// - URBs: USB/IP does not carry the transfer type, so it is worked out:
//   endpoint 0 control, isochronous packets isochronous, a polling interval
//   interrupt, else bulk. Of the transfer flags only SHORT_NOT_OK and
//   ZERO_PACKET are passed. A transfer above USB_VHCI_MAX_DATA bytes, or more
//   than 1024 isochronous packets, is bad input from the kernel.
// - Give-backs: OUT buffer_actual is taken up to buffer_length. Isochronous
//   IN data comes in the URB's layout (each packet's bytes at its offset) and
//   buffer_actual must reach the end of the last packet's data; the kernel
//   gets the packets' bytes back to back and the sum of packet_actual as the
//   actual length, with the start frame it submitted. A record that does not
//   fit the URB (more data, other packets) is EINVAL and the URB stays.
// - Cancels: the kernel's CMD_UNLINK of a URB the caller has not fetched is
//   answered at once; of a fetched one it becomes cancel work. A give-back
//   with USB_VHCI_STATUS_CANCELED then answers the unlink (-ECONNRESET); any
//   other status gives the URB back with its data and the unlink is answered
//   as too late, as the kernel expects.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define USB_VHCI_DEVICE_NODE "/dev/usb-vhci"
#define USB_VHCI_FETCH_WAIT_MS 100
#define USB_VHCI_MAX_PORTS 31
#define USB_VHCI_MAX_DATA (64 * 1024 * 1024)

// URB types.
#define USB_VHCI_URB_TYPE_ISO 0
#define USB_VHCI_URB_TYPE_INT 1
#define USB_VHCI_URB_TYPE_CONTROL 2
#define USB_VHCI_URB_TYPE_BULK 3

// Transfer flags of bulk URBs.
#define USB_VHCI_URB_FLAGS_SHORT_NOT_OK 0x0001
#define USB_VHCI_URB_FLAGS_ZERO_PACKET 0x0040

// Status codes of URBs and isochronous packets.
#define USB_VHCI_STATUS_SUCCESS 0x00000000
#define USB_VHCI_STATUS_PENDING 0x10000001
#define USB_VHCI_STATUS_SHORT_PACKET 0x10000002
#define USB_VHCI_STATUS_CANCELED 0x30000001
#define USB_VHCI_STATUS_TIMEDOUT 0x30000002
#define USB_VHCI_STATUS_DEVICE_DISABLED 0x71000001
#define USB_VHCI_STATUS_DEVICE_DISCONNECTED 0x71000002
#define USB_VHCI_STATUS_BIT_STUFF 0x72000001
#define USB_VHCI_STATUS_CRC 0x72000002
#define USB_VHCI_STATUS_NO_RESPONSE 0x72000003
#define USB_VHCI_STATUS_BABBLE 0x72000004
#define USB_VHCI_STATUS_BUFFER_OVERRUN 0x72100001
#define USB_VHCI_STATUS_BUFFER_UNDERRUN 0x72100002
#define USB_VHCI_STATUS_STALL 0x74000001
#define USB_VHCI_STATUS_ISO_INVALID 0x78000001
#define USB_VHCI_STATUS_ISO_PARTIAL 0x7ff00000

// Kinds of work.
#define USB_VHCI_WORK_TYPE_PORT_STAT 0
#define USB_VHCI_WORK_TYPE_PROCESS_URB 1
#define USB_VHCI_WORK_TYPE_CANCEL_URB 2

// Port status (wPortStatus) and change (wPortChange) bits of a USB 2.0 hub port.
#define USB_VHCI_PORT_STAT_CONNECTION 0x0001
#define USB_VHCI_PORT_STAT_ENABLE 0x0002
#define USB_VHCI_PORT_STAT_SUSPEND 0x0004
#define USB_VHCI_PORT_STAT_OVERCURRENT 0x0008
#define USB_VHCI_PORT_STAT_RESET 0x0010
#define USB_VHCI_PORT_STAT_POWER 0x0100
#define USB_VHCI_PORT_STAT_LOW_SPEED 0x0200
#define USB_VHCI_PORT_STAT_HIGH_SPEED 0x0400
#define USB_VHCI_PORT_STAT_C_CONNECTION 0x0001
#define USB_VHCI_PORT_STAT_C_ENABLE 0x0002
#define USB_VHCI_PORT_STAT_C_SUSPEND 0x0004
#define USB_VHCI_PORT_STAT_C_OVERCURRENT 0x0008
#define USB_VHCI_PORT_STAT_C_RESET 0x0010

// Data rates of usb_vhci_port_connect.
#define USB_VHCI_DATA_RATE_FULL 0
#define USB_VHCI_DATA_RATE_LOW 1
#define USB_VHCI_DATA_RATE_HIGH 2

// One isochronous packet; also the 16-byte descriptor layout of the bridge's
// URB packets, so descriptors are read and written in place.
struct usb_vhci_iso_packet {
    uint32_t offset;
    int32_t packet_length;
    int32_t packet_actual;
    int32_t status;
};

struct usb_vhci_urb {
    uint64_t handle;
    uint8_t* buffer;                       // data block (OUT data, IN results), or null
    struct usb_vhci_iso_packet* iso_packets; // packet_count descriptors, or null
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
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint8_t devadr;
    uint8_t epadr;  // bit 7 set: IN
    uint8_t type;   // USB_VHCI_URB_TYPE_*
};

struct usb_vhci_port_stat {
    uint16_t status;
    uint16_t change;
    uint8_t index; // port number, from 1
    uint8_t flags;
};

struct usb_vhci_work {
    int type; // USB_VHCI_WORK_TYPE_*
    union {
        struct usb_vhci_urb urb;
        uint64_t handle;
        struct usb_vhci_port_stat port_stat;
    } work;
};

// Opens a hub with port_count ports (1 to 31). Returns its descriptor, or -1
// with errno set; on success stores the controller id, the USB bus number and,
// when bus_id is not null, a bus id text that the caller releases with free().
int usb_vhci_open(uint8_t port_count, int32_t* id, int32_t* usb_busnum, char** bus_id);
int usb_vhci_close(int fd);

// Waits at most USB_VHCI_FETCH_WAIT_MS for work. -1 with errno (ETIMEDOUT when
// there is none); else 0, or 1 when a URB to process has OUT data or
// isochronous descriptors for usb_vhci_fetch_data.
int usb_vhci_fetch_work(int fd, struct usb_vhci_work* work);
// Copies the URB's OUT data (buffer_length bytes) to urb->buffer and its
// descriptors (packet_count) to urb->iso_packets. 0, or -1 with errno.
int usb_vhci_fetch_data(int fd, const struct usb_vhci_urb* urb);
// Gives a completed or cancelled URB back: its status, buffer_actual, the
// data of an IN URB, and for isochronous URBs error_count and each packet's
// actual length and status. A URB that was already cancelled is success too.
int usb_vhci_giveback(int fd, const struct usb_vhci_urb* urb);

// Port calls: 0, or -1 with errno (EINVAL for port 0, a port above the
// hub's count, or a data rate above 2; EBADF for no open hub).
int usb_vhci_port_connect(int fd, uint8_t port, uint8_t data_rate);
int usb_vhci_port_disconnect(int fd, uint8_t port);
int usb_vhci_port_disable(int fd, uint8_t port);
int usb_vhci_port_resumed(int fd, uint8_t port);
int usb_vhci_port_overcurrent(int fd, uint8_t port, uint8_t set);
int usb_vhci_port_reset_done(int fd, uint8_t port, uint8_t enable);

// The kernel error (0 or negative) that a status code stands for; iso selects
// the meaning of the two isochronous-only codes.
int usb_vhci_status_to_errno(int32_t status, int iso);
// The status code of a kernel error (0 or negative), the inverse of the above.
int32_t usb_vhci_errno_to_status(int error);

#ifdef __cplusplus
}
#endif
