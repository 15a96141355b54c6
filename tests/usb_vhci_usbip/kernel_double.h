// The kernel's side of a libusb_vhci hub on the USB/IP controller, played by
// a test: the hub's Link hands the test one end of a real socketpair per
// attached port, and the test speaks USB/IP on it as vhci-hcd does.
#pragma once

#include "usbip_hub.h"
#include "usbip_wire.h"

#include "common/unique_fd.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace usbip_test {

struct Attached {
    int speed = 0;
    uint32_t devid = 0;
    int kernel_port = 0;
    std::shared_ptr<tovhost::UniqueFd> fd; // the kernel's end
};

class KernelDouble {
public:
    usbip::Link link();
    // The latest attachment, waiting up to a second for it.
    std::optional<Attached> last() const;
    size_t attach_count() const;
    std::vector<int> detached() const;
    void refuse_attach(int error) { refuse_ = error; }

private:
    mutable std::mutex mutex_;
    std::vector<Attached> attached_;
    std::vector<int> detached_;
    int next_port_ = 100;
    int refuse_ = 0;
};

// A USB/IP reply read from the kernel's end: header, IN data, descriptors.
struct ReadReply {
    usbip::Reply header;
    std::string data;
    std::vector<usbip::IsoResult> iso;
};

bool send_bytes(int fd, const std::vector<uint8_t>& bytes);
// A reply whose data is data_size bytes (the caller knows the direction and
// the lengths, as the kernel does); none within timeout_ms.
std::optional<ReadReply> read_reply(int fd, bool with_data, int timeout_ms = 2000);
// Nothing arrives within timeout_ms.
bool quiet(int fd, int timeout_ms = 200);
// The library's end is closed: the next read sees the end of the stream.
bool sees_end(int fd, int timeout_ms = 2000);

usbip::Command submit(uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t ep, int32_t length);
usbip::Command control(uint32_t seqnum, uint32_t devid, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                       uint16_t wIndex, uint16_t wLength);
usbip::Command unlink(uint32_t seqnum, uint32_t devid, uint32_t target);

} // namespace usbip_test
