// The USB/IP stream between libusb_vhci and the kernel's virtual host
// controller (vhci-hcd), as the library sees it: the kernel sends
// CMD_SUBMIT and CMD_UNLINK, the library answers RET_SUBMIT and RET_UNLINK.
// Every message starts with a 48-byte header of big-endian 32-bit words;
// CMD_SUBMIT is followed by its OUT data (transfer_buffer_length bytes) and
// then, for an isochronous URB, its 16-byte packet descriptors; RET_SUBMIT by
// its IN data (actual_length bytes, the packets' data back to back) and then
// the descriptors.
//
// This file and usbip_wire.cpp do no I/O: the reader takes bytes as they
// came and hands out whole commands or a clear error, so it can be fed
// anything (fuzz/usb_vhci). Byte order is converted in usbip_wire.cpp only.
#pragma once

#include "libusb_vhci.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace usbip {

constexpr uint32_t cmd_submit = 1;
constexpr uint32_t cmd_unlink = 2;
constexpr uint32_t ret_submit = 3;
constexpr uint32_t ret_unlink = 4;
constexpr uint32_t dir_out = 0;
constexpr uint32_t dir_in = 1;

// Transfer flags on the wire; the two the library's URB record carries have
// the same values there.
constexpr uint32_t flag_short_not_ok = 0x0001;
constexpr uint32_t flag_zero_packet = 0x0040;

// The most the reader accepts before it allocates: a transfer as large as the
// library can give back, and as many packets as the kernel ever sends.
constexpr int32_t max_transfer = USB_VHCI_MAX_DATA;
constexpr int32_t max_iso_packets = 1024;

#pragma pack(push, 1)
// Every word big-endian as it travels.
struct WireHeader {
    uint32_t command;
    uint32_t seqnum;
    uint32_t devid;
    uint32_t direction;
    uint32_t ep;
    // CMD_SUBMIT: transfer_flags, transfer_buffer_length, start_frame,
    //             number_of_packets, interval, then the setup packet (8 bytes).
    // RET_SUBMIT: status, actual_length, start_frame, number_of_packets,
    //             error_count, then 8 bytes of padding.
    // CMD_UNLINK: the seqnum to unlink, then padding; RET_UNLINK: status, padding.
    uint32_t word[5];
    uint8_t setup[8];
};

struct WireIso {
    uint32_t offset;
    uint32_t length;
    uint32_t actual_length;
    uint32_t status;
};
#pragma pack(pop)

static_assert(sizeof(WireHeader) == 48, "the USB/IP header is 48 bytes");
static_assert(sizeof(WireIso) == 16, "a USB/IP packet descriptor is 16 bytes");

struct IsoPacket {
    uint32_t offset = 0;
    uint32_t length = 0;
};

// One command from the kernel, in host order.
struct Command {
    uint32_t command = 0; // cmd_submit or cmd_unlink
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
    // CMD_SUBMIT
    uint32_t transfer_flags = 0;
    int32_t transfer_length = 0;
    int32_t start_frame = 0;
    int32_t packet_count = 0; // 0 for a URB that is not isochronous
    int32_t interval = 0;
    uint8_t setup[8] = {};
    std::vector<uint8_t> out_data;
    std::vector<IsoPacket> iso;
    // CMD_UNLINK
    uint32_t unlink_seqnum = 0;
};

// Reads commands out of the stream. One reader per connection.
struct Reader {
    WireHeader header {};
    size_t header_have = 0;
    bool in_tail = false;
    Command pending;
    std::vector<uint8_t> iso_raw;
    size_t iso_have = 0;
    bool broken = false;
};

enum class ReadResult {
    more,    // every byte was taken; no command is whole yet
    command, // one command is whole (in the out parameter)
    error,   // the stream is not USB/IP as the kernel sends it; the reader stays broken
};

// Takes bytes from data up to the end of the next whole command; *used says
// how many. Call again with the rest. After error, every call is error.
ReadResult read_command(Reader& reader, const uint8_t* data, size_t size, size_t& used, Command& command,
                        std::string& error);

// Replies, as bytes ready to send.
std::vector<uint8_t> encode_ret_unlink(uint32_t seqnum, int32_t status);

struct RetSubmit {
    uint32_t seqnum = 0;
    int32_t status = 0; // kernel error, 0 or negative
    int32_t actual_length = 0;
    int32_t start_frame = 0;
    int32_t packet_count = 0; // isochronous: as submitted; else 0
    int32_t error_count = 0;
};

struct IsoResult {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t actual_length = 0;
    int32_t status = 0;
};

// The header, data (IN only) and descriptors of one RET_SUBMIT.
std::vector<uint8_t> encode_ret_submit(const RetSubmit& ret, const uint8_t* data, size_t data_size,
                                       const std::vector<IsoResult>& iso);

// The kernel's side of the stream, for a peer that plays the kernel (tests,
// fuzz seeds): a CMD_SUBMIT or CMD_UNLINK as bytes, and the parts of a reply.
std::vector<uint8_t> encode_command(const Command& command);
struct Reply {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
    int32_t status = 0;
    int32_t actual_length = 0;
    int32_t start_frame = 0;
    int32_t packet_count = 0;
    int32_t error_count = 0;
};
Reply decode_reply_header(const uint8_t (&bytes)[48]);
IsoResult decode_iso(const uint8_t (&bytes)[16]);

} // namespace usbip
