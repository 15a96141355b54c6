/*
 * Acts as the host side of a bulk-only USB storage device: it starts the bridge and the client,
 * then exchanges URBs with the stick through the emulated controller. Tests call start() first,
 * since it creates the client and waits for its port. A request then goes through transfer(),
 * which queues one URB and polls for its giveback. scsi() builds on that to run a whole command:
 * wrapper, data phase, halt recovery and status. The address field goes into each URB, and
 * next_tag pairs every status with its wrapper.
 */
#include "stick_host.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

using vhcitest::Bytes;

namespace storagetest {

std::string sense_text(const Sense& s)
{
    char text[16];
    snprintf(text, sizeof(text), "%x/%02x/%02x", s.key, s.asc, s.ascq);
    return text;
}

std::string be32(uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

std::string read10(uint32_t lba, uint16_t blocks)
{
    // The zero bytes are added as characters, because a "\0" literal would append nothing. The sum
    // is 1 + 1 + 4 + 1 + 2 + 1 = 10 bytes.
    return std::string(1, '\x28') + '\0' + be32(lba) + '\0' + be16(blocks) + '\0';
}

std::string write10(uint32_t lba, uint16_t blocks)
{
    return std::string(1, '\x2a') + '\0' + be32(lba) + '\0' + be16(blocks) + '\0';
}

std::string cbw(uint32_t tag, uint32_t length, bool in, const std::string& cb, uint8_t lun)
{
    // The command is padded to 16 bytes for a 31-byte wrapper, while the length byte keeps the
    // unpadded cb.size().
    std::string block = cb;
    block.resize(16, '\0');
    return Bytes()
        .text("USBC")
        .u32(tag)
        .u32(length)
        .u8(in ? 0x80 : 0)
        .u8(lun)
        .u8(static_cast<uint8_t>(cb.size()))
        .text(block)
        .str();
}

StickHost::StickHost(const std::string& content)
{
    file = bridge.sandbox.root + "/stick.img";
    tovtest::write_file(file, content, 0644);
}

StickHost::~StickHost()
{
    // There is no client if start() was never called or the bridge did not come up.
    if (!client)
        return;
    client->signal(SIGTERM);
    auto result = client->wait(10000);
    EXPECT_EQ(result.err, "") << "the client wrote to standard error";
}

bool StickHost::start(const std::vector<std::string>& args, bool configure)
{
    if (!bridge.start())
        return false;
    tovtest::RunOptions options;
    options.args = args;
    options.args.push_back(bridge.socket);
    client = std::make_unique<tovtest::Process>(tovtest::bin("tov-usb-client"), options);
    // Transfers need a port that is ready, so this waits for the hub first and then for the
    // commands on it.
    if (!bridge.controller->wait_for_hubs(1) || !bridge.controller->wait_for_port_commands(hub, 1))
        return false;
    // Request 9 with value 1 is SET_CONFIGURATION; without it the bulk endpoints are not in use.
    return !configure || control_status(0x00, 9, 1, 0) == 0;
}

uint64_t StickHost::queue(tovsim::VhciUrb urb) { return bridge.controller->queue_urb(hub, std::move(urb)); }

// Polls the controller's list for the handle, and returns nothing if it has not appeared when the
// time is up.
std::optional<tovsim::VhciGiveback> StickHost::giveback(uint64_t handle, int timeout_ms)
{
    std::optional<tovsim::VhciGiveback> found;
    tovtest::eventually(
        [&] {
            for (auto& g : bridge.controller->givebacks(hub))
                if (g.handle == handle) {
                    found = g;
                    return true;
                }
            return false;
        },
        timeout_ms);
    return found;
}

tovsim::VhciGiveback StickHost::transfer(tovsim::VhciUrb urb)
{
    uint64_t handle = queue(std::move(urb));
    // A handle of 0 counts as not queued and is not waited for. The caller gets -ETIMEDOUT in both
    // cases.
    auto g = handle ? giveback(handle) : std::nullopt;
    if (g)
        return *g;
    tovsim::VhciGiveback none;
    none.handle = handle;
    none.status = -ETIMEDOUT;
    return none;
}

tovsim::VhciUrb StickHost::bulk_out(const std::string& data) const
{
    auto urb = vhcitest::out_urb(USB_VHCI_URB_TYPE_BULK, 0x02, data);
    urb.devadr = address;
    return urb;
}

tovsim::VhciUrb StickHost::bulk_in(int32_t length) const
{
    auto urb = vhcitest::in_urb(USB_VHCI_URB_TYPE_BULK, 0x81, length);
    urb.devadr = address;
    return urb;
}

tovsim::VhciUrb StickHost::control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                   uint16_t wLength) const
{
    auto urb = vhcitest::control_urb(bmRequestType, bRequest, wValue, wIndex, wLength);
    urb.devadr = address;
    return urb;
}

int32_t StickHost::control_status(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex)
{
    return transfer(control(bmRequestType, bRequest, wValue, wIndex, 0)).status;
}

// Returns early when the wrapper fails or a halt cannot be cleared; the status fields then keep
// their initial values. For OUT commands, out has to hold length bytes.
Scsi StickHost::scsi(const std::string& cb, uint32_t length, bool in, const std::string& out, uint32_t urb_size)
{
    Scsi r;
    uint32_t tag = next_tag++;
    r.cbw_status = transfer(bulk_out(cbw(tag, length, in, cb))).status;
    if (r.cbw_status != 0)
        return r;
    // An urb_size of 0 sends the data in one URB. With length 0 the loop does not run at all.
    uint32_t step = urb_size ? urb_size : std::max<uint32_t>(length, 1);
    for (uint32_t done = 0; done < length && !r.data_stalled;) {
        uint32_t n = std::min(step, length - done);
        auto g = in ? transfer(bulk_in(static_cast<int32_t>(n))) : transfer(bulk_out(out.substr(done, n)));
        r.data_stalled = g.status == -EPIPE;
        if (g.status != 0)
            break; // a failed IN URB's data is the bridge's zero filling
        r.data += g.data;
        r.data_actual += g.buffer_actual;
        done += n;
        if (g.buffer_actual < static_cast<int32_t>(n))
            break; // a short transfer ends the data phase
    }
    // After a stalled data phase the status can be read only once the halt is cleared, on the
    // endpoint that carried the data.
    if (r.data_stalled && clear_halt(in ? 0x81 : 0x02) != 0)
        return r;
    auto csw = transfer(bulk_in(13));
    r.csw_status = csw.status;
    r.csw = csw.data;
    if (r.csw.size() == 13 && r.csw.compare(0, 4, "USBS") == 0) {
        r.tag = static_cast<uint32_t>(vhcitest::i32_at(r.csw, 4));
        r.residue = static_cast<uint32_t>(vhcitest::i32_at(r.csw, 8));
        r.status = vhcitest::byte_at(r.csw, 12);
    }
    EXPECT_EQ(r.tag, tag) << "the status answers the wrapper";
    return r;
}

Sense StickHost::request_sense()
{
    Scsi r = scsi(std::string("\x03\0\0\0\x12\0", 6), 18, true);
    // Byte 13 is the last one read below, so at least 14 are needed. ff/ff/ff marks a failed
    // request; a real key has only four bits and cannot be ff.
    if (r.status != 0 || r.data.size() < 14)
        return Sense {0xff, 0xff, 0xff};
    return Sense {static_cast<uint8_t>(r.data[2] & 0x0f), static_cast<uint8_t>(r.data[12]),
                  static_cast<uint8_t>(r.data[13])};
}

} // namespace storagetest
