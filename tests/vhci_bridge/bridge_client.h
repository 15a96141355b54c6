// A client of vhci-bridge for the tests: raw packet bytes over its socket,
// plus the bridge and an emulated controller in a private mount namespace.
#pragma once

#include "harness.h"
#include "vhci_controller.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vhcitest {

// Little-endian packet bytes, written field by field.
class Bytes {
public:
    Bytes& u8(uint8_t v) { data_.push_back(static_cast<char>(v)); return *this; }
    Bytes& u16(uint16_t v) { return raw(&v, 2); }
    Bytes& u32(uint32_t v) { return raw(&v, 4); }
    Bytes& i32(int32_t v) { return raw(&v, 4); }
    Bytes& u64(uint64_t v) { return raw(&v, 8); }
    Bytes& text(const std::string& s) { data_ += s; return *this; }
    Bytes& raw(const void* p, size_t n) { data_.append(static_cast<const char*>(p), n); return *this; }
    const std::string& str() const { return data_; }
    size_t size() const { return data_.size(); }

private:
    std::string data_;
};

std::string hex(const std::string& bytes);
uint8_t byte_at(const std::string& s, size_t offset);
uint16_t u16_at(const std::string& s, size_t offset);
int32_t i32_at(const std::string& s, size_t offset);
uint64_t u64_at(const std::string& s, size_t offset);

// The packets a client sends.
std::string port_control(uint8_t control_type, uint8_t port, uint8_t value = 0);

struct UrbAnswer {
    uint8_t urb_type = USB_VHCI_URB_TYPE_BULK;
    uint64_t handle = 0;
    int32_t buffer_length = 0;
    int32_t buffer_actual = 0;
    int32_t error_count = 0;
    int32_t status = 0;
    uint8_t epadr = 0x81;
    struct Iso {
        uint32_t offset;
        int32_t length, actual, status;
    };
    std::vector<Iso> iso;
    std::string data;
    int32_t packet_count = -1; // -1: iso.size()
};
std::string urb_packet(const UrbAnswer& answer);
std::string cancel_packet(uint64_t handle, int32_t status);

// URBs for the controller to queue. The length of an OUT URB is its data's.
tovsim::VhciUrb in_urb(uint8_t type, uint8_t epadr, int32_t length, uint64_t handle = 0);
tovsim::VhciUrb out_urb(uint8_t type, uint8_t epadr, const std::string& data, uint64_t handle = 0);
// A control URB on endpoint 0 whose direction and length come from its setup.
tovsim::VhciUrb control_urb(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                            uint16_t wLength, const std::string& out_data = "");
// An isochronous URB of count packets of packet_length bytes each, interval 1.
tovsim::VhciUrb iso_urb(uint8_t epadr, uint32_t count, int32_t packet_length, const std::string& out_data = "");

// The client's answer to a URB packet it received: type, handle, endpoint
// and buffer_length as sent; buffer_actual is actual, or data's size when
// actual is negative.
UrbAnswer answer_to(const std::string& sent, int32_t status = 0, const std::string& data = "", int32_t actual = -1);

class Client {
public:
    explicit Client(const std::string& path);
    // Connects with effective user id uid (only the connecting thread changes).
    Client(const std::string& path, uid_t uid);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // Exactly n bytes, or nothing after timeout_ms or at the end of the stream.
    std::optional<std::string> read(size_t n, int timeout_ms = 5000);
    // One whole packet by its length word.
    std::optional<std::string> packet(int timeout_ms = 5000);
    // True when the bridge has closed the connection (within timeout_ms).
    bool closed_by_peer(int timeout_ms = 5000);
    // Sends the hub-open request and reads the 8-byte reply.
    std::optional<std::string> open_hub(uint8_t ports);
    void shutdown_read();
    void close();

private:
    int fd_ = -1;
};

// The bridge on a socket in its sandbox, with /dev/usb-vhci served by an
// emulated controller (or missing).
class Bridge {
public:
    explicit Bridge(bool with_controller = true);
    // Fails the test when the bridge wrote to standard error (a sanitizer's report).
    ~Bridge();
    std::string socket;
    tovtest::Sandbox sandbox;
    std::unique_ptr<tovsim::VhciController> controller;
    std::unique_ptr<tovtest::Process> process;
    // What the bridge may write to standard error (the library's lines).
    std::string expected_err;
    // Signals the bridge is started with ignored, as nohup or a shell's
    // background job leaves them.
    std::vector<int> ignored_signals;

    bool start(const std::string& path = "");
    std::string out() const { return process->out(); }
    bool wait_for(const std::string& text, int timeout_ms = 10000) const;
    // Occurrences of text in the output.
    size_t count(const std::string& text) const;
    // A root client with an open hub of ports ports (the controller's hub index).
    std::unique_ptr<Client> connect_with_hub(uint8_t ports, size_t hub_index);
    // Sends a port command the bridge only reports ("unknown port control
    // type[0]") and waits for its line: whatever the bridge printed before the
    // client sent it is then in out(), so a line's absence can be checked.
    bool settle(Client& client);
};

} // namespace vhcitest
