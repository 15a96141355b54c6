// libFuzzer target over the bridge's whole receive path: the input is the
// byte stream a client sends on its connection. It goes through the length
// framing (recv_data), the handshake (handle_new_client) and, once a hub is
// open, the read thread's loop (client_read_thread, run here on the fuzzing
// thread) with its packet dispatch, port commands and give-backs, against a
// libusb_vhci that records the calls. Afterwards the hub must be closed and
// the client must have seen the hub-open answer exactly when a hub opened.
#include "fake_usb_vhci.h"
#include "vhci_bridge.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Packets the bridge would take minutes over without finding more: a length
// word beyond what a fuzz input holds, or a failed IN URB whose zeroed
// result buffer (its buffer_length, up to 2 GiB by design) is large.
bool worth_running(const uint8_t* input, size_t size)
{
    constexpr int32_t kLargest = 1 << 20;
    size_t at = 0;
    while (size - at >= sizeof(int32_t)) {
        int32_t length;
        memcpy(&length, input + at, sizeof(length));
        if (length > kLargest)
            return false;
        if (length <= static_cast<int32_t>(sizeof(length)))
            return true; // the stream ends here for the bridge
        const uint8_t* packet = input + at;
        if (static_cast<size_t>(length) >= COMMON_URB_PACKET_SIZE && size - at >= COMMON_URB_PACKET_SIZE) {
            int32_t buffer_length, status;
            memcpy(&buffer_length, packet + 16, sizeof(buffer_length));
            memcpy(&status, packet + 32, sizeof(status));
            if ((packet[49] & ENDPOINT_IN) && status != 0 && buffer_length > kLargest)
                return false;
        }
        if (static_cast<size_t>(length) > size - at)
            return true;
        at += static_cast<size_t>(length);
    }
    return true;
}

// The client's side after the connection: the hub-open answer, if any.
void check_answer(int client, bool opened)
{
    uint8_t answer[64];
    ssize_t got = recv(client, answer, sizeof(answer), MSG_DONTWAIT);
    if (!opened) {
        if (got > 0)
            __builtin_trap(); // an answer to a refused handshake
        return;
    }
    int32_t length;
    if (got != PORT_CONTROL_PACKET_SIZE)
        __builtin_trap();
    memcpy(&length, answer, sizeof(length));
    const uint8_t* rsp = answer + PACKET_HEADER_SIZE;
    if (length != PORT_CONTROL_PACKET_SIZE || answer[4] != VHCI_PACKET_PORT_CONTROL || rsp[0] != HUB_OPEN ||
        rsp[1] != fake_vhci::kHubId || rsp[2] != fake_vhci::kBusNum)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The bridge's trace lines go nowhere: the fuzzer's own output stays readable.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    // The whole input waits in the socket before the bridge reads: it must fit.
    if (size > (64 << 10) || !worth_running(input, size))
        return 0;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        abort();
    int sndbuf = 256 << 10;
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    if (size > 0 && write(ends[1], input, size) != static_cast<ssize_t>(size))
        abort();
    shutdown(ends[1], SHUT_WR); // the client has said everything

    fake_vhci::reset();
    VHCI_SERVICE_DATA* service = &service_data;
    init_vhci_service(service);
    service->client_fd = ends[0];
    service->state = SERVICE_RUNNING;
    int hub = handle_new_client(service);
    service->hub_fd = hub;
    bool opened = hub >= 0;
    if (opened)
        client_read_thread(service);
    close_new_client(service); // closes ends[0]
    stop_vhci_service(service);
    stop_server(service);

    // A hub opened for the connection is closed exactly once, by the
    // client's HUB_CLOSE or by the end of the connection.
    const fake_vhci::Counts& counts = fake_vhci::counts();
    if (fake_vhci::hub_open() || counts.closes != counts.opens)
        __builtin_trap();
    if (opened != (counts.opens == 1 && hub == fake_vhci::kHubFd))
        __builtin_trap();
    check_answer(ends[1], opened);
    close(ends[1]);
    return 0;
}
