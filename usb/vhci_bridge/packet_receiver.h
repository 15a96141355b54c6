// Whole packets, framed by their length word, read from a stream socket
// through a buffer: one read takes in as much as the client has sent, so
// packets that arrive together (many URBs outstanding, or a small completion
// behind a large one) cost one system call between them, not two each.
//
// What a reader sees is what reading the length word with one read of 4
// bytes and then the rest would show: a length word of which fewer than 4
// bytes have come when it is needed ends the receive with that count; so do
// the end of the connection (0) and an error (-1) before a whole length word.
// A length word left partly in the buffer is completed from what has already
// arrived, without waiting, as that one read would have been.
//
// A packet larger than the buffer is read straight into its own memory past
// what is buffered of it; after one, the next read into an empty buffer asks
// for no more than kLargeFollowRead bytes, so a stream of large packets is
// not copied through the buffer.
//
// The buffer is allocated at the first receive. When it cannot be, packets
// are read without it (receive_whole_packet) until it can: a receive then
// fails only where reading without a buffer fails.
//
// What it gains, measured against the same bridge reading every packet with
// receive_whole_packet (bench/vhci_bridge: run.sh --against-whole-packet-reads,
// five runs at SCALE=2 on one CPU, commit 7924284, load average 11-21): time
// 0.91x with 32 control URBs outstanding, 0.92x with 32 interrupt URBs, 0.95x
// for bulk IN 16 KiB (medians of five), and 15-16% less CPU per URB with 32
// outstanding (medians; at least 11% in every run); no difference with one
// URB outstanding or 64 KiB packets (0.97-1.02). Two identical relays
// measured the same way: medians 0.95-1.03.
#pragma once

#include <cstddef>
#include <cstdint>

struct ReceiveFailure {
    enum Kind { LENGTH_WORD, NO_MEMORY, BODY } kind = LENGTH_WORD;
    // LENGTH_WORD: what the read of the length word gave - 0 at the end of the
    // connection, -1 on an error, 1 to 3 for a part, 4 for a length word of 4 or less.
    // BODY: 0 when the connection ended inside the packet, -1 on an error (errno set).
    int result = 0;
    int32_t length = 0; // NO_MEMORY: the length word that could not be allocated
};

// The next whole packet on fd read without a buffer: one read of the
// length word, then the rest with as many reads as it takes. Results as
// PacketReceiver::receive.
uint8_t* receive_whole_packet(int fd, ReceiveFailure* failure);

class PacketReceiver {
public:
    PacketReceiver() = default;
    ~PacketReceiver();
    PacketReceiver(const PacketReceiver&) = delete;
    PacketReceiver& operator=(const PacketReceiver&) = delete;

    // The next whole packet on fd, the length word included, in a buffer
    // from malloc() that the caller releases with free(); nullptr and
    // *failure set when there is none. The length word is allocated as
    // sent: no upper bound.
    uint8_t* receive(int fd, ReceiveFailure* failure);
    // Forgets what is buffered: a new connection starts empty.
    void reset()
    {
        start_ = end_ = 0;
        large_last_ = false;
    }

private:
    static constexpr size_t kBufferSize = 64 * 1024;
    static constexpr size_t kLargeFollowRead = 4 * 1024;
    bool fill_length_word(int fd, ReceiveFailure* failure);

    uint8_t* bytes_ = nullptr;         // from malloc(), at the first receive that gets it
    size_t start_ = 0;                 // the next unread byte
    size_t end_ = 0;                   // past the last byte read
    bool large_last_ = false;          // the last packet was larger than the buffer
};
