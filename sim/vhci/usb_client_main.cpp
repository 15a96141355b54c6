// tov-usb-client: a sample client of vhci-bridge. It opens a virtual hub,
// attaches a HID keyboard (with a vendor interface of two bulk endpoints) to
// a port, completes the port reset, answers every control URB (stalling what
// the device does not support), reports key presses on its interrupt IN
// endpoint and prints what it did. Run as root (the bridge serves only root).
// With --storage it attaches a mass-storage device instead (usb_storage.h).
//
// Usage: tov-usb-client [--ports N] [--port P] [--keys TEXT] [--keys-on-signal] [--stay] [--answer-all] SOCKET
//        tov-usb-client [--ports N] [--port P] --storage FILE [--read-only] SOCKET
//   --keys TEXT    keys to press, one report per press and one per release (default "hi")
//   --keys-on-signal  press the keys only once SIGUSR1 comes (a kernel's keyboard
//                  handlers poll at once, before a reader of the input device is there)
//   --stay         keep the device attached after the keys until the bridge closes
//   --answer-all   answer interrupt URBs at once with an empty report once the keys are
//                  out, and bulk URBs of any size (for benchmarks)
//   --storage FILE a high-speed USB stick whose blocks are FILE's whole 512-byte blocks;
//                  it stays until the bridge closes the connection, or until SIGTERM or
//                  SIGINT unplugs it; what was written is flushed to FILE at the end
//   --read-only    the stick's write lock is on (also when FILE cannot be opened to write)
// Without --stay the device is detached after the keys, the URBs the client still
// holds are cancelled by the controller, and the client closes the connection.
// Exit status: 0 done, 1 usage or connection failure (or a backing file that cannot be
// opened, is too small or cannot be flushed), 2 the device was not cancelled cleanly.
#include "usb_storage.h"
#include "vhci_packet.h"

#include "common/io.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <poll.h>
#include <set>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint8_t KEYBOARD_ENDPOINT = 0x81;
constexpr uint8_t BULK_IN_ENDPOINT = 0x82;
constexpr uint8_t BULK_OUT_ENDPOINT = 0x02;
constexpr int32_t MOST_PACKET_BYTES = 64 << 20; // far above any packet the bridge sends

const uint8_t device_descriptor[18] = {
    18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x55, 0xf0, 0x42, 0x4b, 0x00, 0x01, 1, 2, 3, 1,
};

const uint8_t report_descriptor[63] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0,
};

const uint8_t config_descriptor[57] = {
    9, 2, 57, 0, 2, 1, 0, 0xa0, 50,              // configuration 1, two interfaces
    9, 4, 0, 0, 1, 3, 1, 1, 0,                   // interface 0: HID boot keyboard
    9, 0x21, 0x11, 0x01, 0, 1, 0x22, 63, 0,      // HID descriptor
    7, 5, KEYBOARD_ENDPOINT, 3, 8, 0, 10,        // interrupt IN, 8 bytes, 10 ms
    9, 4, 1, 0, 2, 0xff, 0, 0, 0,                // interface 1: vendor
    7, 5, BULK_IN_ENDPOINT, 2, 0x00, 0x02, 0,    // bulk IN, 512 bytes
    7, 5, BULK_OUT_ENDPOINT, 2, 0x00, 0x02, 0,   // bulk OUT, 512 bytes
};

const char* const strings[] = {nullptr, "TOV", "TOV Sample Keyboard", "0001"};

struct Options {
    std::string socket;
    uint8_t ports = 2;
    uint8_t port = 1;
    std::string keys = "hi";
    bool stay = false;
    bool answer_all = false;
    bool keys_on_signal = false;
    std::string storage; // the backing file of a mass-storage device
    bool read_only = false;
};

// The next whole packet, or "" at the end of the connection, on a length no
// packet has, or when none began within timeout_ms (-1: wait for it).
std::string read_packet(int fd, int timeout_ms = -1)
{
    pollfd p {fd, POLLIN, 0};
    int32_t length = 0;
    if ((timeout_ms >= 0 && poll(&p, 1, timeout_ms) <= 0) ||
        tovhost::read_full(fd, &length, sizeof(length)) != tovhost::IoResult::ok || length <= 4 ||
        length > MOST_PACKET_BYTES)
        return {};
    std::string packet(static_cast<size_t>(length), '\0');
    memcpy(packet.data(), &length, sizeof(length));
    if (tovhost::read_full(fd, packet.data() + sizeof(length), packet.size() - sizeof(length)) != tovhost::IoResult::ok)
        return {};
    return packet;
}

