// The hub model of the emulated controller and the driver's verdicts.
#include "vhci_hub.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tovsim {

using namespace usb_vhci_proto;

namespace {

bool is_in(const VhciUrb& urb) { return (urb.epadr & 0x80) != 0; }

// What the client fetches of a URB: the descriptors of an isochronous one,
// the data of an OUT one.
size_t packets_of(const VhciUrb& urb) { return urb.type == USB_VHCI_URB_TYPE_ISO ? urb.iso.size() : 0; }
// An IN URB counts as 0 even if out_data was filled in, so such bytes are never sent to the
// client.
size_t out_bytes(const VhciUrb& urb) { return is_in(urb) ? 0 : urb.out_data.size(); }

// What a port command does to the port's status and change bits.
void apply_port_command(const PortRequest& request, uint16_t& status, uint16_t& change)
{
    switch (request.command) {
    case port_connect:
        // Assigned, not or-ed: a new connection drops the enable, suspend, reset and overcurrent
        // bits the port had. The change bits below only accumulate.
        status = USB_VHCI_PORT_STAT_POWER | USB_VHCI_PORT_STAT_CONNECTION |
                 (request.value == USB_VHCI_DATA_RATE_LOW    ? USB_VHCI_PORT_STAT_LOW_SPEED
                  : request.value == USB_VHCI_DATA_RATE_HIGH ? USB_VHCI_PORT_STAT_HIGH_SPEED
                                                             : 0);
        change |= USB_VHCI_PORT_STAT_C_CONNECTION;
        break;
    case port_disconnect:
        status &= USB_VHCI_PORT_STAT_POWER | USB_VHCI_PORT_STAT_OVERCURRENT; // all the port keeps
        change |= USB_VHCI_PORT_STAT_C_CONNECTION;
        break;
    case port_disable:
        status &= static_cast<uint16_t>(~USB_VHCI_PORT_STAT_ENABLE);
        change |= USB_VHCI_PORT_STAT_C_ENABLE;
        break;
    case port_resumed:
        status &= static_cast<uint16_t>(~USB_VHCI_PORT_STAT_SUSPEND);
        change |= USB_VHCI_PORT_STAT_C_SUSPEND;
        break;
    case port_overcurrent:
        // Any nonzero value sets the condition and 0 clears it; either way the change bit is set.
        status = request.value ? (status | USB_VHCI_PORT_STAT_OVERCURRENT)
                               : (status & static_cast<uint16_t>(~USB_VHCI_PORT_STAT_OVERCURRENT));
        change |= USB_VHCI_PORT_STAT_C_OVERCURRENT;
        break;
    case port_reset_done:
        status &= static_cast<uint16_t>(~USB_VHCI_PORT_STAT_RESET);
        // A reset reported with value 0 ends the reset without setting the enable bit.
        if (request.value)
            status |= USB_VHCI_PORT_STAT_ENABLE;
        change |= USB_VHCI_PORT_STAT_C_RESET;
        break;
    }
}

// A give-back as the driver received it; false when its lengths disagree
// with the message's.
bool parse_giveback(const char* message, size_t size, VhciGiveback& record)
{
    GivebackRequest request {};
    if (size < sizeof(request))
        return false;
    memcpy(&request, message, sizeof(request));
    // The signs are checked before the casts, since a negative count would become a huge size_t.
    // The size must then match exactly: 2 results and 10 data bytes need the request, two
    // IsoResult and 10 bytes, and one byte more or less is refused.
    if (request.results < 0 || request.data_length < 0 ||
        size != sizeof(request) + sizeof(IsoResult) * static_cast<size_t>(request.results) +
                    static_cast<size_t>(request.data_length))
        return false;
    record.handle = request.handle;
    record.status = request.status;
    record.buffer_actual = request.buffer_actual;
    record.packet_count = request.packet_count;
    record.error_count = request.error_count;
    record.iso.resize(static_cast<size_t>(request.results));
    const char* tail = message + sizeof(request);
    if (!record.iso.empty())
        memcpy(record.iso.data(), tail, record.iso.size() * sizeof(IsoResult));
    // The data follows the last result, so its start depends on the result count; with no results
    // it begins right after the request.
    record.data.assign(tail + record.iso.size() * sizeof(IsoResult), static_cast<size_t>(request.data_length));
    return true;
}

// The driver's verdict on a give-back, every case in one place:
//   the hub is closed                                       EBADF
//   the message's lengths disagree                          EINVAL
//   a fetched URB (or one being cancelled):
//     data up to buffer_length and, when isochronous,
//     one result per descriptor                             0, the URB is done
//     more data, or other descriptors                       EINVAL, the URB stays
//   a URB completed as cancelled, its first give-back       0, after_cancel
//   an unknown handle, a URB not fetched yet, a second one  ENOENT
int giveback_verdict(VhciHub& hub, VhciGiveback& record, bool parsed)
{
    if (!hub.info.open)
        return EBADF;
    if (!parsed)
        return EINVAL;
    auto it = hub.urbs.find(record.handle);
    // A URB still queued is passed over here: the client has not been told of it, so its handle
    // ends in ENOENT unless the cancelled set holds it.
    if (it != hub.urbs.end() && it->second.state != UrbState::queued) {
        const VhciUrb& urb = it->second.urb;
        // A negative buffer_length is treated as 0 so that the cast cannot wrap. With a
        // buffer_length of 64, 64 bytes fit and 65 give EINVAL, and the URB stays so that a
        // correct give-back can still follow.
        bool fits = record.data.size() <= static_cast<size_t>(std::max(urb.buffer_length, 0)) &&
                    (urb.type != USB_VHCI_URB_TYPE_ISO || record.iso.size() == urb.iso.size());
        if (!fits)
            return EINVAL;
        hub.urbs.erase(it);
        return 0;
    }
    // erase returns 1 the first time and 0 after that, which is what turns a second give-back of
    // the same handle into ENOENT.
    if (hub.cancelled.erase(record.handle)) {
        record.after_cancel = true;
        return 0;
    }
    return ENOENT;
}

// The driver's verdict on a port command.
int port_verdict(const VhciHub& hub, const PortRequest& request)
{
    if (!hub.info.open)
        return EBADF;
    // hub_port_command uses the port as an index into status and change only after this check has
    // passed. The value is limited for a connect alone, where it is the data rate; elsewhere it is
    // read as zero or nonzero.
    if (request.port < 1 || request.port > hub.info.ports || request.command < port_connect ||
        request.command > port_reset_done || (request.command == port_connect && request.value > USB_VHCI_DATA_RATE_HIGH))
        return EINVAL;
    return 0;
}

} // namespace

