// Enumeration mode of the emulated controller's hubs: what the kernel's hub driver
// and USB core do with a device that appears on a port of a virtual hub.
#include "vhci_hub.h"

#include <cerrno>

namespace tovsim {

namespace {

constexpr uint8_t REQUEST_GET_DESCRIPTOR = 6;
constexpr uint8_t REQUEST_SET_ADDRESS = 5;
constexpr uint8_t REQUEST_SET_CONFIGURATION = 9;
constexpr uint8_t DESCRIPTOR_DEVICE = 1;
constexpr uint8_t DESCRIPTOR_CONFIGURATION = 2;
constexpr uint8_t DESCRIPTOR_STRING = 3;
constexpr uint8_t DESCRIPTOR_INTERFACE = 4;
constexpr uint8_t DESCRIPTOR_ENDPOINT = 5;
constexpr uint8_t ENDPOINT_TYPE_INTERRUPT = 3;
constexpr uint16_t STRING_LENGTH = 255;

// A control URB of the default endpoint; IN when bmRequestType says so.
VhciUrb control(uint8_t address, uint8_t bmRequestType, uint8_t request, uint16_t wValue, uint16_t wIndex,
                uint16_t wLength)
{
    VhciUrb urb;
    urb.type = USB_VHCI_URB_TYPE_CONTROL;
    urb.devadr = address;
    urb.epadr = bmRequestType & 0x80;
    urb.buffer_length = wLength;
    urb.bmRequestType = bmRequestType;
    urb.bRequest = request;
    urb.wValue = wValue;
    urb.wIndex = wIndex;
    urb.wLength = wLength;
    return urb;
}

uint16_t u16(const std::string& d, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(d[at]) | static_cast<uint8_t>(d[at + 1]) << 8);
}

uint8_t u8(const std::string& d, size_t at) { return static_cast<uint8_t>(d[at]); }

bool is_descriptor(const std::string& d, uint8_t type, size_t least)
{
    return d.size() >= least && d.size() >= 2 && u8(d, 1) == type;
}

// Interface class and the first interrupt IN endpoint of a whole configuration.
void read_configuration(const std::string& d, VhciDevice& device, uint8_t& interval)
{
    bool first_interface = true;
    for (size_t at = 0; at + 2 <= d.size();) {
        size_t length = u8(d, at);
        if (length < 2 || at + length > d.size())
            break;
        uint8_t type = u8(d, at + 1);
        if (type == DESCRIPTOR_INTERFACE && length >= 9 && first_interface) {
            device.interface_class = u8(d, at + 5);
            first_interface = false;
        }
        if (type == DESCRIPTOR_ENDPOINT && length >= 7 && !device.interrupt_in && (u8(d, at + 2) & 0x80) &&
            (u8(d, at + 3) & 3) == ENDPOINT_TYPE_INTERRUPT) {
            device.interrupt_in = u8(d, at + 2);
            device.interrupt_size = u16(d, at + 4) & 0x7ff;
            interval = u8(d, at + 6);
        }
        at += length;
    }
}

// ASCII of a string descriptor's UTF-16LE text ('?' for the rest).
std::string string_text(const std::string& d)
{
    std::string text;
    size_t end = std::min<size_t>(u8(d, 0), d.size());
    for (size_t at = 2; at + 1 < end; at += 2) {
        uint16_t c = u16(d, at);
        text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return text;
}

// The requests of an enumeration, indexed by EnumerationStep up to
// set_configuration. A GET_DESCRIPTOR request names the descriptor type it
// asks for and the shortest answer it can read.
struct Request {
    const char* name;
    uint8_t bRequest;
    uint8_t descriptor; // 0: a request without data
    uint16_t least;
    uint16_t wLength; // configuration (all): the total length learnt before
};

constexpr Request requests[] = {
    {"port reset", 0, 0, 0, 0},
    {"GET_DESCRIPTOR device (64)", REQUEST_GET_DESCRIPTOR, DESCRIPTOR_DEVICE, 8, 64},
    {"SET_ADDRESS", REQUEST_SET_ADDRESS, 0, 0, 0},
    {"GET_DESCRIPTOR device (18)", REQUEST_GET_DESCRIPTOR, DESCRIPTOR_DEVICE, 18, 18},
    {"GET_DESCRIPTOR configuration (9)", REQUEST_GET_DESCRIPTOR, DESCRIPTOR_CONFIGURATION, 9, 9},
    {"GET_DESCRIPTOR configuration (all)", REQUEST_GET_DESCRIPTOR, DESCRIPTOR_CONFIGURATION, 9, 0},
    {"GET_DESCRIPTOR string 0", REQUEST_GET_DESCRIPTOR, DESCRIPTOR_STRING, 4, STRING_LENGTH},
    {"GET_DESCRIPTOR product string", REQUEST_GET_DESCRIPTOR, DESCRIPTOR_STRING, 2, STRING_LENGTH},
    {"SET_CONFIGURATION", REQUEST_SET_CONFIGURATION, 0, 0, 0},
};

const Request& request_of(EnumerationStep step) { return requests[static_cast<size_t>(step)]; }

// Queues the request of the enumeration's step, or the next poll of the
// interrupt IN endpoint.
void enumeration_request(VhciHub& hub, VhciEnumeration& e)
{
    VhciDevice& d = e.device;
    VhciUrb urb;
    if (e.step == EnumerationStep::polling) {
        urb.type = USB_VHCI_URB_TYPE_INT;
        urb.devadr = d.address;
        urb.epadr = d.interrupt_in;
        urb.buffer_length = d.interrupt_size;
        urb.interval = e.interval;
    } else if (e.step != EnumerationStep::reset && e.step != EnumerationStep::done) {
        const Request& r = request_of(e.step);
        uint16_t value = static_cast<uint16_t>(r.descriptor << 8), index = 0, length = r.wLength;
        if (e.step == EnumerationStep::set_address)
            value = hub.next_address;
        else if (e.step == EnumerationStep::set_configuration)
            value = e.config_value;
        else if (e.step == EnumerationStep::config_all)
            length = d.total_length;
        if (e.step == EnumerationStep::product) {
            value = static_cast<uint16_t>(value | e.product_index);
            index = d.language;
        }
        urb = control(d.address, r.descriptor ? 0x80 : 0, r.bRequest, value, index, length);
    } else {
        return;
    }
    if (uint64_t handle = hub_queue_urb(hub, urb))
        e.urbs.insert(handle);
}

// Whether the answer to the step's request can be read: the descriptor type
// asked for, long enough, and a configuration no shorter than its own head.
bool readable(const VhciEnumeration& e, const std::string& data)
{
    const Request& r = request_of(e.step);
    if (!r.descriptor)
        return true;
    size_t least = e.step == EnumerationStep::config_all ? e.device.total_length : r.least;
    return is_descriptor(data, r.descriptor, least) && (e.step != EnumerationStep::config_9 || u16(data, 2) >= 9);
}

// What the device's answer to the step's request tells.
void learn(VhciHub& hub, VhciEnumeration& e, const std::string& data)
{
    VhciDevice& d = e.device;
    switch (e.step) {
    case EnumerationStep::device_64:
        d.max_packet0 = u8(data, 7);
        break;
    case EnumerationStep::set_address:
        d.address = hub.next_address;
        hub.next_address = static_cast<uint8_t>(hub.next_address % 127 + 1);
        break;
    case EnumerationStep::device_18:
        d.device_class = u8(data, 4);
        d.vendor = u16(data, 8);
        d.product = u16(data, 10);
        e.product_index = u8(data, 15);
        break;
    case EnumerationStep::config_9:
        d.total_length = u16(data, 2);
        d.interfaces = u8(data, 4);
        e.config_value = u8(data, 5);
        break;
    case EnumerationStep::config_all:
        read_configuration(data, d, e.interval);
        break;
    case EnumerationStep::string_0:
        d.language = u16(data, 2);
        break;
    case EnumerationStep::product:
        d.product_name = string_text(data);
        break;
    default: // set_configuration
        d.configuration = e.config_value;
        d.enumerated = true;
        break;
    }
}

// The step after the current one: the strings only when the device names a
// product, polling only when it has an interrupt IN endpoint.
EnumerationStep next_step(const VhciEnumeration& e)
{
    if (e.step == EnumerationStep::config_all && !e.product_index)
        return EnumerationStep::set_configuration;
    if (e.step == EnumerationStep::set_configuration && !e.device.interrupt_in)
        return EnumerationStep::done;
    return static_cast<EnumerationStep>(static_cast<int>(e.step) + 1);
}

void enumeration_answer(VhciHub& hub, VhciEnumeration& e, const VhciGiveback& record)
{
    VhciDevice& d = e.device;
    if (e.step == EnumerationStep::polling) {
        if (record.status != 0) {
            e.step = EnumerationStep::done; // the endpoint is gone
            return;
        }
        d.reports.push_back(record.data);
        enumeration_request(hub, e);
        return;
    }
    if (e.step == EnumerationStep::reset || e.step == EnumerationStep::done)
        return; // no request of these steps waits for an answer
    std::string name = request_of(e.step).name;
    if (record.status != 0 || !readable(e, record.data)) {
        d.failure = name + (record.status == -EPIPE ? " stalled"
                            : record.status != 0    ? " failed with status " + std::to_string(record.status)
                                                    : " gave a bad descriptor");
        e.step = EnumerationStep::done;
        return;
    }
    learn(hub, e, record.data);
    d.steps.push_back(name);
    e.step = next_step(e);
    enumeration_request(hub, e);
}

} // namespace

void enumeration_connect(VhciHub& hub, uint8_t port)
{
    auto old = hub.enumerations.find(port);
    if (old != hub.enumerations.end()) {
        enumeration_disconnect(hub, port);
        hub.finished.push_back(old->second.device);
        hub.enumerations.erase(old);
    }
    VhciEnumeration& e = hub.enumerations[port];
    e.device.port = port;
    e.step = EnumerationStep::reset;
    // The hub driver sees the connection change, acknowledges it and resets the port.
    hub_queue_port_stat(hub, usb_vhci_port_stat {hub.status[port], hub.change[port], port, 0});
    hub.change[port] = 0;
    hub.status[port] |= USB_VHCI_PORT_STAT_RESET;
    hub_queue_port_stat(hub, usb_vhci_port_stat {hub.status[port], hub.change[port], port, 0});
}

void enumeration_reset_done(VhciHub& hub, uint8_t port, bool enabled)
{
    auto it = hub.enumerations.find(port);
    if (it == hub.enumerations.end() || it->second.step != EnumerationStep::reset || it->second.device.disconnected)
        return;
    VhciEnumeration& e = it->second;
    if (!enabled) {
        e.device.failure = "port reset: the port was not enabled";
        e.step = EnumerationStep::done;
        return;
    }
    e.device.steps.push_back(request_of(EnumerationStep::reset).name);
    e.step = EnumerationStep::device_64;
    enumeration_request(hub, e);
}

void enumeration_disconnect(VhciHub& hub, uint8_t port)
{
    auto it = hub.enumerations.find(port);
    if (it == hub.enumerations.end() || it->second.device.disconnected)
        return;
    VhciEnumeration& e = it->second;
    e.device.disconnected = true;
    // The device's URBs still pending are cancelled; the client sees those it has.
    for (uint64_t handle : e.urbs)
        if (hub_cancel_urb(hub, handle, false))
            ++e.device.cancels;
    e.urbs.clear();
    e.step = EnumerationStep::done;
}

void enumeration_giveback(VhciHub& hub, const VhciGiveback& record)
{
    for (auto& [port, e] : hub.enumerations) {
        if (e.urbs.erase(record.handle)) {
            enumeration_answer(hub, e, record);
            return;
        }
    }
}

} // namespace tovsim