bool send_port_control(int fd, uint8_t control_type, uint8_t port, uint8_t value)
{
    uint8_t packet[PORT_CONTROL_PACKET_SIZE];
    put_packet_head(packet, PORT_CONTROL_PACKET_SIZE, VHCI_PACKET_PORT_CONTROL, PORT_CONTROL_REQ {control_type, port, value});
    return tovhost::write_full(fd, packet, sizeof(packet));
}

// The completed URB: the fixed part as received with status and actual set,
// then the IN data.
bool answer_urb(int fd, COMMON_URB urb, int32_t status, std::string_view data, int32_t actual)
{
    bool in = urb.epadr & ENDPOINT_IN;
    urb.status = status;
    urb.buffer_actual = actual;
    urb.no_iso_packets = 1;
    urb.packet_count = 0;
    std::string_view tail = in && status == 0 ? data : std::string_view();
    urb.no_buffer = tail.empty();
    int32_t length = static_cast<int32_t>(COMMON_URB_PACKET_SIZE + tail.size());
    uint8_t head[COMMON_URB_PACKET_SIZE];
    put_packet_head(head, length, VHCI_PACKET_COMMON_URB, urb);
    iovec iov[2] = {{head, sizeof(head)}, {const_cast<char*>(tail.data()), tail.size()}};
    return tovhost::write_iov_full(fd, iov, tail.empty() ? 1 : 2);
}

bool answer_cancel(int fd, uint64_t handle)
{
    uint8_t packet[CANCEL_URB_PACKET_SIZE];
    put_packet_head(packet, CANCEL_URB_PACKET_SIZE, VHCI_PACKET_CANCEL_URB,
                    CANCEL_URB {handle, USB_VHCI_STATUS_CANCELED});
    return tovhost::write_full(fd, packet, sizeof(packet));
}

std::string string_descriptor(size_t index)
{
    if (index == 0)
        return std::string("\x04\x03\x09\x04", 4);
    std::string d(2, '\0');
    for (const char* c = strings[index]; *c; ++c) {
        d.push_back(*c);
        d.push_back('\0');
    }
    d[0] = static_cast<char>(d.size());
    d[1] = 3;
    return d;
}

std::string bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// The 8-byte boot report of one key press (modifier, 0, key code).
std::string key_report(char c)
{
    uint8_t modifier = 0, code = 0;
    if (c >= 'A' && c <= 'Z') {
        modifier = 0x02;
        c = static_cast<char>(c - 'A' + 'a');
    }
    if (c >= 'a' && c <= 'z')
        code = static_cast<uint8_t>(4 + c - 'a');
    else if (c >= '1' && c <= '9')
        code = static_cast<uint8_t>(30 + c - '1');
    else if (c == '0')
        code = 39;
    else if (c == '\n')
        code = 40;
    else if (c == ' ')
        code = 44;
    std::string report(8, '\0');
    report[0] = static_cast<char>(modifier);
    report[2] = static_cast<char>(code);
    return report;
}

class Device {
public:
    Device(int fd, const Options& options, tovsim::Storage* storage)
        : fd_(fd), options_(options), pressing_(!options.keys_on_signal), storage_(storage)
    {
        for (char c : options.keys) {
            reports_.push_back(key_report(c));
            reports_.push_back(std::string(8, '\0'));
        }
    }

    bool keys_out() const { return reports_.empty(); }
    const std::set<uint64_t>& held() const { return held_; }

    bool on_urb(const COMMON_URB& urb, std::string_view out_data)
    {
        if (storage_)
            return on_storage_urb(urb, out_data);
        if ((urb.epadr & 0x7f) == 0)
            return on_control(urb);
        if (urb.epadr == KEYBOARD_ENDPOINT && urb.urb_type == USB_VHCI_URB_TYPE_INT)
            return on_interrupt(urb);
        if (urb.urb_type == USB_VHCI_URB_TYPE_BULK && urb.epadr == BULK_IN_ENDPOINT)
            return answer_urb(fd_, urb, 0, pattern(urb.buffer_length), urb.buffer_length);
        if (urb.urb_type == USB_VHCI_URB_TYPE_BULK && urb.epadr == BULK_OUT_ENDPOINT)
            return answer_urb(fd_, urb, 0, {}, urb.buffer_length);
        printf("stall: URB type %u on endpoint 0x%02x\n", urb.urb_type, urb.epadr);
        return answer_urb(fd_, urb, USB_VHCI_STATUS_STALL, {}, 0);
    }