// Picked handles rise in steps of 0x100, so a new hub starts with 0x1100. Handles in the cancelled
// set are skipped as well, otherwise a late give-back of the old URB could be taken for the new
// one.
uint64_t hub_queue_urb(VhciHub& hub, VhciUrb urb)
{
    if (urb.handle == 0) {
        do
            urb.handle = hub.next_handle += 0x100;
        while (hub.urbs.count(urb.handle) || hub.cancelled.count(urb.handle));
    } else if (hub.urbs.count(urb.handle)) {
        // A handle chosen by the caller must not belong to a pending URB: the assignment below
        // would overwrite that URB while its work entry is still queued.
        return 0;
    }
    // Pads with zero bytes or cuts to buffer_length, so the data the client fetches always has the
    // announced size: 3 bytes with a buffer_length of 8 become 8.
    if (!is_in(urb))
        urb.out_data.resize(static_cast<size_t>(std::max(urb.buffer_length, 0)));
    // Copied first because the URB is moved into the map, and the handle is still needed as key,
    // in the work entry and as the result.
    uint64_t handle = urb.handle;
    hub.urbs[handle] = VhciQueuedUrb {std::move(urb), UrbState::queued};
    hub.queue.push_back(VhciWork {USB_VHCI_WORK_TYPE_PROCESS_URB, handle, {}});
    return handle;
}

void hub_queue_port_stat(VhciHub& hub, const usb_vhci_port_stat& stat)
{
    hub.queue.push_back(VhciWork {USB_VHCI_WORK_TYPE_PORT_STAT, 0, stat});
}

bool hub_cancel_urb(VhciHub& hub, uint64_t handle, bool at_once)
{
    auto it = hub.urbs.find(handle);
    if (it == hub.urbs.end())
        return false;
    // Moving the handle to the cancelled set lets one later give-back succeed with after_cancel
    // set, instead of failing with ENOENT.
    if (it->second.state == UrbState::queued || at_once) {
        hub.urbs.erase(it); // its queue entry is skipped when fetched
        hub.cancelled.insert(handle);
    } else {
        // The URB stays in the map, so a give-back that crosses the cancel, or one that answers
        // it, is still accepted and ends it.
        it->second.state = UrbState::cancelling;
        hub.queue.push_back(VhciWork {USB_VHCI_WORK_TYPE_CANCEL_URB, handle, {}});
    }
    return true;
}

