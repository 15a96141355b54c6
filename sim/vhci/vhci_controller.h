// Emulated virtual USB host controller: answers at a socket path (bound over
// /dev/usb-vhci in a test's mount namespace) as the usb-vhci driver answers
// the library. Hubs are numbered in the order they were opened (0, 1, ...).
//
// Tests script it: queue URBs, port status changes and cancels on a hub,
// then read what the client gave back and which port commands came. Like the
// driver it checks the library's arguments (ports 1 to the hub's count, data
// rate up to 2, 1 to 31 ports per hub), completes a URB cancelled before it
// was fetched itself (a later give-back of it succeeds), and refuses
// give-backs and data fetches of handles it does not know with ENOENT, and
// give-backs whose data or descriptors do not fit the URB with EINVAL.
// Give-backs that the library judged itself (fetched URBs that fit) come
// without a reply, through a ring in memory shared with the library, and are
// judged and recorded here all the same, by whichever thread waits for
// give-backs (or the hub's draining thread when none does).
#pragma once

#include "libusb_vhci.h"
#include "usb_vhci_ring.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tovsim {

struct VhciIsoPacket {
    uint32_t offset = 0;
    int32_t length = 0;
};

// A URB that the controller queues for the client.
struct VhciUrb {
    uint64_t handle = 0; // 0: the controller picks one
    uint8_t type = USB_VHCI_URB_TYPE_CONTROL;
    uint8_t devadr = 0;
    uint8_t epadr = 0; // bit 7: IN
    int32_t buffer_length = 0;
    int32_t interval = 0;
    uint16_t flags = 0;
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    std::string out_data;              // OUT: the data for the device (padded to buffer_length)
    std::vector<VhciIsoPacket> iso;    // isochronous packets
};

struct VhciIsoResult {
    int32_t actual = 0;
    int32_t status = 0; // kernel error
};

// A URB the client gave back, as the driver received it.
struct VhciGiveback {
    uint64_t handle = 0;
    int32_t status = 0; // kernel error: 0, -EPIPE, ...
    int32_t buffer_actual = 0;
    int32_t packet_count = 0;
    int32_t error_count = 0;
    std::string data; // IN data
    std::vector<VhciIsoResult> iso;
    bool after_cancel = false; // the controller had completed it as cancelled already
    int error = 0;             // what the controller answered (0, ECANCELED, EINVAL)
};

struct VhciPortCommand {
    uint8_t command = 0; // usb_vhci_proto::PortCommand
    uint8_t port = 0;
    uint8_t value = 0;
    int error = 0; // what the controller answered
};

// A device that the controller enumerated (or tried to) on a port, as the
// kernel's hub driver would have learnt it.
struct VhciDevice {
    uint8_t port = 0;
    uint8_t address = 0; // given with SET_ADDRESS
    uint8_t max_packet0 = 0;
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint8_t device_class = 0;
    uint8_t interface_class = 0; // of the first interface
    uint16_t total_length = 0;   // of the configuration
    uint8_t interfaces = 0;
    uint8_t configuration = 0;   // the value set with SET_CONFIGURATION
    uint16_t language = 0;       // the first of string 0
    std::string product_name;
    uint8_t interrupt_in = 0;    // the first interrupt IN endpoint, 0: none
    uint16_t interrupt_size = 0;
    std::vector<std::string> steps; // the requests that succeeded, in order
    bool enumerated = false;        // every step done
    std::string failure;            // the step that failed or stalled
    bool disconnected = false;
    std::vector<std::string> reports; // interrupt IN data after enumeration
    size_t cancels = 0;               // URBs cancelled at the disconnect
};

struct VhciHubInfo {
    int32_t id = 0;
    int32_t busnum = 0;
    uint8_t ports = 0;
    std::string bus_id;
    bool open = false;
};

class MessageReader; // whole messages through a buffer (the work channel's requests)

class VhciController {
public:
    // Listens at path (replacing a stale file); check ok().
    explicit VhciController(std::string path);
    ~VhciController();
    VhciController(const VhciController&) = delete;
    VhciController& operator=(const VhciController&) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    const std::string& path() const { return path_; }

    // The controller id and bus number the next hub gets (otherwise ids
    // count from 0 and bus numbers from 3).
    void set_next_ids(int32_t id, int32_t busnum);
    // Opens fail with this error number from now on (0: accept again).
    void refuse_opens(int error);