    // Lets the keys go (--keys-on-signal): the interrupt URB held meanwhile gets the first.
    bool press_keys()
    {
        printf("pressing the keys\n");
        pressing_ = true;
        if (!waiting_)
            return true;
        COMMON_URB urb = *waiting_;
        waiting_.reset();
        uint64_t handle = urb.handle;
        return held_.erase(handle) == 0 || on_interrupt(urb);
    }

    bool on_cancel(uint64_t handle)
    {
        held_.erase(handle);
        if (storage_)
            tovsim::storage_cancel(*storage_, handle);
        printf("cancel of URB 0x%lx answered\n", static_cast<unsigned long>(handle));
        return answer_cancel(fd_, handle);
    }

    void on_port_reset()
    {
        if (storage_)
            tovsim::storage_bus_reset(*storage_);
    }

private:
    bool on_storage_urb(const COMMON_URB& urb, std::string_view out_data)
    {
        answers_.clear();
        tovsim::storage_urb(*storage_, urb, out_data, answers_);
        for (const auto& a : answers_)
            if (!answer_urb(fd_, a.urb, a.status, a.data, a.actual))
                return false;
        return true;
    }

    // The first n bytes of the bulk and vendor data pattern (valid until the next call).
    std::string_view pattern(int32_t n)
    {
        if (static_cast<int32_t>(pattern_.size()) < n) {
            pattern_.resize(static_cast<size_t>(n));
            for (size_t i = 0; i < pattern_.size(); ++i)
                pattern_[i] = static_cast<char>(i * 7 + 1);
        }
        return std::string_view(pattern_).substr(0, static_cast<size_t>(std::max(n, 0)));
    }

    bool reply_in(const COMMON_URB& urb, std::string_view data)
    {
        std::string_view part = data.substr(0, std::min<size_t>(data.size(), urb.wLength));
        return answer_urb(fd_, urb, 0, part, static_cast<int32_t>(part.size()));
    }

    bool stall(const COMMON_URB& urb)
    {
        printf("stall: bmRequestType 0x%02x bRequest 0x%02x wValue 0x%04x\n", urb.bmRequestType, urb.bRequest, urb.wValue);
        return answer_urb(fd_, urb, USB_VHCI_STATUS_STALL, {}, 0);
    }

    bool get_descriptor(const COMMON_URB& urb)
    {
        uint8_t type = urb.wValue >> 8, index = urb.wValue & 0xff;
        std::string data;
        if (urb.bmRequestType == 0x80 && type == 1)
            data = bytes(device_descriptor, sizeof(device_descriptor));
        else if (urb.bmRequestType == 0x80 && type == 2 && index == 0)
            data = bytes(config_descriptor, sizeof(config_descriptor));
        else if (urb.bmRequestType == 0x80 && type == 3 && index < 4)
            data = string_descriptor(index);
        else if (urb.bmRequestType == 0x81 && type == 0x22 && urb.wIndex == 0)
            data = bytes(report_descriptor, sizeof(report_descriptor));
        else
            return stall(urb);
        printf("control: GET_DESCRIPTOR type %u index %u, %u of %zu bytes\n", type, index,
               static_cast<unsigned>(std::min<size_t>(urb.wLength, data.size())), data.size());
        return reply_in(urb, data);
    }

    bool on_control(const COMMON_URB& urb)
    {
        uint8_t rt = urb.bmRequestType, request = urb.bRequest;
        if (request == 6 && (rt == 0x80 || rt == 0x81))
            return get_descriptor(urb);
        if (rt == 0x00 && request == 5) {
            printf("control: SET_ADDRESS %u\n", urb.wValue);
            return answer_urb(fd_, urb, 0, {}, 0);
        }
        if (rt == 0x00 && request == 9) {
            printf("control: SET_CONFIGURATION %u\n", urb.wValue);
            configuration_ = static_cast<uint8_t>(urb.wValue);
            return answer_urb(fd_, urb, 0, {}, 0);
        }
        if (rt == 0x80 && request == 8)
            return reply_in(urb, std::string(1, static_cast<char>(configuration_)));
        if (rt == 0x80 && request == 0)
            return reply_in(urb, std::string(2, '\0'));
        if (rt == 0x21 && (request == 0x0a || request == 0x0b || request == 0x09)) // SET_IDLE, _PROTOCOL, _REPORT
            return answer_urb(fd_, urb, 0, {}, urb.buffer_length);
        if ((rt & 0x60) == 0x40) // vendor requests: any length, both ways
            return (rt & 0x80) ? reply_in(urb, pattern(urb.wLength)) : answer_urb(fd_, urb, 0, {}, urb.buffer_length);
        return stall(urb);
    }

