/*
 * Composes and takes apart the raw packets a client exchanges with vhci-bridge, and runs the
 * bridge as a sandboxed child process. A test constructs Bridge, calls start(), then
 * connect_with_hub(). A URB queued in the controller reaches the test through Client::packet(),
 * and its answer goes through answer_to() and urb_packet() back into Client::send(). Bridge
 * follows the child's progress by the lines it prints, so their wording matters here. Integers are
 * copied in host byte order, which gives the little-endian packet layout on a little-endian host.
 */
#include "bridge_client.h"

#include "common/io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace vhcitest {

std::string hex(const std::string& bytes)
{
    std::string out;
    char part[4];
    // The unsigned type keeps 0xff from being sign-extended, so it prints as "ff" and fits part
    // with its space and terminator.
    for (unsigned char c : bytes) {
        snprintf(part, sizeof(part), out.empty() ? "%02x" : " %02x", c);
        out += part;
    }
    return out;
}

uint8_t byte_at(const std::string& s, size_t offset) { return static_cast<uint8_t>(s.at(offset)); }

uint16_t u16_at(const std::string& s, size_t offset)
{
    uint16_t v = 0;
    // The temporary substring lives until the end of the statement. The caller has to make sure
    // two bytes exist at offset.
    memcpy(&v, s.substr(offset, 2).data(), 2);
    return v;
}

int32_t i32_at(const std::string& s, size_t offset)
{
    int32_t v = 0;
    memcpy(&v, s.substr(offset, 4).data(), 4);
    return v;
}

uint64_t u64_at(const std::string& s, size_t offset)
{
    uint64_t v = 0;
    memcpy(&v, s.substr(offset, 8).data(), 8);
    return v;
}

std::string port_control(uint8_t control_type, uint8_t port, uint8_t value)
{
    // The length word counts itself: 4 + 1 type byte + 3 bytes = 8.
    return Bytes().i32(8).u8(1).u8(control_type).u8(port).u8(value).str();
}

std::string urb_packet(const UrbAnswer& a)
{
    // A count of 0 or more is sent as given, even if it differs from the iso entries that follow.
    int32_t count = a.packet_count >= 0 ? a.packet_count : static_cast<int32_t>(a.iso.size());
    Bytes body;
    // The two flag bytes are 1 when data or iso is absent. With the 5-byte header before them,
    // handle lands at offset 8, where answer_to() reads it.
    body.u8(a.urb_type).u8(a.data.empty()).u8(a.iso.empty()).u64(a.handle);
    body.i32(a.buffer_length).i32(a.buffer_actual).i32(count).i32(a.error_count).i32(a.status).i32(0);
    body.u16(0).u16(0).u16(0).u16(0).u8(0).u8(a.epadr).u8(0).u8(0);
    for (const auto& iso : a.iso)
        body.u32(iso.offset).i32(iso.length).i32(iso.actual).i32(iso.status);
    body.text(a.data);
    // The fixed part is 47 bytes, so an answer with 8 data bytes and no iso entries has length 5 +
    // 47 + 8 = 60.
    return Bytes().i32(static_cast<int32_t>(5 + body.size())).u8(3).text(body.str()).str();
}

std::string cancel_packet(uint64_t handle, int32_t status)
{
    return Bytes().i32(17).u8(4).u64(handle).i32(status).str();
}

tovsim::VhciUrb in_urb(uint8_t type, uint8_t epadr, int32_t length, uint64_t handle)
{
    tovsim::VhciUrb urb;
    urb.handle = handle;
    urb.type = type;
    urb.epadr = epadr;
    urb.buffer_length = length;
    return urb;
}

tovsim::VhciUrb out_urb(uint8_t type, uint8_t epadr, const std::string& data, uint64_t handle)
{
    tovsim::VhciUrb urb = in_urb(type, epadr, static_cast<int32_t>(data.size()), handle);
    urb.out_data = data;
    return urb;
}

tovsim::VhciUrb control_urb(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                            uint16_t wLength, const std::string& out_data)
{
    // Only the direction bit is kept, so 0x21 gives endpoint address 0x00 and 0xa1 gives 0x80.
    tovsim::VhciUrb urb = in_urb(USB_VHCI_URB_TYPE_CONTROL, bmRequestType & 0x80, wLength);
    urb.bmRequestType = bmRequestType;
    urb.bRequest = bRequest;
    urb.wValue = wValue;
    urb.wIndex = wIndex;
    urb.wLength = wLength;
    urb.out_data = out_data;
    return urb;
}

tovsim::VhciUrb iso_urb(uint8_t epadr, uint32_t count, int32_t packet_length, const std::string& out_data)
{
    // The packets lie without gaps: 3 of 64 bytes get offsets 0, 64 and 128 in a buffer of 192.
    tovsim::VhciUrb urb = in_urb(USB_VHCI_URB_TYPE_ISO, epadr, static_cast<int32_t>(count) * packet_length);
    urb.interval = 1;
    for (uint32_t i = 0; i < count; ++i)
        urb.iso.push_back({i * static_cast<uint32_t>(packet_length), packet_length});
    urb.out_data = out_data;
    return urb;
}