    size_t hub_count() const;
    bool wait_for_hubs(size_t n, int timeout_ms = 5000) const;
    VhciHubInfo hub(size_t index) const;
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
    size_t giveback_count(size_t index) const;
    std::vector<VhciGiveback> givebacks(size_t index) const;
    bool wait_for_givebacks(size_t index, size_t n, int timeout_ms = 5000) const;
    std::vector<VhciPortCommand> port_commands(size_t index) const;
    bool wait_for_port_commands(size_t index, size_t n, int timeout_ms = 5000) const;
    // Work fetches answered (with or without work) and work not yet fetched.
    size_t fetches(size_t index) const;
    size_t pending_work(size_t index) const;
    // Fetches answered "no work" when their wait ran out, and fetches that
    // the controller has read and not yet answered.
    size_t fetch_timeouts(size_t index) const;
    size_t waiting_fetches(size_t index) const;
    // The hub's port status and change bits (ports from 1).
    uint16_t port_status(size_t index, uint8_t port) const;

private:
    struct Work {
        int kind = 0;
        uint64_t handle = 0;
        usb_vhci_port_stat port_stat {};
    };
    struct WaitingFetch {
        std::chrono::steady_clock::time_point deadline;
        bool valid = true; // false: a malformed request, answered EINVAL in its turn
    };
    enum class UrbState { queued, fetched, cancelling };
    struct Urb {
        VhciUrb urb;
        UrbState state = UrbState::queued;
    };
    enum class Step {
        reset,
        device_64,
        set_address,
        device_18,
        config_9,
        config_all,
        string_0,
        product,
        set_configuration,
        polling,
        done,
    };
    struct Enumeration {
        VhciDevice device;
        Step step = Step::reset;
        std::set<uint64_t> urbs; // pending URBs of the device
        uint8_t product_index = 0;
        uint8_t config_value = 0;
        uint8_t interval = 0;
    };
    struct Hub {
        VhciHubInfo info;
        std::map<uint8_t, Enumeration> enumerations; // by port
        std::vector<VhciDevice> finished;            // devices that were disconnected
        uint8_t next_address = 1;
        uint64_t token = 0;
        std::deque<Work> queue;
        int work_fd = -1;                  // the work channel while it is served
        std::deque<WaitingFetch> waiting;  // fetches read and not yet answered, oldest first
        bool writing = false;              // the channel's thread writes a reply without the lock
        std::string direct_reply;          // replies written by threads queueing work
        std::map<uint64_t, Urb> urbs;
        std::set<uint64_t> cancelled;
        std::vector<VhciGiveback> givebacks;
        std::vector<VhciPortCommand> commands;
        std::vector<uint16_t> status, change; // index 0 unused
        size_t fetches = 0;
        size_t timeouts = 0;
        size_t giveback_count = 0;
        uint64_t next_handle = 0x1000;
        // The give-back ring shared with the library (see usb_vhci_ring.h),
        // its memory file, and the thread that drains it when nobody waits.
        usb_vhci_ring::Control* ring = nullptr;
        int ring_fd = -1;
        // The work ring, and whether the library reads its answers there.
        usb_vhci_ring::Control* work_ring = nullptr;
        int work_ring_fd = -1;
        bool work_ring_used = false;
        bool defer_wake = false; // answers written now wake the library once the lock is let go
        bool wake_due = false;
        std::thread drainer;
        std::atomic<uint32_t> drained_seq {0}; // the ring's seq when it was last drained
        std::atomic<bool> drainer_stop {false};
        ~Hub();
    };
    struct Connection {
        int fd = -1;
        std::thread thread;
    };

    void accept_loop();
    void serve(int fd);
    bool serve_command(int fd, const std::string& message, int& hub);
    void serve_work(int fd, int hub);
    bool read_fetches(MessageReader& requests, Hub& hub);
    std::string open_hub(const std::string& message, int& hub);
    int attach(const std::string& message);
    void error_reply(std::string& out, int error);
    int giveback(int hub, const std::string& message);
    int giveback_locked(Hub& hub, const char* message, size_t size);
    // The give-back ring (the caller of the _locked ones holds mutex_).
    bool make_rings(Hub& hub);
    bool ring_answer_locked(Hub& hub, const std::string& reply);
    void drain_locked(Hub& hub);
    void drain_loop(Hub& hub);
    void stop_drainer(Hub& hub);
    bool wait_ring(Hub& hub, const std::function<bool()>& pred, int timeout_ms);
    VhciController& self() const { return const_cast<VhciController&>(*this); }
    int port_command(int hub, const std::string& message);
    void close_hub(int hub);
    // Enumeration (the caller holds mutex_).
    void enumeration_connect(Hub& hub, uint8_t port);
    void enumeration_reset_done(Hub& hub, uint8_t port, bool enabled);
    void enumeration_disconnect(Hub& hub, uint8_t port);
    void enumeration_giveback(Hub& hub, const VhciGiveback& record);
    void enumeration_request(Hub& hub, Enumeration& e);
    void enumeration_answer(Hub& hub, Enumeration& e, const VhciGiveback& record);
    // Reads a step's answer into the device and names the next step; false
    // for a bad descriptor.
    bool enumeration_read(Hub& hub, Enumeration& e, const std::string& data, Step& next);
    bool take_work_locked(Hub& hub, std::string& out);
    size_t next_tail_size(const Hub& hub) const;
    void work_queued_locked(Hub& hub);
    uint64_t queue_locked(Hub& hub, VhciUrb urb);
    void queue_port_stat_locked(Hub& hub, uint8_t port);
    bool cancel_locked(Hub& hub, uint64_t handle, bool at_once);
    Hub* find(size_t index);
    const Hub* find(size_t index) const;
    bool wait(const std::function<bool()>& pred, int timeout_ms) const;

    std::string path_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;    // records added, hubs opened or closed (test waits)
    std::condition_variable work_ready_;          // work queued, hub closed, stopping (fetches)
    std::vector<std::unique_ptr<Hub>> hubs_;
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
