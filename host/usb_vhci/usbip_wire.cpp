// The USB/IP wire format: see usbip_wire.h. Byte order is converted here only.
#include "usbip_wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace usbip {

namespace {

uint32_t from_wire(uint32_t v) { return ntohl(v); }
uint32_t to_wire(uint32_t v) { return htonl(v); }
// The bytes are swapped as unsigned and only then read as signed: ff ff ff fe on the wire becomes
// -2.
int32_t signed_from_wire(uint32_t v) { return static_cast<int32_t>(ntohl(v)); }
uint32_t signed_to_wire(int32_t v) { return htonl(static_cast<uint32_t>(v)); }

// Formats an error with up to three 32-bit values. Arguments the format does not use are ignored,
// and callers cast signed values to uint32_t, which %d prints as signed again. Longer text is cut
// at 159 characters.
std::string text(const char* format, uint32_t a, uint32_t b = 0, uint32_t c = 0)
{
    char line[160];
    snprintf(line, sizeof(line), format, a, b, c);
    return line;
}

// Fills the command from a whole header and checks what the tail may hold
// before anything is allocated for it. False with the reason in error.
bool take_header(const WireHeader& h, Command& c, std::string& error)
{
    c = Command {};
    c.command = from_wire(h.command);
    c.seqnum = from_wire(h.seqnum);
    c.devid = from_wire(h.devid);
    c.direction = from_wire(h.direction);
    c.ep = from_wire(h.ep);
    // An unlink has no tail: transfer_length and packet_count stay 0 from the reset above, so
    // read_command waits for nothing after the header.
    if (c.command == cmd_unlink) {
        c.unlink_seqnum = from_wire(h.word[0]);
        return true;
    }
    if (c.command != cmd_submit) {
        error = text("unknown command 0x%08x (seqnum %u)", c.command, c.seqnum);
        return false;
    }
    c.transfer_flags = from_wire(h.word[0]);
    c.transfer_length = signed_from_wire(h.word[1]);
    c.start_frame = signed_from_wire(h.word[2]);
    c.packet_count = signed_from_wire(h.word[3]);
    c.interval = signed_from_wire(h.word[4]);
    memcpy(c.setup, h.setup, sizeof(c.setup));
    // Must come before the range check below, which would refuse -1, and before read_command sizes
    // the descriptor buffer from the count.
    if (c.packet_count == -1) // what the protocol names for a URB that is not isochronous
        c.packet_count = 0;
    if (c.direction != dir_out && c.direction != dir_in) {
        error = text("CMD_SUBMIT seqnum %u: direction %u is neither IN nor OUT", c.seqnum, c.direction);
        return false;
    }
    if (c.ep > 15) {
        error = text("CMD_SUBMIT seqnum %u: endpoint %u above 15", c.seqnum, c.ep);
        return false;
    }
    // Later code casts the length to size_t, where a negative value would turn into a huge one, so
    // it has to be refused here.
    if (c.transfer_length < 0 || c.transfer_length > max_transfer) {
        error = text("CMD_SUBMIT seqnum %u: transfer length %d outside 0 to %d", c.seqnum,
                     static_cast<uint32_t>(c.transfer_length), static_cast<uint32_t>(max_transfer));
        return false;
    }
    // The bound also limits the descriptor buffer: 1024 packets of 16 bytes are 16384 bytes.
    if (c.packet_count < 0 || c.packet_count > max_iso_packets) {
        error = text("CMD_SUBMIT seqnum %u: %d isochronous packets, at most %d", c.seqnum,
                     static_cast<uint32_t>(c.packet_count), static_cast<uint32_t>(max_iso_packets));
        return false;
    }
    return true;
}

// Every packet must lie inside the URB's buffer.
bool take_iso(const std::vector<uint8_t>& raw, Command& c, std::string& error)
{
    // raw must hold packet_count descriptors of 16 bytes; read_command calls this only once
    // iso_raw is full. With no packets the loop is skipped and the command passes.
    c.iso.resize(static_cast<size_t>(c.packet_count));
    for (size_t i = 0; i < c.iso.size(); ++i) {
        WireIso w;
        memcpy(&w, raw.data() + i * sizeof(w), sizeof(w));
        c.iso[i].offset = from_wire(w.offset);
        c.iso[i].length = from_wire(w.length);
        // Added in 64 bits because a 32-bit sum could wrap: offset 0xfffffff0 plus length 0x20
        // would come out as 0x10 and seem to fit.
        if (static_cast<uint64_t>(c.iso[i].offset) + c.iso[i].length > static_cast<uint64_t>(c.transfer_length)) {
            error = text("CMD_SUBMIT seqnum %u: isochronous packet %u reaches past the URB's %d bytes", c.seqnum,
                         static_cast<uint32_t>(i), static_cast<uint32_t>(c.transfer_length));
            return false;
        }
    }
    return true;
}

// For an IN transfer the length is only the room for the answer, and no data follows the command.
size_t out_size(const Command& c) { return c.direction == dir_out ? static_cast<size_t>(c.transfer_length) : 0; }

} // namespace

