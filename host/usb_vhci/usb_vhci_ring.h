// The rings between our libusb_vhci stand-in and the emulated controller
// (sim/vhci). Not part of the library's API.
//
// The give-back ring:
// The driver completes a give-back in the caller's context and wakes the
// submitter from there. Over a socket the controller would need a thread of
// its own to read each give-back and then wake whoever waits for it: one more
// thread crossing per URB. So the controller hands the library, with the
// reply to op_open (SCM_RIGHTS), a memory file holding this ring; the library
// writes the give-backs it judged itself into it (the bytes of an
// op_giveback_posted message) and wakes, through a futex in the same memory,
// the controller's threads that wait for give-backs - or, when none waits,
// the hub's draining thread. The controller judges and records the entries in
// order; before it serves any request on the hub's command connection it
// drains the ring, so give-backs keep their order with the channel's other
// requests. A library that got no ring (or finds it full) sends
// op_giveback_posted on the command connection as before.
//
// The work ring: the other way, the controller's answers to fetches (a
// WorkReply and its tail, as on the work connection), so that a thread
// queueing work hands it to a waiting fetch with a copy and a wake-up, and a
// fetch that finds answers waiting takes them without a system call. The
// library asks for it in its op_attach; it still sends its fetch requests on
// the work connection. An answer too large for the ring is sent on the work
// connection, announced in the ring by an op_work_on_channel entry in its
// place, so answers keep their order.
//
// Each ring has one writer and one reader. Entries are whole messages, each starting at
// an 8-byte boundary; one that does not fit before the end of the data area
// is preceded by a padding entry (op 0) up to the end.
#pragma once

#include "usb_vhci_proto.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace usb_vhci_ring {

constexpr uint32_t magic = 0x76726e67; // "vrng"
constexpr uint64_t data_bytes = 4u << 20;
constexpr uint64_t largest_entry = data_bytes / 2; // larger give-backs go by the socket
constexpr uint32_t pad_op = 0;
constexpr uint32_t op_work_on_channel = 100; // the next answer comes on the work connection

// Who a wake-up is for (futex bit sets).
constexpr uint32_t wake_waiters = 1; // threads waiting for what the entries bring (give-back ring)
constexpr uint32_t wake_reader = 2;  // the reader (the draining thread; the fetching thread)

struct Control {
    uint32_t magic;
    uint32_t reserved;
    uint64_t data_bytes;
    alignas(64) std::atomic<uint64_t> head; // bytes written, ever (the library)
    alignas(64) std::atomic<uint64_t> tail; // bytes consumed, ever (the controller)
    alignas(64) std::atomic<uint32_t> seq;  // the futex word: bumped after every entry and at the end
    std::atomic<uint32_t> waiters;          // threads waiting for entries other than the reader
    std::atomic<uint32_t> reader_waiting;   // the reader may be asleep
    std::atomic<uint32_t> closed;           // the controller has closed the hub
};

constexpr size_t data_offset = 256;
constexpr size_t mapping_bytes = data_offset + data_bytes;

static_assert(sizeof(Control) <= data_offset);
static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == 4);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

inline uint64_t rounded(uint64_t n) { return (n + 7) & ~uint64_t {7}; }

inline char* data_of(Control* control) { return reinterpret_cast<char*>(control) + data_offset; }

inline uint32_t* futex_word(Control* control) { return reinterpret_cast<uint32_t*>(&control->seq); }

// The memory is shared between processes: no FUTEX_PRIVATE_FLAG.
inline void wake(Control* control, uint32_t who)
{
    syscall(SYS_futex, futex_word(control), FUTEX_WAKE_BITSET, INT_MAX, nullptr, nullptr, who);
}

// Sleeps while seq still reads seen, at most until deadline (CLOCK_MONOTONIC).
inline void sleep_while(Control* control, uint32_t seen, const timespec& deadline, uint32_t who)
{
    syscall(SYS_futex, futex_word(control), FUTEX_WAIT_BITSET, seen, &deadline, nullptr, who);
}

