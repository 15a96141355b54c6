// The host side of the sample client's USB stick: the bridge with an
// emulated controller, tov-usb-client --storage on a backing file, and the
// transfers a host's storage driver makes, queued on the controller's hub.
#pragma once

#include "bridge_client.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace storagetest {

// Sense key, additional sense code and qualifier.
struct Sense {
    uint8_t key = 0, asc = 0, ascq = 0;
    bool operator==(const Sense&) const = default;
};

std::string sense_text(const Sense& s);

// One SCSI command through the bulk-only transport.
struct Scsi {
    int32_t cbw_status = -1;  // the wrapper's OUT URB
    std::string data;         // IN data of the data phase
    int32_t data_actual = 0;  // bytes the data phase moved
    bool data_stalled = false; // the data phase ended in a stall (cleared before the status)
    int32_t csw_status = -1;  // the status URB
    std::string csw;          // its 13 bytes
    uint32_t tag = 0, residue = 0;
    int status = -1; // bCSWStatus, -1 when there was no valid CSW
};

// The bytes of a command wrapper.
std::string cbw(uint32_t tag, uint32_t length, bool in, const std::string& cb, uint8_t lun = 0);
std::string be32(uint32_t v);
std::string be16(uint16_t v);
// READ(10) and WRITE(10) command blocks.
std::string read10(uint32_t lba, uint16_t blocks);
std::string write10(uint32_t lba, uint16_t blocks);

class StickHost {
public:
    // A backing file with content in the test's sandbox.
    explicit StickHost(const std::string& content);
    // Unplugs the stick (SIGTERM) and fails the test when the client wrote
    // to standard error (a sanitizer's report).
    ~StickHost();
    StickHost(const StickHost&) = delete;
    StickHost& operator=(const StickHost&) = delete;

    vhcitest::Bridge bridge;
    std::string file;
    std::unique_ptr<tovtest::Process> client;
    size_t hub = 0;
    uint8_t address = 0; // devadr of the URBs

    // Starts the bridge and the client (args before the socket); waits for
    // the device's port connect. With configure, sends SET_CONFIGURATION 1.
    bool start(const std::vector<std::string>& args = {}, bool configure = true);

    // What the client printed so far (for failure messages).
    std::string output() const { return client ? client->out() + client->err() : ""; }

    // Queues a URB; its handle, 0 when refused.
    uint64_t queue(tovsim::VhciUrb urb);
    // The give-back of handle, once it came.
    std::optional<tovsim::VhciGiveback> giveback(uint64_t handle, int timeout_ms = 5000);
    // Queues and waits; a URB not given back within 5 s shows status
    // -ETIMEDOUT (the controller never gives that one).
    tovsim::VhciGiveback transfer(tovsim::VhciUrb urb);

    tovsim::VhciUrb bulk_out(const std::string& data) const;
    tovsim::VhciUrb bulk_in(int32_t length) const;
    tovsim::VhciUrb control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                            uint16_t wLength) const;
    // Status of a control request without data.
    int32_t control_status(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex);
    int32_t clear_halt(uint8_t endpoint) { return control_status(0x02, 1, 0, endpoint); }
    int32_t bulk_only_reset() { return control_status(0x21, 0xff, 0, 0); }

    // A command as a host's storage driver runs it: the wrapper, the data
    // phase in URBs of at most urb_size bytes (0: one URB) until it is done
    // or ends short or stalls (the stall then cleared), and the status.
    Scsi scsi(const std::string& cb, uint32_t length, bool in, const std::string& out = {}, uint32_t urb_size = 0);
    // REQUEST SENSE (18 bytes), as the driver sends after a failed command.
    Sense request_sense();

    uint32_t next_tag = 0x100;
};

} // namespace storagetest
