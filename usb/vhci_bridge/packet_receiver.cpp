#include "packet_receiver.h"

#include "common/io.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Memory for a packet of length bytes, the length word stored in it; nullptr
// and failure set for a length word of 4 or less or when there is no memory.
uint8_t* new_packet(int32_t length, ReceiveFailure* failure)
{
    if (length <= static_cast<int32_t>(sizeof(length))) {
        failure->kind = ReceiveFailure::LENGTH_WORD;
        failure->result = sizeof(length);
        return nullptr;
    }
    auto* packet = static_cast<uint8_t*>(malloc(static_cast<size_t>(length)));
    if (!packet) {
        failure->kind = ReceiveFailure::NO_MEMORY;
        failure->length = length;
        return nullptr;
    }
    memcpy(packet, &length, sizeof(length));
    return packet;
}

// Reads what is missing of a packet whose first have bytes are in it: the
// packet, or nullptr (the packet released) with failure set.
uint8_t* complete_packet(int fd, uint8_t* packet, size_t have, ReceiveFailure* failure)
{
    int32_t length;
    memcpy(&length, packet, sizeof(length));
    if (have >= static_cast<size_t>(length))
        return packet;
    tovhost::IoResult body = tovhost::read_full(fd, packet + have, static_cast<size_t>(length) - have);
    if (body == tovhost::IoResult::ok)
        return packet;
    failure->kind = ReceiveFailure::BODY;
    failure->result = body == tovhost::IoResult::error ? -1 : 0;
    int error = errno; // the read's, for whoever reports it
    free(packet);
    errno = error;
    return nullptr;
}

} // namespace

uint8_t* receive_whole_packet(int fd, ReceiveFailure* failure)
{
    int32_t length;
    ssize_t r = read(fd, &length, sizeof(length));
    if (r != static_cast<ssize_t>(sizeof(length))) {
        failure->kind = ReceiveFailure::LENGTH_WORD;
        failure->result = static_cast<int>(r);
        return nullptr;
    }
    uint8_t* packet = new_packet(length, failure);
    if (!packet)
        return nullptr;
    return complete_packet(fd, packet, sizeof(length), failure);
}

PacketReceiver::~PacketReceiver()
{
    free(bytes_);
}

// Makes sure a whole length word is buffered. With nothing buffered it waits
// for the client as the one read of the length word did; with part of one
// buffered it takes what has already arrived behind it and does not wait.
bool PacketReceiver::fill_length_word(int fd, ReceiveFailure* failure)
{
    size_t have = end_ - start_;
    if (have >= sizeof(int32_t))
        return true;
    memmove(bytes_, bytes_ + start_, have);
    start_ = 0;
    end_ = have;
    ssize_t r;
    do {
        r = have == 0 ? read(fd, bytes_, large_last_ ? kLargeFollowRead : kBufferSize)
                      : recv(fd, bytes_ + have, kBufferSize - have, MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR && have > 0);
    if (r > 0)
        end_ += static_cast<size_t>(r);
    if (end_ >= sizeof(int32_t))
        return true;
    failure->kind = ReceiveFailure::LENGTH_WORD;
    failure->result = end_ > 0 ? static_cast<int>(end_) : static_cast<int>(r);
    reset();
    return false;
}

uint8_t* PacketReceiver::receive(int fd, ReceiveFailure* failure)
{
    if (!bytes_) {
        // Nothing can be buffered yet: without the memory, this packet is read as it comes.
        bytes_ = static_cast<uint8_t*>(malloc(kBufferSize));
        if (!bytes_)
            return receive_whole_packet(fd, failure);
    }
    if (!fill_length_word(fd, failure))
        return nullptr;
    int32_t length;
    memcpy(&length, bytes_ + start_, sizeof(length));
    uint8_t* packet = new_packet(length, failure);
    if (!packet) {
        reset();
        return nullptr;
    }
    // What is buffered of the packet is copied; the rest is read straight
    // into it, as much as each read gives.
    size_t buffered = std::min(end_ - start_, static_cast<size_t>(length));
    memcpy(packet, bytes_ + start_, buffered);
    start_ += buffered;
    if (start_ == end_)
        start_ = end_ = 0;
    large_last_ = static_cast<size_t>(length) > kBufferSize;
    return complete_packet(fd, packet, buffered, failure);
}