// Works in two phases, the header and then the tail (OUT data, then descriptors), and keeps its
// progress in r, so the stream may be cut anywhere. An OUT submit of 100 bytes arriving as 30 and
// then 118 bytes first returns more; the second call takes 18 bytes of header and 100 of data and
// returns the command.
ReadResult read_command(Reader& r, const uint8_t* data, size_t size, size_t& used, Command& command,
                        std::string& error)
{
    used = 0;
    if (r.broken) {
        error = "the stream broke earlier";
        return ReadResult::error;
    }
    // Once a header or descriptor is refused, the start of the next message can no longer be
    // relied on, so the reader is marked broken for good.
    auto fail = [&](std::string why) {
        r.broken = true;
        error = std::move(why);
        return ReadResult::error;
    };
    // Copies no more than is wanted or left and advances used by that much, so bytes of a
    // following message stay with the caller. The copy is skipped for zero bytes, when the
    // pointers may be null.
    auto take = [&](void* to, size_t want) {
        size_t n = std::min(want, size - used);
        if (n)
            memcpy(to, data + used, n);
        used += n;
        return n;
    };
    if (!r.in_tail) {
        // Continues where the last call stopped; header_have counts the bytes already in r.header.
        r.header_have += take(reinterpret_cast<uint8_t*>(&r.header) + r.header_have, sizeof(r.header) - r.header_have);
        if (r.header_have < sizeof(r.header))
            return ReadResult::more;
        std::string why;
        if (!take_header(r.header, r.pending, why))
            return fail(why);
        // Set only after the header passed its checks; from here on calls skip the header and rely
        // on r.pending for the sizes. Eight packets make iso_raw 128 bytes long.
        r.in_tail = true;
        r.iso_have = 0;
        r.iso_raw.resize(static_cast<size_t>(r.pending.packet_count) * sizeof(WireIso));
    }
    // The data grows as it comes: a header alone never costs its whole length.
    size_t data_size = out_size(r.pending);
    // The size of out_data itself records how much has come, so no separate counter is kept. For
    // an unlink or an IN submit this is 0.
    size_t n = std::min(data_size - r.pending.out_data.size(), size - used);
    r.pending.out_data.insert(r.pending.out_data.end(), data + used, data + used + n);
    used += n;
    // Descriptors start only after the last data byte, so none may be taken while data is still
    // due.
    if (r.pending.out_data.size() == data_size)
        r.iso_have += take(r.iso_raw.data() + r.iso_have, r.iso_raw.size() - r.iso_have);
    // Without a tail both tests are false at once, and the command is handed out in the call that
    // completed its header, even if no bytes are left.
    if (r.pending.out_data.size() < data_size || r.iso_have < r.iso_raw.size())
        return ReadResult::more;
    std::string why;
    if (!take_iso(r.iso_raw, r.pending, why))
        return fail(why);
    // The moved-from command is replaced by a fresh one and the header count goes back to 0, so
    // the next byte starts a new header. Bytes beyond used are not looked at; the caller passes
    // them in again.
    command = std::move(r.pending);
    r.pending = Command {};
    r.in_tail = false;
    r.header_have = 0;
    return ReadResult::command;
}

std::vector<uint8_t> encode_ret_unlink(uint32_t seqnum, int32_t status)
{
    // Zeroed first, so the fields a RET_UNLINK does not fill go out as 0 and not as stack
    // contents.
    WireHeader h {};
    h.command = to_wire(ret_unlink);
    h.seqnum = to_wire(seqnum);
    h.word[0] = signed_to_wire(status);
    std::vector<uint8_t> out(sizeof(h));
    memcpy(out.data(), &h, sizeof(h));
    return out;
}