// One message made of parts: put writes it and wakes whoever it is for.
// False when it does not fit now; nothing is written then.
struct Part {
    const void* bytes;
    size_t size;
};

// Wakes whoever the entries written are for: the waiters when there are
// any, else the reader when it said it may sleep.
inline void notify(Control* control)
{
    if (control->waiters.load(std::memory_order_seq_cst) > 0)
        wake(control, wake_waiters);
    else if (control->reader_waiting.load(std::memory_order_seq_cst))
        wake(control, wake_reader);
}

// Writes one message made of parts without waking anybody (see notify);
// keep: bytes that must stay free behind the entry.
inline bool write_entry(Control* control, const Part* parts, int count, uint64_t keep = 0)
{
    uint64_t size = 0;
    for (int i = 0; i < count; ++i)
        size += parts[i].size;
    uint64_t need = rounded(size);
    if (size < sizeof(usb_vhci_proto::Header) || need > largest_entry)
        return false;
    uint64_t head = control->head.load(std::memory_order_relaxed);
    uint64_t tail = control->tail.load(std::memory_order_acquire);
    uint64_t at = head % data_bytes;
    uint64_t pad = data_bytes - at < need ? data_bytes - at : 0;
    if (data_bytes - (head - tail) < pad + need + keep)
        return false;
    char* data = data_of(control);
    if (pad) {
        usb_vhci_proto::Header filler {static_cast<uint32_t>(pad), pad_op};
        memcpy(data + at, &filler, sizeof(filler));
        at = 0;
    }
    for (int i = 0; i < count; ++i) {
        if (parts[i].size == 0)
            continue; // an empty part may have no place at all
        memcpy(data + at, parts[i].bytes, parts[i].size);
        at += parts[i].size;
    }
    control->head.store(head + pad + need, std::memory_order_release);
    control->seq.fetch_add(1, std::memory_order_seq_cst);
    return true;
}

inline bool put(Control* control, const Part* parts, int count, uint64_t keep = 0)
{
    if (!write_entry(control, parts, count, keep))
        return false;
    notify(control);
    return true;
}

// The next entry that is not padding (padding is freed on the way), or
// nullptr when none is there or the ring holds something that is not a
// well-formed entry (broken is set then). length is the entry's message length.
inline const char* peek(Control* control, uint32_t& length, bool& broken)
{
    const char* data = data_of(control);
    uint64_t head = control->head.load(std::memory_order_acquire);
    uint64_t tail = control->tail.load(std::memory_order_relaxed);
    while (tail != head) {
        uint64_t at = tail % data_bytes;
        usb_vhci_proto::Header header;
        if (head - tail < sizeof(header) || head - tail > data_bytes || data_bytes - at < sizeof(header)) {
            broken = true;
            return nullptr;
        }
        memcpy(&header, data + at, sizeof(header));
        uint64_t span = rounded(header.length);
        if (header.length < sizeof(header) || span > head - tail || span > data_bytes - at) {
            broken = true;
            return nullptr;
        }
        if (header.op != pad_op) {
            length = header.length;
            return data + at;
        }
        tail += span;
        control->tail.store(tail, std::memory_order_release);
    }
    return nullptr;
}

// Frees the entry peek gave, of that length.
inline void release(Control* control, uint32_t length)
{
    uint64_t tail = control->tail.load(std::memory_order_relaxed);
    control->tail.store(tail + rounded(length), std::memory_order_release);
}

// Hands each entry written so far to take(message, length) and frees it.
// False when the ring holds something that is not a well-formed entry:
// nothing more is read from it then.
template <typename Take> bool drain(Control* control, Take&& take)
{
    bool broken = false;
    uint32_t length = 0;
    while (const char* entry = peek(control, length, broken)) {
        take(entry, static_cast<size_t>(length));
        release(control, length);
    }
    return !broken;
}


} // namespace usb_vhci_ring
