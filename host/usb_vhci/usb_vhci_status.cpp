// The kernel errors that the library's URB status codes stand for, shared
// by both controllers the library speaks to.
#include "libusb_vhci.h"

#include <cerrno>

namespace {

struct StatusEntry {
    int32_t status;
    int error;     // as the status of a non-isochronous URB or of a packet
    int iso_error; // as the status of an isochronous URB
};

constexpr StatusEntry status_table[] = {
    {USB_VHCI_STATUS_SUCCESS, 0, 0},
    {USB_VHCI_STATUS_PENDING, -EINPROGRESS, -EINPROGRESS},
    {USB_VHCI_STATUS_SHORT_PACKET, -EREMOTEIO, -EREMOTEIO},
    {USB_VHCI_STATUS_CANCELED, -ECONNRESET, -ECONNRESET},
    {USB_VHCI_STATUS_TIMEDOUT, -ETIMEDOUT, -ETIMEDOUT},
    {USB_VHCI_STATUS_DEVICE_DISABLED, -ESHUTDOWN, -ESHUTDOWN},
    {USB_VHCI_STATUS_DEVICE_DISCONNECTED, -ENODEV, -ENODEV},
    {USB_VHCI_STATUS_BIT_STUFF, -EPROTO, -EPROTO},
    {USB_VHCI_STATUS_CRC, -EILSEQ, -EILSEQ},
    {USB_VHCI_STATUS_NO_RESPONSE, -ETIME, -ETIME},
    {USB_VHCI_STATUS_BABBLE, -EOVERFLOW, -EOVERFLOW},
    {USB_VHCI_STATUS_BUFFER_OVERRUN, -ECOMM, -ECOMM},
    {USB_VHCI_STATUS_BUFFER_UNDERRUN, -ENOSR, -ENOSR},
    {USB_VHCI_STATUS_STALL, -EPIPE, -EPIPE},
    {USB_VHCI_STATUS_ISO_INVALID, -EPROTO, -EINVAL},
    {USB_VHCI_STATUS_ISO_PARTIAL, -EPROTO, -EXDEV},
};

} // namespace

extern "C" {

int usb_vhci_status_to_errno(int32_t status, int iso)
{
    for (const auto& entry : status_table)
        if (entry.status == status)
            return iso ? entry.iso_error : entry.error;
    return -EPROTO;
}

// The first entry that names the error wins: -EPROTO is a bit-stuffing error.
int32_t usb_vhci_errno_to_status(int error)
{
    for (const auto& entry : status_table)
        if (entry.error == error || entry.iso_error == error)
            return entry.status;
    return USB_VHCI_STATUS_BIT_STUFF;
}

} // extern "C"