    bool on_interrupt(const COMMON_URB& urb)
    {
        if (!pressing_)
            waiting_ = urb;
        else if (!reports_.empty()) {
            std::string report = reports_.front();
            reports_.pop_front();
            if (report[2])
                printf("key report: code %u modifier 0x%02x\n", static_cast<uint8_t>(report[2]),
                       static_cast<uint8_t>(report[0]));
            return answer_urb(fd_, urb, 0, report, static_cast<int32_t>(report.size()));
        }
        else if (options_.answer_all)
            return answer_urb(fd_, urb, 0, std::string(8, '\0'), 8); // no key pressed
        uint64_t handle = urb.handle; // a packed field: copied, never referenced
        held_.insert(handle);         // no key pressed: the URB waits, as on a real device
        return true;
    }

    int fd_;
    const Options& options_;
    std::deque<std::string> reports_;
    std::set<uint64_t> held_;
    bool pressing_;
    std::optional<COMMON_URB> waiting_; // held until the keys may go
    std::string pattern_;
    uint8_t configuration_ = 0;
    tovsim::Storage* storage_;
    std::vector<tovsim::StorageAnswer> answers_;
};

bool parse_options(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--ports" && has_value)
            options.ports = static_cast<uint8_t>(atoi(argv[++i]));
        else if (a == "--port" && has_value)
            options.port = static_cast<uint8_t>(atoi(argv[++i]));
        else if (a == "--keys" && has_value)
            options.keys = argv[++i];
        else if (a == "--stay")
            options.stay = true;
        else if (a == "--answer-all")
            options.answer_all = true;
        else if (a == "--keys-on-signal")
            options.keys_on_signal = true;
        else if (a == "--storage" && has_value)
            options.storage = argv[++i];
        else if (a == "--read-only")
            options.read_only = true;
        else if (options.socket.empty() && a[0] != '-')
            options.socket = a;
        else
            return false;
    }
    return !options.socket.empty();
}

// Opens the hub; false when the bridge refused.
bool open_hub(int fd, const Options& options)
{
    if (!send_port_control(fd, HUB_OPEN, options.ports, 0))
        return false;
    std::string reply = read_packet(fd, 5000);
    if (reply.size() != 8 || reply[4] != VHCI_PACKET_PORT_CONTROL || reply[5] != HUB_OPEN)
        return false;
    printf("hub open: %u ports, controller id %u, bus %u\n", options.ports, static_cast<uint8_t>(reply[6]),
           static_cast<uint8_t>(reply[7]));
    return true;
}

// One packet from the bridge; false when the connection must end.
bool handle_packet(int fd, std::string_view packet, Device& device, const Options& options)
{
    switch (static_cast<uint8_t>(packet[4])) {
    case VHCI_PACKET_PORT_STAT: {
        if (packet.size() < static_cast<size_t>(PORT_STAT_PACKET_SIZE))
            return true;
        PORT_STAT stat;
        memcpy(&stat, packet.data() + PACKET_HEADER_SIZE, sizeof(stat));
        printf("port %u status 0x%04x change 0x%04x\n", stat.port, stat.status, stat.change);
        if (stat.port == options.port && (stat.status & USB_VHCI_PORT_STAT_RESET)) {
            printf("port %u reset done\n", stat.port);
            device.on_port_reset();
            return send_port_control(fd, PORT_RESETDONE, stat.port, 1);
        }
        return true;
    }
    case VHCI_PACKET_COMMON_URB: {
        if (packet.size() < static_cast<size_t>(COMMON_URB_PACKET_SIZE))
            return true;
        COMMON_URB urb;
        memcpy(&urb, packet.data() + PACKET_HEADER_SIZE, sizeof(urb));
        return device.on_urb(urb, packet.substr(COMMON_URB_PACKET_SIZE));
    }
    case VHCI_PACKET_CANCEL_URB: {
        if (packet.size() < static_cast<size_t>(CANCEL_URB_PACKET_SIZE))
            return true;
        CANCEL_URB cancel;
        memcpy(&cancel, packet.data() + PACKET_HEADER_SIZE, sizeof(cancel));
        return device.on_cancel(cancel.handle);
    }
    default:
        return true;
    }
}

// SIGUSR1 blocked and readable on a descriptor, or -1.
int usr1_descriptor()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    return signalfd(-1, &set, SFD_CLOEXEC);
}