// The receiver works out the layout from the header, so the caller must keep data_size equal to
// ret.actual_length for IN, pass 0 for OUT, and give as many iso entries as ret.packet_count says.
std::vector<uint8_t> encode_ret_submit(const RetSubmit& ret, const uint8_t* data, size_t data_size,
                                       const std::vector<IsoResult>& iso)
{
    WireHeader h {};
    h.command = to_wire(ret_submit);
    h.seqnum = to_wire(ret.seqnum);
    h.word[0] = signed_to_wire(ret.status);
    h.word[1] = signed_to_wire(ret.actual_length);
    h.word[2] = signed_to_wire(ret.start_frame);
    h.word[3] = signed_to_wire(ret.packet_count);
    h.word[4] = signed_to_wire(ret.error_count);
    // With 192 bytes of data and 8 packets this is 48 + 192 + 128 = 368 bytes.
    std::vector<uint8_t> out(sizeof(h) + data_size + iso.size() * sizeof(WireIso));
    memcpy(out.data(), &h, sizeof(h));
    // data may be null when there is none, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (data_size)
        memcpy(out.data() + sizeof(h), data, data_size);
    uint8_t* at = out.data() + sizeof(h) + data_size;
    for (const auto& p : iso) {
        WireIso w {to_wire(p.offset), to_wire(p.length), to_wire(p.actual_length), signed_to_wire(p.status)};
        memcpy(at, &w, sizeof(w));
        at += sizeof(w);
    }
    return out;
}

// The reverse of read_command. The tail is written from the sizes of out_data and iso while the
// header carries transfer_length and packet_count as given, so the caller keeps them in step for a
// stream that reads back.
std::vector<uint8_t> encode_command(const Command& c)
{
    WireHeader h {};
    h.command = to_wire(c.command);
    h.seqnum = to_wire(c.seqnum);
    h.devid = to_wire(c.devid);
    h.direction = to_wire(c.direction);
    h.ep = to_wire(c.ep);
    if (c.command == cmd_unlink) {
        h.word[0] = to_wire(c.unlink_seqnum);
    } else {
        h.word[0] = to_wire(c.transfer_flags);
        h.word[1] = signed_to_wire(c.transfer_length);
        h.word[2] = signed_to_wire(c.start_frame);
        h.word[3] = signed_to_wire(c.packet_count);
        h.word[4] = signed_to_wire(c.interval);
        memcpy(h.setup, c.setup, sizeof(h.setup));
    }
    std::vector<uint8_t> out(sizeof(h) + c.out_data.size() + c.iso.size() * sizeof(WireIso));
    memcpy(out.data(), &h, sizeof(h));
    if (!c.out_data.empty())
        memcpy(out.data() + sizeof(h), c.out_data.data(), c.out_data.size());
    uint8_t* at = out.data() + sizeof(h) + c.out_data.size();
    for (const auto& p : c.iso) {
        // The actual length and status are results, filled in only by a reply, so a command sends
        // them as 0.
        WireIso w {to_wire(p.offset), to_wire(p.length), 0, 0};
        memcpy(at, &w, sizeof(w));
        at += sizeof(w);
    }
    return out;
}

// Takes exactly 48 bytes, which the array reference enforces at compile time. The command is not
// checked; for a RET_UNLINK only status means something among the last five fields.
Reply decode_reply_header(const uint8_t (&bytes)[48])
{
    WireHeader h;
    memcpy(&h, bytes, sizeof(h));
    // Positional: the order must follow the members of Reply, with word[0] to word[4] as status,
    // actual length, start frame, packet count and error count.
    return Reply {from_wire(h.command),        from_wire(h.seqnum),         from_wire(h.devid),
                  from_wire(h.direction),      from_wire(h.ep),             signed_from_wire(h.word[0]),
                  signed_from_wire(h.word[1]), signed_from_wire(h.word[2]), signed_from_wire(h.word[3]),
                  signed_from_wire(h.word[4])};
}

IsoResult decode_iso(const uint8_t (&bytes)[16])
{
    WireIso w;
    memcpy(&w, bytes, sizeof(w));
    return IsoResult {from_wire(w.offset), from_wire(w.length), from_wire(w.actual_length),
                      signed_from_wire(w.status)};
}

} // namespace usbip
