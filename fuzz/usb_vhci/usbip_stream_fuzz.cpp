// libusb_vhci's reader of the USB/IP stream that the kernel's controller
// sends: any bytes, cut into pieces anywhere, give whole commands or one
// clear error, and never read or allocate past the bounds it checks. A
// command it gives, sent again, reads back the same.
#include "usbip_wire.h"

#include <cstdlib>
#include <cstring>

namespace {

bool same(const usbip::Command& a, const usbip::Command& b)
{
    bool iso_same = a.iso.size() == b.iso.size();
    for (size_t i = 0; iso_same && i < a.iso.size(); ++i)
        iso_same = a.iso[i].offset == b.iso[i].offset && a.iso[i].length == b.iso[i].length;
    return iso_same && a.command == b.command && a.seqnum == b.seqnum && a.devid == b.devid &&
           a.direction == b.direction && a.ep == b.ep && a.transfer_flags == b.transfer_flags &&
           a.transfer_length == b.transfer_length && a.start_frame == b.start_frame &&
           a.packet_count == b.packet_count && a.interval == b.interval && !memcmp(a.setup, b.setup, 8) &&
           a.out_data == b.out_data && a.unlink_seqnum == b.unlink_seqnum;
}

// Feeds data in pieces of at most piece bytes; checks every command.
void feed(const uint8_t* data, size_t size, size_t piece)
{
    usbip::Reader reader;
    size_t at = 0;
    while (at < size) {
        size_t n = std::min(piece, size - at);
        size_t used = 0;
        usbip::Command c;
        std::string error;
        usbip::ReadResult r = usbip::read_command(reader, data + at, n, used, c, error);
        if (used > n)
            abort();
        at += used;
        if (r == usbip::ReadResult::error) {
            if (error.empty())
                abort();
            return;
        }
        if (r == usbip::ReadResult::more) {
            if (used != n)
                abort(); // "more" takes every byte it was given
            continue;
        }
        if (c.transfer_length < 0 || c.transfer_length > usbip::max_transfer ||
            c.iso.size() != static_cast<size_t>(c.packet_count))
            abort();
        auto again = usbip::encode_command(c);
        usbip::Reader second;
        usbip::Command d;
        size_t used_again = 0;
        if (usbip::read_command(second, again.data(), again.size(), used_again, d, error) != usbip::ReadResult::command ||
            used_again != again.size() || !same(c, d))
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    size_t piece = data[0] % 64 + 1;
    feed(data + 1, size - 1, piece);
    feed(data + 1, size - 1, size); // all at once
    return 0;
}