// Takes entries in the order they were queued and drops stale ones on the way, so false means the
// queue is now empty, not just that the first entry was of no use.
bool hub_take_work(VhciHub& hub, WorkReply& reply)
{
    while (!hub.queue.empty()) {
        VhciWork work = hub.queue.front();
        hub.queue.pop_front();
        reply.kind = work.kind;
        if (work.kind == USB_VHCI_WORK_TYPE_PORT_STAT) {
            reply.port_stat = work.port_stat;
            return true;
        }
        if (work.kind != USB_VHCI_WORK_TYPE_PROCESS_URB && work.kind != USB_VHCI_WORK_TYPE_CANCEL_URB)
            return true; // the library passes kinds it does not know on as they are
        // The queue holds handles, not URBs, so each is looked up again. Cancel work is dropped
        // here too when the client gave the URB back before fetching the cancel.
        auto it = hub.urbs.find(work.handle);
        if (it == hub.urbs.end())
            continue; // completed as cancelled while it was queued
        reply.urb.handle = work.handle;
        if (work.kind == USB_VHCI_WORK_TYPE_CANCEL_URB)
            return true;
        const VhciUrb& urb = it->second.urb;
        // From here on hub_fetch_data and hub_giveback accept the handle, and a cancel has to go
        // through the client unless it is done at once.
        it->second.state = UrbState::fetched;
        reply.urb = usb_vhci_urb {.handle = urb.handle,
                                  .buffer = nullptr,
                                  .iso_packets = nullptr,
                                  .buffer_length = urb.buffer_length,
                                  .buffer_actual = 0,
                                  .packet_count = static_cast<int32_t>(urb.iso.size()),
                                  .error_count = 0,
                                  .status = USB_VHCI_STATUS_PENDING,
                                  .interval = urb.interval,
                                  .flags = urb.flags,
                                  .wValue = urb.wValue,
                                  .wIndex = urb.wIndex,
                                  .wLength = urb.wLength,
                                  .bmRequestType = urb.bmRequestType,
                                  .bRequest = urb.bRequest,
                                  .devadr = urb.devadr,
                                  .epadr = urb.epadr,
                                  .type = urb.type};
        // Tells the client whether hub_fetch_data has anything for it: an OUT URB with 8 bytes or
        // an isochronous one with descriptors does, an interrupt IN URB does not.
        reply.has_data = packets_of(urb) > 0 || out_bytes(urb) > 0;
        return true;
    }
    return false;
}

// Leaves the hub unchanged, so the same data can be fetched again until the URB is given back. A
// URB being cancelled can still be fetched.
int hub_fetch_data(const VhciHub& hub, const FetchDataRequest& request, DataReply& reply, std::string& tail)
{
    if (!hub.info.open)
        return EBADF;
    auto it = hub.urbs.find(request.handle);
    if (it == hub.urbs.end() || it->second.state == UrbState::queued)
        return ENOENT;
    const VhciUrb& urb = it->second.urb;
    // Both limits are checked before anything is written, so a refusal leaves reply and tail
    // untouched.
    if (packets_of(urb) > request.packet_room || out_bytes(urb) > request.data_room)
        return EINVAL;
    // The descriptors go ahead of the data, and the two counts in the reply let the receiver split
    // the tail. Each starts with an actual length of 0 and a pending status.
    for (size_t i = 0; i < packets_of(urb); ++i) {
        usb_vhci_iso_packet packet {urb.iso[i].offset, urb.iso[i].length, 0, USB_VHCI_STATUS_PENDING};
        tail.append(reinterpret_cast<const char*>(&packet), sizeof(packet));
    }
    tail.append(urb.out_data, 0, out_bytes(urb));
    reply.packet_count = static_cast<int32_t>(packets_of(urb));
    reply.data_length = static_cast<int32_t>(out_bytes(urb));
    return 0;
}

int hub_giveback(VhciHub& hub, const char* message, size_t size, bool recording)
{
    VhciGiveback record;
    bool parsed = parse_giveback(message, size, record);
    // The verdict also changes the hub: on success it removes the URB or its cancelled entry, so
    // it must run just once per message.
    int error = record.error = giveback_verdict(hub, record, parsed);
    if (!parsed || error == EBADF)
        return error; // nothing the driver could take: not recorded
    // Refused give-backs count as well, for example one with an unknown handle, so a test can wait
    // for the refusal.
    ++hub.giveback_count;
    // Must come before the record is moved into givebacks. Give-backs that were refused or came
    // after a cancel do not advance the enumeration.
    if (error == 0 && !record.after_cancel)
        enumeration_giveback(hub, record);
    if (recording)
        hub.givebacks.push_back(std::move(record));
    return error;
}

int hub_port_command(VhciHub& hub, const PortRequest& request, bool enumerating)
{
    VhciPortCommand record {request.command, request.port, request.value, port_verdict(hub, request)};
    // Recorded before the verdict is acted on, so refused commands show up with their error, even
    // those sent to a closed hub.
    hub.commands.push_back(record);
    if (record.error != 0)
        return record.error;
    // The port bits change first, so the enumeration functions below find the port in its new
    // state.
    apply_port_command(request, hub.status[request.port], hub.change[request.port]);
    if (enumerating && request.command == port_connect)
        enumeration_connect(hub, request.port);
    else if (enumerating && request.command == port_reset_done)
        enumeration_reset_done(hub, request.port, request.value != 0);
    else if (enumerating && request.command == port_disconnect)
        enumeration_disconnect(hub, request.port);
    return 0;
}

// URBs, give-backs and port commands are kept, so they can still be read after the close. The open
// flag is what turns later requests away.
void hub_close(VhciHub& hub)
{
    hub.info.open = false;
    hub.queue.clear();
}

} // namespace tovsim
