#include "packet_receiver.h"

#include "common/io.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

// Makes sure a whole length word is buffered. With nothing buffered it waits
// for the client as the one read of the length word did; with part of one
// buffered it takes what has already arrived behind it and does not wait.
bool PacketReceiver::fill_length_word(int fd, ReceiveFailure* failure)
{
    size_t have = end_ - start_;
    if (have >= sizeof(int32_t))
        return true;
    if (!bytes_)
        bytes_ = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
    memmove(bytes_.get(), bytes_.get() + start_, have);
    start_ = 0;
    end_ = have;
    ssize_t r;
    do {
        r = have == 0 ? read(fd, bytes_.get(), large_last_ ? kLargeFollowRead : kBufferSize)
                      : recv(fd, bytes_.get() + have, kBufferSize - have, MSG_DONTWAIT);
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
    if (!fill_length_word(fd, failure))
        return nullptr;
    int32_t length;
    memcpy(&length, bytes_.get() + start_, sizeof(length));
    if (length <= static_cast<int32_t>(sizeof(length))) {
        failure->kind = ReceiveFailure::LENGTH_WORD;
        failure->result = sizeof(length);
        reset();
        return nullptr;
    }
    auto* packet = static_cast<uint8_t*>(malloc(static_cast<size_t>(length)));
    if (!packet) {
        failure->kind = ReceiveFailure::NO_MEMORY;
        failure->length = length;
        reset();
        return nullptr;
    }
    // What is buffered of the packet is copied; the rest is read straight
    // into it, as much as each read gives.
    size_t buffered = std::min(end_ - start_, static_cast<size_t>(length));
    memcpy(packet, bytes_.get() + start_, buffered);
    start_ += buffered;
    if (start_ == end_)
        start_ = end_ = 0;
    large_last_ = static_cast<size_t>(length) > kBufferSize;
    if (buffered < static_cast<size_t>(length)) {
        tovhost::IoResult body = tovhost::read_full(fd, packet + buffered, static_cast<size_t>(length) - buffered);
        if (body != tovhost::IoResult::ok) {
            failure->kind = ReceiveFailure::BODY;
            failure->result = body == tovhost::IoResult::error ? -1 : 0;
            int error = errno; // the read's, for whoever reports it
            free(packet);
            errno = error;
            return nullptr;
        }
    }
    return packet;
}
