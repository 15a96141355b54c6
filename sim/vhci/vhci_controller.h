// Emulated virtual USB host controller: answers at a socket path (bound over
// /dev/usb-vhci in a test's mount namespace) as the usb-vhci driver answers
// the library. Hubs are numbered in the order they were opened (0, 1, ...).
// Tests script it: queue URBs, port status changes and cancels on a hub,
// then read what the client gave back and which port commands came. The hub
// model and its verdicts are in vhci_hub.h, the socket server in vhci_server.cpp.
#pragma once

#include "vhci_hub.h"

#include "common/unique_fd.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovsim {

class VhciController {
public:
    // Listens at path (replacing a stale file); check ok().
    explicit VhciController(std::string path);
    ~VhciController();
    VhciController(const VhciController&) = delete;
    VhciController& operator=(const VhciController&) = delete;

    bool ok() const { return listen_fd_.ok(); }
    const std::string& path() const { return path_; }

    // The controller id and bus number the next hub gets (otherwise ids
    // count from 0 and bus numbers from 3).
    void set_next_ids(int32_t id, int32_t busnum);
    // Opens fail with this error number from now on (0: accept again).
    void refuse_opens(int error);

    size_t hub_count() const;
    bool wait_for_hubs(size_t n, int timeout_ms = 5000) const;
    VhciHubInfo hub(size_t index) const { return read_field(index, &VhciHub::info); }
    bool wait_for_close(size_t index, int timeout_ms = 5000) const;

    // Enumeration mode: a PORT_CONNECT from the client starts what the
    // kernel's hub driver does - connection change, port reset, the standard
    // requests, then polling of the first interrupt IN endpoint.
    void set_enumeration(bool on);
    std::vector<VhciDevice> devices(size_t index) const;
    // Waits until the hub has a device on port for which pred holds.
    bool wait_for_device(size_t index, uint8_t port, const std::function<bool(const VhciDevice&)>& pred,
                         int timeout_ms = 10000) const;

    // Queues work on a hub; false when the hub is unknown or closed.
    uint64_t queue_urb(size_t index, VhciUrb urb); // the handle, 0 on failure
    bool queue_port_stat(size_t index, uint8_t port, uint16_t status, uint16_t change, uint8_t flags = 0);
    // A URB not yet fetched is completed as cancelled at once; a fetched one
    // gets cancel work for the client, or with at_once is completed as
    // cancelled too (the client's later give-back then finds it cancelled).
    // False for an unknown handle.
    bool cancel_urb(size_t index, uint64_t handle, bool at_once = false);
    // Work of a kind the library does not know (a newer driver's).
    bool queue_unknown_work(size_t index, int kind);

    // Off: give-backs are counted but not kept (for benchmarks).
    void set_recording(bool on) { recording_ = on; }
    size_t giveback_count(size_t index) const { return read_field(index, &VhciHub::giveback_count); }
    std::vector<VhciGiveback> givebacks(size_t index) const { return read_field(index, &VhciHub::givebacks); }
    bool wait_for_givebacks(size_t index, size_t n, int timeout_ms = 5000) const;
    std::vector<VhciPortCommand> port_commands(size_t index) const { return read_field(index, &VhciHub::commands); }
    bool wait_for_port_commands(size_t index, size_t n, int timeout_ms = 5000) const;
    // Work fetches answered (with or without work).
    size_t fetches(size_t index) const { return read_field(index, &VhciHub::fetches); }
    // Fetches answered "no work" when their wait ran out, and fetches that
    // the controller is waiting on now.
    size_t fetch_timeouts(size_t index) const { return read_field(index, &VhciHub::timeouts); }
    size_t waiting_fetches(size_t index) const { return read_field(index, &VhciHub::waiting); }
    // The hub's port status and change bits (ports from 1).
    uint16_t port_status(size_t index, uint8_t port) const;

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
    };

    // The socket server (vhci_server.cpp).
    void accept_loop();
    void serve(int fd);
    bool serve_command(int fd, const std::string& message, VhciHub& hub);
    void serve_work(int fd, VhciHub& hub);
    bool fetch_work(int fd, VhciHub& hub, const std::string& message);
    bool fetch_data(int fd, VhciHub& hub, const std::string& message);
    usb_vhci_proto::OpenReply open_hub(const std::string& message, VhciHub*& hub);
    VhciHub* attach(const std::string& message);

    VhciHub* find(size_t index) const;
    // Waits until pred (called with mutex_ held) holds.
    bool wait(const std::function<bool()>& pred, int timeout_ms) const;
    // What read says of the hub under the lock, or none for no such hub.
    template <typename T, typename F> T read_hub(size_t index, T none, F read) const
    {
        std::lock_guard lock(mutex_);
        const VhciHub* hub = find(index);
        return hub ? read(*hub) : none;
    }
    // A field of the hub, or its empty value for no such hub.
    template <typename T> T read_field(size_t index, T VhciHub::*field) const
    {
        return read_hub(index, T {}, [field](const VhciHub& hub) { return hub.*field; });
    }
    // Changes an open hub under the lock and tells the waiters; false for no
    // open hub, or when change says so.
    template <typename F> bool change_hub(size_t index, F change)
    {
        std::lock_guard lock(mutex_);
        VhciHub* hub = find(index);
        if (!hub || !hub->info.open || !change(*hub))
            return false;
        changed_.notify_all();
        return true;
    }

    std::string path_;
    tovhost::UniqueFd listen_fd_;
    // One lock over every hub; one condition for every change (work queued,
    // records added, hubs opened or closed, stopping).
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::unique_ptr<VhciHub>> hubs_; // never removed: a hub's address stays
    int32_t next_id_ = 0;
    int32_t next_busnum_ = 3;
    int refuse_error_ = 0;
    bool enumeration_ = false;
    std::atomic<bool> recording_ {true};
    bool stopping_ = false;
    std::list<Connection> connections_;
    std::thread acceptor_;
};

} // namespace tovsim
