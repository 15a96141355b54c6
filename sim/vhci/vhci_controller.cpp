// The emulated controller's scripting interface: what tests call to queue
// work on a hub and to read what the client did with it.
#include "vhci_controller.h"

#include <chrono>

namespace tovsim {

// Takes no lock, so the caller must already hold mutex_. An index that no hub has reached yet
// gives nullptr rather than an error.
VhciHub* VhciController::find(size_t index) const { return index < hubs_.size() ? hubs_[index].get() : nullptr; }

// pred runs with mutex_ held, and std::mutex is not recursive: a pred that called a locking method
// such as hub_count() would deadlock, so the preds here use hubs_ and find() directly. At the
// timeout the result is pred's last value.
bool VhciController::wait(const std::function<bool()>& pred, int timeout_ms) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
}

void VhciController::set_next_ids(int32_t id, int32_t busnum)
{
    std::lock_guard lock(mutex_);
    next_id_ = id;
    next_busnum_ = busnum;
}

void VhciController::refuse_opens(int error)
{
    std::lock_guard lock(mutex_);
    refuse_error_ = error;
}

size_t VhciController::hub_count() const
{
    std::lock_guard lock(mutex_);
    return hubs_.size();
}

bool VhciController::wait_for_hubs(size_t n, int timeout_ms) const
{
    return wait([&] { return hubs_.size() >= n; }, timeout_ms);
}

bool VhciController::wait_for_close(size_t index, int timeout_ms) const
{
    // A hub that was never opened does not count as closed, so the wait can start before the
    // client opens it.
    return wait([&] { const VhciHub* hub = find(index); return hub && !hub->info.open; }, timeout_ms);
}

void VhciController::set_enumeration(bool on)
{
    std::lock_guard lock(mutex_);
    enumeration_ = on;
}

std::vector<VhciDevice> VhciController::devices(size_t index) const
{
    return read_hub(index, std::vector<VhciDevice> {}, [](const VhciHub& hub) {
        // Disconnected devices come first, then the current ones in port order, because
        // enumerations is a map keyed by port.
        std::vector<VhciDevice> out = hub.finished;
        for (const auto& [port, e] : hub.enumerations)
            out.push_back(e.device);
        return out;
    });
}

bool VhciController::wait_for_device(size_t index, uint8_t port, const std::function<bool(const VhciDevice&)>& pred,
                                     int timeout_ms) const
{
    return wait(
        [&] {
            const VhciHub* hub = find(index);
            if (!hub)
                return false;
            auto it = hub->enumerations.find(port);
            // pred sees the device under the lock and must not call back into the controller.
            return it != hub->enumerations.end() && pred(it->second.device);
        },
        timeout_ms);
}

uint64_t VhciController::queue_urb(size_t index, VhciUrb urb)
{
    uint64_t handle = 0;
    // The handle leaves through the capture. It stays 0 when the hub is unknown or closed, and a 0
    // from hub_queue_urb makes change_hub skip waking the waiters.
    change_hub(index, [&](VhciHub& hub) { return (handle = hub_queue_urb(hub, std::move(urb))) != 0; });
    return handle;
}

bool VhciController::queue_port_stat(size_t index, uint8_t port, uint16_t status, uint16_t change, uint8_t flags)
{
    return change_hub(index, [&](VhciHub& hub) {
        hub_queue_port_stat(hub, usb_vhci_port_stat {status, change, port, flags});
        return true;
    });
}

bool VhciController::queue_unknown_work(size_t index, int kind)
{
    return change_hub(index, [&](VhciHub& hub) {
        hub.queue.push_back(VhciWork {kind, 0, {}});
        return true;
    });
}

bool VhciController::cancel_urb(size_t index, uint64_t handle, bool at_once)
{
    return change_hub(index, [&](VhciHub& hub) { return hub_cancel_urb(hub, handle, at_once); });
}

bool VhciController::wait_for_givebacks(size_t index, size_t n, int timeout_ms) const
{
    // Uses the counter rather than the size of givebacks, so it also works with recording off.
    return wait([&] { const VhciHub* hub = find(index); return hub && hub->giveback_count >= n; }, timeout_ms);
}

bool VhciController::wait_for_port_commands(size_t index, size_t n, int timeout_ms) const
{
    // Refused commands count too, as hub_port_command records them with their error.
    return wait([&] { const VhciHub* hub = find(index); return hub && hub->commands.size() >= n; }, timeout_ms);
}

uint16_t VhciController::port_status(size_t index, uint8_t port) const
{
    return read_hub(index, uint16_t {0},
                    [&](const VhciHub& hub) { return port < hub.status.size() ? hub.status[port] : uint16_t {0}; });
}

} // namespace tovsim