// Waits for a packet or the signal; true when the signal came (and was taken).
bool signal_first(int fd, int signal_fd)
{
    pollfd p[2] = {{signal_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    while (poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    signalfd_siginfo info;
    return (p[0].revents & POLLIN) && read(signal_fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info));
}

// After the detach: answers the cancels of the URBs still held.
bool finish(int fd, Device& device, const Options& options)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!device.held().empty() && std::chrono::steady_clock::now() < deadline) {
        std::string packet = read_packet(fd, 100);
        if (!packet.empty() && !handle_packet(fd, packet, device, options))
            return false;
    }
    return device.held().empty();
}

// SIGTERM and SIGINT unplug the storage device: the read side of the
// connection ends, and the main loop detaches the device and flushes.
volatile sig_atomic_t stop_signal = 0;
int connection_fd = -1;

void on_stop_signal(int sig)
{
    stop_signal = sig;
    shutdown(connection_fd, SHUT_RD);
}

void catch_stop_signals(int fd)
{
    connection_fd = fd;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// Exit status after the storage device's file is flushed (0 without one).
int flush_storage(tovsim::Storage* storage, const Options& options)
{
    int error = storage ? tovsim::storage_flush(*storage) : 0;
    if (error)
        fprintf(stderr, "tov-usb-client: cannot flush %s: %s\n", options.storage.c_str(), strerror(error));
    return error ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    if (!parse_options(argc, argv, options)) {
        fprintf(stderr, "usage: tov-usb-client [--ports N] [--port P] [--keys TEXT] [--keys-on-signal] [--stay] "
                        "[--answer-all] SOCKET\n"
                        "       tov-usb-client [--ports N] [--port P] --storage FILE [--read-only] SOCKET\n");
        return 1;
    }
    int keys_signal = options.keys_on_signal ? usr1_descriptor() : -1;
    if (options.keys_on_signal && keys_signal < 0) {
        fprintf(stderr, "tov-usb-client: cannot wait for SIGUSR1: %s\n", strerror(errno));
        return 1;
    }
    std::unique_ptr<tovsim::Storage> storage;
    if (!options.storage.empty()) {
        storage = std::make_unique<tovsim::Storage>();
        std::string why;
        if (tovsim::storage_open(*storage, options.storage.c_str(), options.read_only, why) != 0) {
            fprintf(stderr, "tov-usb-client: %s\n", why.c_str());
            return 1;
        }
        storage->log = stdout;
        options.stay = true;
    }
    const char* name = storage ? "storage" : "keyboard";
    int fd = tovhost::connect_unix(options.socket.c_str());
    if (fd < 0) {
        fprintf(stderr, "tov-usb-client: cannot connect to %s: %s\n", options.socket.c_str(), strerror(errno));
        return 1;
    }
    // Room for every answer the bridge may have asked for: with the default
    // buffer a few 64 KiB answers fill the socket and the client waits in send
    // until the reader has drained most of it. Best effort: the kernel caps it.
    int send_buffer = 4 << 20;
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
    if (!open_hub(fd, options)) {
        fprintf(stderr, "tov-usb-client: the bridge opened no hub\n");
        close(fd);
        return 1;
    }
    Device device(fd, options, storage.get());
    if (storage)
        catch_stop_signals(fd);
    if (!send_port_control(fd, PORT_CONNECT, options.port, storage ? USB_VHCI_DATA_RATE_HIGH : USB_VHCI_DATA_RATE_FULL))
        return 1;
    printf("port %u: %s connected\n", options.port, name);
    if (storage)
        printf("storage: %s, %llu blocks of 512 bytes%s\n", options.storage.c_str(),
               static_cast<unsigned long long>(storage->blocks), storage->read_only ? ", read-only" : "");
    for (;;) {
        if (keys_signal >= 0 && signal_first(fd, keys_signal)) {
            close(keys_signal);
            keys_signal = -1;
            if (!device.press_keys())
                break;
            continue;
        }
        std::string packet = read_packet(fd);
        if (packet.empty() && stop_signal) {
            printf("port %u: %s unplugged on signal %d\n", options.port, name, static_cast<int>(stop_signal));
            send_port_control(fd, PORT_DISCONNECT, options.port, 0);
        }
        if (packet.empty()) {
            printf("connection ended\n");
            close(fd);
            return flush_storage(storage.get(), options);
        }
        if (!handle_packet(fd, packet, device, options))
            break;
        if (!options.stay && device.keys_out() && !device.held().empty())
            break; // every key is out and the next interrupt URB waits
    }
    printf("port %u: %s disconnected\n", options.port, name);
    send_port_control(fd, PORT_DISCONNECT, options.port, 0);
    bool clean = finish(fd, device, options);
    printf(clean ? "done\n" : "URBs left without a cancel\n");
    close(fd);
    return flush_storage(storage.get(), options) ? 1 : clean ? 0 : 2;
}
