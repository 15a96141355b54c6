// The sample client's USB stick through the bridge, with the test playing
// the host's storage driver on the emulated controller: the SCSI commands
// and their sense, the bulk-only transport's stalls and resets, data phases
// over several URBs, and the backing file.
#include "stick_host.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <unistd.h>

using namespace storagetest;
using vhcitest::hex;

namespace {

// Bytes that differ from block to block and within each block.
std::string image(size_t size)
{
    std::string d(size, '\0');
    // The block term is needed: i * 7 alone repeats every 256 bytes, which would make all blocks
    // equal. With it, block 0 starts with byte 3 and block 1 with 131 + 3 = 134, so data read from
    // a wrong block is noticed. The pattern repeats after 256 blocks.
    for (size_t i = 0; i < size; ++i)
        d[i] = static_cast<char>((i / 512) * 131 + i * 7 + 3);
    return d;
}

// Built from a byte list rather than a string literal, so the zero bytes that fill most commands
// are kept and size() gives the true command length.
std::string cb(std::initializer_list<uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

constexpr Sense NONE {0, 0, 0};

// One command and everything expected of it. The length is what the wrapper announces, which may
// differ from what the command itself asks for; the residue is the part of it the device did not
// process.
struct Row {
    const char* what;
    std::string cb;
    uint32_t length;
    bool in;
    std::string out;
    int status;
    std::string data; // IN data expected
    uint32_t residue;
    bool stalled; // the device stalls its data phase
    Sense sense;  // what REQUEST SENSE reports after the command
};

// The length 8 is given because the literal holds zero bytes, at which a plain conversion would
// stop. The text adds 8 + 16 + 4 characters for 36 bytes in all, and 0x1f is 31, the count of
// bytes after the fifth.
const std::string inquiry_data = std::string("\x00\x80\x04\x02\x1f\x00\x00\x00", 8) + "TOV     Sample Storage  0001";
// 20 bytes: a two-byte page header and the 0x12 = 18 bytes it announces. With the four-byte mode
// header that makes 24, so the header's first byte is 0x17 = 23, the bytes that follow it, and a
// request for 192 leaves a residue of 168.
const std::string caching_page = std::string("\x08\x12\x04", 3) + std::string(17, '\0');

TEST(StorageThroughBridge, EachCommandAnswersWithItsDataStatusAndSense)
{
    const std::string content = image(64 * 512);
    StickHost host(content);
    ASSERT_TRUE(host.start({"--storage", host.file})) << host.output();
    const std::string written(512, 'W');

    // The rows share one device and run in order, so they cannot be reordered freely. The read of
    // block 5 needs the write before it, the refused eject needs the PREVENT row, and the stopped
    // and ejected states last until a later row starts or loads the medium. A refused command with
    // IN data stalls its data phase, while refused OUT data is taken whole and counted as residue.
    // Status 1 is a failed command with sense to fetch; status 2 is a phase error, where the
    // wrapper and the command disagree about the data, and leaves no sense.
    const std::vector<Row> rows = {
        {"TEST UNIT READY", cb({0x00, 0, 0, 0, 0, 0}), 0, false, "", 0, "", 0, false, NONE},
        {"INQUIRY", cb({0x12, 0, 0, 0, 36, 0}), 36, true, "", 0, inquiry_data, 0, false, NONE},
        {"INQUIRY, 8 bytes allocated", cb({0x12, 0, 0, 0, 8, 0}), 8, true, "", 0, inquiry_data.substr(0, 8), 0, false,
         NONE},
        {"INQUIRY of a vital product data page", cb({0x12, 1, 0x80, 0, 36, 0}), 36, true, "", 1, "", 36, true,
         {5, 0x24, 0}},
        {"REQUEST SENSE with nothing to report", cb({0x03, 0, 0, 0, 18, 0}), 18, true, "", 0,
         std::string("\x70\0\0\0\0\0\0\x0a", 8) + std::string(10, '\0'), 0, false, NONE},
        {"READ CAPACITY(10)", cb({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 8, true, "", 0, be32(63) + be32(512), 0, false,
         NONE},
        {"MODE SENSE(6), all pages", cb({0x1a, 0, 0x3f, 0, 192, 0}), 192, true, "", 0,
         std::string("\x17\0\0\0", 4) + caching_page, 168, false, NONE},
        {"MODE SENSE(6), header only", cb({0x1a, 0, 0x08, 0, 4, 0}), 4, true, "", 0, std::string("\x17\0\0\0", 4), 0,
         false, NONE},
        {"MODE SENSE(6), changeable values", cb({0x1a, 0, 0x48, 0, 24, 0}), 24, true, "", 0,
         std::string("\x17\0\0\0\x08\x12", 6) + std::string(18, '\0'), 0, false, NONE},
        {"MODE SENSE(6), saved values", cb({0x1a, 0, 0xc8, 0, 24, 0}), 24, true, "", 1, "", 24, true, {5, 0x39, 0}},
        {"MODE SENSE(6), a page the device lacks", cb({0x1a, 0, 0x1c, 0, 24, 0}), 24, true, "", 1, "", 24, true,
         {5, 0x24, 0}},
        {"READ(10)", read10(2, 2), 1024, true, "", 0, content.substr(1024, 1024), 0, false, NONE},
        {"WRITE(10)", write10(5, 1), 512, false, written, 0, "", 0, false, NONE},
        {"READ(10) of what was written", read10(5, 1), 512, true, "", 0, written, 0, false, NONE},
        {"PREVENT MEDIUM REMOVAL", cb({0x1e, 0, 0, 0, 1, 0}), 0, false, "", 0, "", 0, false, NONE},
        {"START STOP UNIT, eject while prevented", cb({0x1b, 0, 0, 0, 2, 0}), 0, false, "", 1, "", 0, false,
         {5, 0x53, 2}},
        {"ALLOW MEDIUM REMOVAL", cb({0x1e, 0, 0, 0, 0, 0}), 0, false, "", 0, "", 0, false, NONE},
        {"SYNCHRONIZE CACHE(10)", cb({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0, false, "", 0, "", 0, false, NONE},
        {"START STOP UNIT, stop", cb({0x1b, 0, 0, 0, 0, 0}), 0, false, "", 0, "", 0, false, NONE},
        {"TEST UNIT READY, stopped", cb({0x00, 0, 0, 0, 0, 0}), 0, false, "", 1, "", 0, false, {2, 0x04, 2}},
        {"READ(10), stopped", read10(0, 1), 512, true, "", 1, "", 512, true, {2, 0x04, 2}},
        {"START STOP UNIT, start", cb({0x1b, 0, 0, 0, 1, 0}), 0, false, "", 0, "", 0, false, NONE},
        {"START STOP UNIT, eject", cb({0x1b, 0, 0, 0, 2, 0}), 0, false, "", 0, "", 0, false, NONE},
        {"TEST UNIT READY, ejected", cb({0x00, 0, 0, 0, 0, 0}), 0, false, "", 1, "", 0, false, {2, 0x3a, 0}},
        {"START STOP UNIT, load", cb({0x1b, 0, 0, 0, 3, 0}), 0, false, "", 0, "", 0, false, NONE},
        {"TEST UNIT READY, loaded", cb({0x00, 0, 0, 0, 0, 0}), 0, false, "", 0, "", 0, false, NONE},
        {"REPORT LUNS", cb({0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}), 16, true, "", 1, "", 16, true, {5, 0x20, 0}},
        {"READ CAPACITY(16)", cb({0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}), 32, true, "", 1, "", 32,
         true, {5, 0x20, 0}},
        {"WRITE(6), its data taken and dropped", cb({0x0a, 0, 0, 1, 1, 0}), 512, false, std::string(512, 'x'), 1, "",
         512, false, {5, 0x20, 0}},
        {"READ(10) past the end", read10(63, 2), 1024, true, "", 1, "", 1024, true, {5, 0x21, 0}},
        {"READ(10) starting past the end", read10(64, 1), 512, true, "", 1, "", 512, true, {5, 0x21, 0}},
        {"WRITE(10) past the end", write10(64, 1), 512, false, std::string(512, 'x'), 1, "", 512, false, {5, 0x21, 0}},
        {"READ(10) of no blocks, no data phase", read10(0, 0), 0, true, "", 0, "", 0, false, NONE},
        {"WRITE(10) of no blocks, no data phase", write10(0, 0), 0, false, "", 0, "", 0, false, NONE},
        {"READ(10) of one block with no data phase announced", read10(0, 1), 0, true, "", 2, "", 0, false, NONE},
        {"READ(10) announced as OUT", read10(0, 1), 512, false, std::string(512, 'x'), 2, "", 512, false, NONE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // scsi() clears a halt left by a stalled data phase, so the next row starts with usable
        // endpoints.
        Scsi r = host.scsi(row.cb, row.length, row.in, row.out);
        EXPECT_EQ(r.cbw_status, 0);
        EXPECT_EQ(r.csw_status, 0);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(hex(r.data), hex(row.data));
        EXPECT_EQ(r.residue, row.residue);
        EXPECT_EQ(r.data_stalled, row.stalled);
        // Fetching the sense after every row, including those that pass, shows that a success
        // leaves none and that an error does not carry over into the next row.
        EXPECT_EQ(sense_text(host.request_sense()), sense_text(row.sense));
    }

    // Only the one WRITE(10) that passed changed the file.
    std::string expected = content;
    // Block 5 starts at byte 2560. The refused writes sent 'x' bytes, so one of them reaching the
    // file would break the comparison.
    expected.replace(5 * 512, 512, written);
    EXPECT_TRUE(tovtest::eventually([&] { return tovtest::read_file(host.file) == expected; }));
}

TEST(StorageThroughBridge, AReadOnlyBackingFileRefusesWritesAndSaysSo)
{
    const std::string content = image(16 * 512);
    StickHost host(content);
    ASSERT_TRUE(host.start({"--storage", host.file, "--read-only"}));
    EXPECT_TRUE(host.client->wait_for_out(", 16 blocks of 512 bytes, read-only\n")) << host.output();

    // The same request as in the table above, but here only the mode header matters: its third
    // byte carries the write-protect bit.
    Scsi mode = host.scsi(cb({0x1a, 0, 0x3f, 0, 192, 0}), 192, true);
    ASSERT_EQ(mode.status, 0);
    ASSERT_GE(mode.data.size(), 4u);
    // The cast is needed where char is signed: 0x80 would otherwise compare as -128.
    EXPECT_EQ(static_cast<uint8_t>(mode.data[2]), 0x80) << "write protected";

    // The device has to take all 1024 bytes although it refuses the command; the refusal comes
    // only with the status, and the residue equals the full length.
    Scsi write = host.scsi(write10(1, 2), 1024, false, std::string(1024, 'W'));
    EXPECT_EQ(write.data_actual, 1024) << "the data phase runs its whole length";
    EXPECT_FALSE(write.data_stalled);
    EXPECT_EQ(write.status, 1);
    EXPECT_EQ(write.residue, 1024u) << "none of it written";
    // The sense belongs to the command just before it, so it is fetched before the READ is sent.
    EXPECT_EQ(sense_text(host.request_sense()), "7/27/00") << "data protect, write protected";

    Scsi read = host.scsi(read10(1, 2), 1024, true);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.data, content.substr(512, 1024));
    EXPECT_EQ(tovtest::read_file(host.file), content);
}

// A wrapper the device cannot take stalls both bulk endpoints; clearing a
// halt does not help until the bulk-only reset, after which the host clears
// both halts and the next command runs.
TEST(StorageThroughBridge, ABadCommandWrapperStallsBothEndpointsUntilResetRecovery)
{
    StickHost host(image(16 * 512));
    ASSERT_TRUE(host.start({"--storage", host.file}));
    // A valid 31-byte wrapper around TEST UNIT READY. Each bad wrapper is this one with a single
    // thing changed, so the stall can only come from that change.
    const std::string good = cbw(7, 0, false, cb({0, 0, 0, 0, 0, 0}));
    std::string bad_signature = good;
    // Byte 3 is the last letter of the signature "USBC".
    bad_signature[3] = 'X';
    std::string no_command = good;
    // Byte 14 holds the command length, after the signature, tag and length of four bytes each and
    // the flags and unit bytes. The valid range is 1 to 16, so 0 and 17 test both sides of it.
    no_command[14] = 0;
    std::string long_command = good;
    long_command[14] = 17;
    const std::vector<std::pair<const char*, std::string>> wrappers = {
        {"bad signature", bad_signature},
        {"30 bytes", good.substr(0, 30)},
        {"32 bytes", good + '\0'},
        {"command length 0", no_command},
        {"command length 17", long_command},
    };
    // Every round ends with a full recovery and a command that passes, so the next wrapper meets a
    // device in its normal state.
    for (const auto& [what, wrapper] : wrappers) {
        SCOPED_TRACE(what);
        // The host sees success here: the wrapper is judged only after the packet has arrived, so
        // the refusal shows on the transfers that follow.
        EXPECT_EQ(host.transfer(host.bulk_out(wrapper)).status, 0) << "the packet itself is taken";
        EXPECT_EQ(host.transfer(host.bulk_in(13)).status, -EPIPE);
        EXPECT_EQ(hex(host.transfer(host.control(0x82, 0, 0, 0x81, 2)).data), "01 00") << "GET_STATUS shows the halt";
        EXPECT_EQ(host.clear_halt(0x81), 0);
        // The clear request itself succeeds, yet the endpoint stalls again. A host that only
        // clears halts therefore never gets a status for the bad wrapper.
        EXPECT_EQ(host.transfer(host.bulk_in(13)).status, -EPIPE) << "the halt holds until the reset";
        // The valid wrapper is refused as well, which shows that the OUT endpoint is halted too.
        EXPECT_EQ(host.transfer(host.bulk_out(good)).status, -EPIPE);

        // The order matters: halts cleared before the reset come back, and the reset alone does
        // not lift them. Only the reset followed by both clears, IN 0x81 and OUT 0x02, makes the
        // device take commands again.
        EXPECT_EQ(host.bulk_only_reset(), 0);
        EXPECT_EQ(host.transfer(host.bulk_in(13)).status, -EPIPE) << "the reset keeps the halts";
        EXPECT_EQ(host.clear_halt(0x81), 0);
        EXPECT_EQ(host.clear_halt(0x02), 0);
        Scsi r = host.scsi(cb({0, 0, 0, 0, 0, 0}), 0, false);
        EXPECT_EQ(r.cbw_status, 0);
        EXPECT_EQ(r.status, 0);
    }
    EXPECT_TRUE(host.client->wait_for_out("storage: bad command wrapper (30 bytes)")) << host.output();
}

// The host's driver splits a large transfer into several URBs; the device
// takes and fills them in order, and the file is read and written at the
// right places.
TEST(StorageThroughBridge, DataPhasesSpanSeveralUrbs)
{
    const std::string content = image(256 * 512);
    StickHost host(content);
    ASSERT_TRUE(host.start({"--storage", host.file}));
    // Exactly 64 * 512 bytes, shifted by 77 against the file's own pattern. Unshifted data could
    // match what the file already holds, and a lost write would go unnoticed.
    std::string data = image(64 * 512 + 77).substr(77);

    // 32768 bytes in URBs of 4096 make eight transfers of eight blocks each.
    Scsi write = host.scsi(write10(16, 64), 64 * 512, false, data, 4096);
    EXPECT_EQ(write.data_actual, 64 * 512);
    EXPECT_EQ(write.status, 0);
    EXPECT_EQ(write.residue, 0u);

    // The read is split differently from the write: two URBs of 12288 bytes and a last one of
    // 8192. Data put together wrongly at an URB boundary would not cancel out between the two.
    Scsi read = host.scsi(read10(16, 64), 64 * 512, true, "", 12288);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.residue, 0u);
    EXPECT_TRUE(read.data == data) << "read back as written";

    std::string expected = content;
    // The whole file is compared, so bytes written before block 16 or after block 79 would show as
    // well.
    expected.replace(16 * 512, data.size(), data);
    EXPECT_TRUE(tovtest::read_file(host.file) == expected);
}

TEST(StorageThroughBridge, ABulkOnlyResetInTheMiddleOfACommandStartsAfresh)
{
    const std::string content = image(32 * 512);
    StickHost host(content);
    ASSERT_TRUE(host.start({"--storage", host.file}));

    // A WRITE of 8 blocks of which only 4 came.
    ASSERT_EQ(host.transfer(host.bulk_out(cbw(1, 4096, false, write10(0, 8)))).status, 0);
    ASSERT_EQ(host.transfer(host.bulk_out(std::string(2048, 'A'))).status, 0);
    EXPECT_EQ(host.bulk_only_reset(), 0);
    // Without the reset the device would still be waiting for the other 2048 bytes and would take
    // this wrapper as data. No halt needs clearing, as nothing has stalled.
    Scsi ready = host.scsi(cb({0, 0, 0, 0, 0, 0}), 0, false);
    EXPECT_EQ(ready.status, 0) << "a new command after the reset";

    // A READ of 8 blocks of which only 2 were fetched.
    ASSERT_EQ(host.transfer(host.bulk_out(cbw(2, 4096, true, read10(8, 8)))).status, 0);
    // Leaves 3072 of the 4096 bytes unfetched. Were they still queued after the reset, the next
    // command would receive them in place of its own data.
    ASSERT_EQ(host.transfer(host.bulk_in(1024)).buffer_actual, 1024);
    EXPECT_EQ(host.bulk_only_reset(), 0);
    Scsi read = host.scsi(read10(0, 8), 4096, true);
    EXPECT_EQ(read.status, 0);
    // Blocks 0 to 3 hold the data that came before the reset, and blocks 4 to 7 are unchanged,
    // though the WRITE had named them too.
    std::string expected = std::string(2048, 'A') + content.substr(2048);
    EXPECT_TRUE(read.data == expected.substr(0, 4096)) << "what came before the reset was written";
    EXPECT_TRUE(tovtest::read_file(host.file) == expected);
    EXPECT_TRUE(host.client->wait_for_out("storage: bulk-only reset in the middle of a command")) << host.output();
}

// The last partial block of the file lies outside the medium: it is neither
// read nor written.
TEST(StorageThroughBridge, ThePartialLastBlockOfTheFileIsNotPartOfTheMedium)
{
    // 2148 bytes, of which 2148 / 512 = 4 whole blocks count; the last 100 bytes make no block.
    const std::string content = image(4 * 512 + 100);
    StickHost host(content);
    ASSERT_TRUE(host.start({"--storage", host.file}));
    EXPECT_TRUE(host.client->wait_for_out(", 4 blocks of 512 bytes\n")) << host.output();

    Scsi capacity = host.scsi(cb({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 8, true);
    // READ CAPACITY reports the last block's address and not the count, so four blocks give 3.
    EXPECT_EQ(hex(capacity.data), hex(be32(3) + be32(512)));
    // Block 3 exists and block 4 does not. The command is refused as a whole, not shortened to the
    // part that fits.
    EXPECT_EQ(host.scsi(read10(3, 2), 1024, true).status, 1);
    EXPECT_EQ(sense_text(host.request_sense()), "5/21/00");
    // The last whole block can still be written, so the limit is not one block too low.
    EXPECT_EQ(host.scsi(write10(3, 1), 512, false, std::string(512, 'Z')).status, 0);

    std::string expected = content;
    expected.replace(3 * 512, 512, std::string(512, 'Z'));
    EXPECT_TRUE(tovtest::read_file(host.file) == expected) << "the 100 bytes after the last block are untouched";
}

TEST(StorageThroughBridge, AFileSmallerThanABlockIsRefused)
{
    std::string dir = testing::TempDir();
    std::string file = dir + "/tiny-" + std::to_string(getpid()) + ".img";
    // 511 bytes is the largest size that must be refused. The process id in the name keeps test
    // runs at the same time apart.
    ASSERT_TRUE(tovtest::write_file(file, std::string(511, 'x')));
    tovtest::RunOptions options;
    // No bridge is started for this socket path. The exact error text below shows that the file's
    // size is what ends the client, not a failed connection.
    options.args = {"--storage", file, dir + "/no-bridge.sock"};
    auto result = tovtest::run(tovtest::bin("tov-usb-client"), options);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "tov-usb-client: " + file + " holds less than one block of 512 bytes\n");
    unlink(file.c_str());
}

// Compared as a whole, so the order counts too: the device descriptor is read once before
// SET_ADDRESS and once after it.
const std::vector<std::string> enumeration_steps = {
    "port reset",
    "GET_DESCRIPTOR device (64)",
    "SET_ADDRESS",
    "GET_DESCRIPTOR device (18)",
    "GET_DESCRIPTOR configuration (9)",
    "GET_DESCRIPTOR configuration (all)",
    "GET_DESCRIPTOR string 0",
    "GET_DESCRIPTOR product string",
    "SET_CONFIGURATION",
};

// The emulated controller enumerates the stick as a hub driver does; one
// write and one read go to the address it gave; SIGTERM unplugs the stick
// and the client ends with the file flushed.
TEST(StorageThroughBridge, TheStickEnumeratesServesAReadAndAWriteAndLeavesOnSigterm)
{
    const std::string content = image(128 * 512);
    StickHost host(content);
    // Switched on before the client starts, so that the controller already enumerates when the
    // stick appears on its port.
    host.bridge.controller->set_enumeration(true);
    // With false, start() leaves out its own SET_CONFIGURATION, which here is a step of the
    // controller's enumeration.
    ASSERT_TRUE(host.start({"--storage", host.file}, false));
    // A failure ends the wait as well, so a broken enumeration is reported at once through
    // d.failure instead of as a timeout.
    ASSERT_TRUE(host.bridge.controller->wait_for_device(0, 1, [](const tovsim::VhciDevice& d) {
        return d.enumerated || !d.failure.empty();
    })) << host.output();
    const tovsim::VhciDevice d = host.bridge.controller->devices(0).at(0);
    EXPECT_EQ(d.failure, "");
    EXPECT_EQ(d.steps, enumeration_steps);
    EXPECT_EQ(d.vendor, 0xf055);
    EXPECT_EQ(d.product, 0x4d53);
    EXPECT_EQ(d.device_class, 0);
    EXPECT_EQ(d.interface_class, 8) << "mass storage";
    // The configuration and interface descriptors take 9 bytes each and the two bulk endpoint
    // descriptors 7 each: 9 + 9 + 14 = 32.
    EXPECT_EQ(d.total_length, 32);
    EXPECT_EQ(d.interfaces, 1);
    EXPECT_EQ(d.configuration, 1);
    EXPECT_EQ(d.product_name, "TOV Sample Storage");
    EXPECT_EQ(d.interrupt_in, 0) << "no interrupt endpoint to poll";
    EXPECT_EQ(host.bridge.controller->port_status(0, 1) & USB_VHCI_PORT_STAT_HIGH_SPEED, USB_VHCI_PORT_STAT_HIGH_SPEED);

    // The device has left the address it had before enumeration. The URB builders copy this field,
    // so it must be set before the first transfer.
    host.address = d.address;
    // The request returns the highest unit number and not a count, so 0 means one unit.
    EXPECT_EQ(hex(host.transfer(host.control(0xa1, 0xfe, 0, 0, 1)).data), "00") << "one logical unit";
    // 8192 bytes, shifted by 5 so that they differ from what blocks 100 to 115 already hold.
    const std::string data = image(16 * 512 + 5).substr(5);
    EXPECT_EQ(host.scsi(write10(100, 16), 8192, false, data).status, 0);
    Scsi read = host.scsi(read10(100, 16), 8192, true);
    EXPECT_EQ(read.status, 0);
    EXPECT_TRUE(read.data == data);

    host.client->signal(SIGTERM);
    auto result = host.client->wait(10000);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("port 1: storage unplugged on signal 15\n"), std::string::npos) << result.out;
    EXPECT_TRUE(host.bridge.controller->wait_for_device(0, 1, [](const tovsim::VhciDevice& d) { return d.disconnected; }));
    std::string expected = content;
    expected.replace(100 * 512, data.size(), data);
    // Read only after the client has ended, so this also covers what it had to flush on its way
    // out.
    EXPECT_TRUE(tovtest::read_file(host.file) == expected);
}

} // namespace