// sent must be a whole URB packet of at least 50 bytes. Isochronous results are not filled in; the
// caller adds them.
UrbAnswer answer_to(const std::string& sent, int32_t status, const std::string& data, int32_t actual)
{
    UrbAnswer answer;
    answer.urb_type = byte_at(sent, 5);
    answer.handle = u64_at(sent, 8);
    answer.buffer_length = i32_at(sent, 16);
    answer.epadr = byte_at(sent, 49);
    answer.status = status;
    answer.data = data;
    answer.buffer_actual = actual >= 0 ? actual : static_cast<int32_t>(data.size());
    return answer;
}

// ---- client ------------------------------------------------------------------

Client::Client(const std::string& path) { fd_ = tovhost::connect_unix(path.c_str()); }

Client::Client(const std::string& path, uid_t uid)
{
    // The kernel records the connecting thread's effective user id; raw
    // setresuid changes only this thread, unlike the C library's.
    std::thread([&] {
        // -1 leaves the real and saved ids alone, and the saved one is what permits the switch
        // back. If this fails, fd_ stays -1 and connected() is false.
        if (syscall(SYS_setresuid, -1, uid, -1) != 0)
            return;
        fd_ = tovhost::connect_unix(path.c_str());
        (void)!syscall(SYS_setresuid, -1, 0, -1);
    }).join();
}

Client::~Client() { close(); }

void Client::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second close, such as the destructor's after an explicit one, do nothing instead of
    // closing a reused descriptor number.
    fd_ = -1;
}

void Client::shutdown_read() { ::shutdown(fd_, SHUT_RD); }

bool Client::send(const std::string& bytes) { return tovhost::write_full(fd_, bytes.data(), bytes.size()); }

std::optional<std::string> Client::read(size_t n, int timeout_ms)
{
    std::string out(n, '\0');
    if (tovhost::read_full_within(fd_, out.data(), n, timeout_ms) != tovhost::IoResult::ok)
        return std::nullopt;
    return out;
}

std::optional<std::string> Client::packet(int timeout_ms)
{
    auto head = read(4, timeout_ms);
    if (!head)
        return std::nullopt;
    int32_t length = i32_at(*head, 0);
    // Below 5 there is no room for the type byte, and a negative length would turn into a huge
    // size_t below.
    if (length < 5)
        return std::nullopt;
    auto rest = read(static_cast<size_t>(length) - 4, timeout_ms);
    if (!rest)
        return std::nullopt;
    return *head + *rest;
}

bool Client::closed_by_peer(int timeout_ms)
{
    // Unread data also wakes the poll; the peek then returns 1, the answer is false and the byte
    // stays for read().
    pollfd p {fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    char c;
    // A socket closed with our bytes unread ends in ECONNRESET rather than EOF.
    ssize_t r = ::recv(fd_, &c, 1, MSG_PEEK);
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

std::optional<std::string> Client::open_hub(uint8_t ports)
{
    if (!send(port_control(1, ports)))
        return std::nullopt;
    return read(8);
}

// ---- bridge ------------------------------------------------------------------

Bridge::Bridge(bool with_controller)
{
    socket = sandbox.root + "/bridge.sock";
    if (with_controller) {
        controller = std::make_unique<tovsim::VhciController>(sandbox.root + "/usb-vhci");
        sandbox.usb_vhci = controller->path();
    } else {
        sandbox.without_usb_vhci = true;
    }
}

Bridge::~Bridge()
{
    // A bridge that was never started has no output to check.
    if (!process)
        return;
    process->signal(SIGTERM);
    auto result = process->wait(5000);
    EXPECT_EQ(result.err, expected_err) << "the bridge wrote to standard error";
}

bool Bridge::start(const std::string& path)
{
    tovtest::RunOptions options;
    options.args = {path.empty() ? socket : path};
    options.sandbox = &sandbox;
    // The child takes the actions over at fork and keeps "ignored" through
    // exec; the test's own are put back once it is started.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // Holds one saved action per signal, in the same order, so the loop after the start can
    // restore them by index.
    std::vector<struct sigaction> before(ignored_signals.size());
    for (size_t i = 0; i < ignored_signals.size(); ++i)
        sigaction(ignored_signals[i], &ignore, &before[i]);
    process = std::make_unique<tovtest::Process>(tovtest::bin("vhci-bridge"), options);
    for (size_t i = 0; i < ignored_signals.size(); ++i)
        sigaction(ignored_signals[i], &before[i], nullptr);
    return process->wait_for_out("server listen OK\n");
}

bool Bridge::wait_for(const std::string& text, int timeout_ms) const
{
    return process->wait_for_out(text, timeout_ms);
}

size_t Bridge::count(const std::string& text) const
{
    std::string out = process->out();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size()))
        ++n;
    return n;
}

std::unique_ptr<Client> Bridge::connect_with_hub(uint8_t ports, size_t hub_index)
{
    auto client = std::make_unique<Client>(socket);
    // hub_index counts from 0, so the first client waits for 1 hub. The bridge needs its
    // controller here.
    if (!client->connected() || !client->open_hub(ports) || !controller->wait_for_hubs(hub_index + 1))
        return nullptr;
    // The handshake's lines are in the output before the test goes on.
    if (!tovtest::eventually([&] { return count("created ") >= hub_index + 1; }))
        return nullptr;
    return client;
}

bool Bridge::settle(Client& client)
{
    const std::string line = "unknown port control type[0]\n";
    // Counted before sending, so a line left by an earlier settle() does not end the wait.
    size_t before = count(line);
    return client.send(port_control(0, 0)) && tovtest::eventually([&] { return count(line) > before; });
}

} // namespace vhcitest
