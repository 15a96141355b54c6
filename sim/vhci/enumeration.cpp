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

VhciUrb get_descriptor(uint8_t address, uint8_t type, uint8_t index, uint16_t wIndex, uint16_t wLength)
{
    return control(address, 0x80, REQUEST_GET_DESCRIPTOR, static_cast<uint16_t>(type << 8 | index), wIndex, wLength);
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

// The device descriptor's class, ids and product string index.
bool read_device_descriptor(const std::string& d, VhciDevice& device, uint8_t& product_index)
{
    if (!is_descriptor(d, DESCRIPTOR_DEVICE, 18))
        return false;
    device.device_class = u8(d, 4);
    device.vendor = u16(d, 8);
    device.product = u16(d, 10);
    product_index = u8(d, 15);
    return true;
}

// The configuration descriptor's own 9 bytes: total length, interfaces, value.
bool read_configuration_head(const std::string& d, VhciDevice& device, uint8_t& config_value)
{
    if (!is_descriptor(d, DESCRIPTOR_CONFIGURATION, 9) || u16(d, 2) < 9)
        return false;
    device.total_length = u16(d, 2);
    device.interfaces = u8(d, 4);
    config_value = u8(d, 5);
    return true;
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

const char* step_name(int step)
{
    static const char* const names[] = {
        "port reset",
        "GET_DESCRIPTOR device (64)",
        "SET_ADDRESS",
        "GET_DESCRIPTOR device (18)",
        "GET_DESCRIPTOR configuration (9)",
        "GET_DESCRIPTOR configuration (all)",
        "GET_DESCRIPTOR string 0",
        "GET_DESCRIPTOR product string",
        "SET_CONFIGURATION",
        "interrupt IN",
        "done",
    };
    return names[step];
}

void enumeration_request(VhciHub& hub, VhciEnumeration& e)
{
    VhciDevice& d = e.device;
    VhciUrb urb;
    switch (e.step) {
    case EnumerationStep::device_64:
        urb = get_descriptor(0, DESCRIPTOR_DEVICE, 0, 0, 64);
        break;
    case EnumerationStep::set_address:
        urb = control(0, 0, REQUEST_SET_ADDRESS, hub.next_address, 0, 0);
        break;
    case EnumerationStep::device_18:
        urb = get_descriptor(d.address, DESCRIPTOR_DEVICE, 0, 0, 18);
        break;
    case EnumerationStep::config_9:
        urb = get_descriptor(d.address, DESCRIPTOR_CONFIGURATION, 0, 0, 9);
        break;
    case EnumerationStep::config_all:
        urb = get_descriptor(d.address, DESCRIPTOR_CONFIGURATION, 0, 0, d.total_length);
        break;
    case EnumerationStep::string_0:
        urb = get_descriptor(d.address, DESCRIPTOR_STRING, 0, 0, STRING_LENGTH);
        break;
    case EnumerationStep::product:
        urb = get_descriptor(d.address, DESCRIPTOR_STRING, e.product_index, d.language, STRING_LENGTH);
        break;
    case EnumerationStep::set_configuration:
        urb = control(d.address, 0, REQUEST_SET_CONFIGURATION, e.config_value, 0, 0);
        break;
    case EnumerationStep::polling:
        urb.type = USB_VHCI_URB_TYPE_INT;
        urb.devadr = d.address;
        urb.epadr = d.interrupt_in;
        urb.buffer_length = d.interrupt_size;
        urb.interval = e.interval;
        break;
    default:
        return;
    }
    if (uint64_t handle = hub_queue_urb(hub, urb))
        e.urbs.insert(handle);
}

bool enumeration_read(VhciHub& hub, VhciEnumeration& e, const std::string& data, EnumerationStep& next)
{
    VhciDevice& d = e.device;
    bool ok = true;
    switch (e.step) {
    case EnumerationStep::device_64:
        ok = is_descriptor(data, DESCRIPTOR_DEVICE, 8);
        d.max_packet0 = ok ? u8(data, 7) : 0;
        next = EnumerationStep::set_address;
        break;
    case EnumerationStep::set_address:
        d.address = hub.next_address;
        hub.next_address = static_cast<uint8_t>(hub.next_address % 127 + 1);
        next = EnumerationStep::device_18;
        break;
    case EnumerationStep::device_18:
        ok = read_device_descriptor(data, d, e.product_index);
        next = EnumerationStep::config_9;
        break;
    case EnumerationStep::config_9:
        ok = read_configuration_head(data, d, e.config_value);
        next = EnumerationStep::config_all;
        break;
    case EnumerationStep::config_all:
        ok = is_descriptor(data, DESCRIPTOR_CONFIGURATION, d.total_length);
        if (ok)
            read_configuration(data, d, e.interval);
        next = e.product_index ? EnumerationStep::string_0 : EnumerationStep::set_configuration;
        break;
    case EnumerationStep::string_0:
        ok = is_descriptor(data, DESCRIPTOR_STRING, 4);
        d.language = ok ? u16(data, 2) : 0;
        next = EnumerationStep::product;
        break;
    case EnumerationStep::product:
        ok = is_descriptor(data, DESCRIPTOR_STRING, 2);
        if (ok)
            d.product_name = string_text(data);
        next = EnumerationStep::set_configuration;
        break;
    case EnumerationStep::set_configuration:
        d.configuration = e.config_value;
        d.enumerated = true;
        next = d.interrupt_in ? EnumerationStep::polling : EnumerationStep::done;
        break;
    default:
        break;
    }
    return ok;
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
    const char* name = step_name(static_cast<int>(e.step));
    if (record.status != 0) {
        d.failure = std::string(name) + (record.status == -EPIPE ? " stalled"
                                                                  : " failed with status " + std::to_string(record.status));
        e.step = EnumerationStep::done;
        return;
    }
    if (e.step == EnumerationStep::reset || e.step == EnumerationStep::done)
        return; // no request of these steps waits for an answer
    EnumerationStep next = EnumerationStep::done;
    if (!enumeration_read(hub, e, record.data, next)) {
        d.failure = std::string(name) + " gave a bad descriptor";
        e.step = EnumerationStep::done;
        return;
    }
    d.steps.push_back(name);
    e.step = next;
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
    e.device.steps.push_back(step_name(static_cast<int>(EnumerationStep::reset)));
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
