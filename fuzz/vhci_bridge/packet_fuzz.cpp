// libFuzzer target over the bridge's readers of client packets: the input is
// one received packet (its length word is the input's size, as recv_data
// guarantees). Whatever a reader accepts is walked as the give-back would.
#include "vhci_packet.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Touches everything the record points at, as the library would read it.
unsigned walk(const usb_vhci_urb* urb)
{
    unsigned sum = 0;
    if (urb->iso_packets && urb->type == URB_TYPE_ISO)
        for (int32_t i = 0; i < urb->packet_count; ++i)
            sum += static_cast<unsigned>(urb->iso_packets[i].packet_actual) +
                   static_cast<unsigned>(urb->iso_packets[i].status);
    if (urb->buffer)
        for (int32_t i = 0; i < urb->buffer_actual; ++i)
            sum += urb->buffer[i];
    return sum;
}

// Rebuilds a bridge-side packet from the record, as the write step does.
void rebuild(const usb_vhci_urb* urb)
{
    usb_vhci_iso_packet* iso = nullptr;
    uint8_t* data = nullptr;
    usb_vhci_urb copy = *urb;
    if (copy.buffer_length > (1 << 20) || copy.packet_count > (1 << 16))
        return; // the driver never hands out such URBs
    uint8_t* packet = make_common_urb_packet(&copy, &iso, &data);
    if (!packet)
        return;
    if (iso)
        memset(iso, 0, sizeof(*iso) * static_cast<size_t>(copy.packet_count));
    if (data)
        memset(data, 0, static_cast<size_t>(copy.buffer_length));
    free(packet);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The trace goes nowhere: only the readers are under test.
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size <= 4 || size > (1 << 20))
        return 0; // recv_data never returns such packets
    if (size >= COMMON_URB_PACKET_SIZE) {
        // A failed IN URB gets a zeroed buffer of its buffer_length: up to
        // 2 GiB by design, which only slows the fuzzer down.
        int32_t buffer_length, status;
        memcpy(&buffer_length, input + 16, sizeof(buffer_length));
        memcpy(&status, input + 32, sizeof(status));
        if ((input[49] & ENDPOINT_IN) && status != 0 && buffer_length > (1 << 20))
            return 0;
    }
    std::vector<uint8_t> packet(input, input + size);
    auto length = static_cast<int32_t>(size);
    memcpy(packet.data(), &length, sizeof(length));
    uint8_t* payload = packet.data() + PACKET_HEADER_SIZE;
    volatile unsigned sink = 0;
    if (usb_vhci_urb* urb = extract_common_urb(payload, length)) {
        sink = sink + walk(urb);
        print_vhci_urb(urb, false);
        rebuild(urb);
        release_extracted_urb(urb);
    }
    if (usb_vhci_urb* urb = extract_cancel_urb(payload, length)) {
        sink = sink + walk(urb);
        release_extracted_urb(urb);
    }
    return 0;
}
