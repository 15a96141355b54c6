// vhci-bridge and the sample client tov-usb-client on libusb_vhci's USB/IP
// side, with the test as the kernel: the bridge runs where /dev/usb-vhci does
// not exist and /sys/devices/platform is a tree of one vhci_hcd controller
// whose attach file is a FIFO. While the library waits to open it, the pair
// of sockets it made is in the bridge; the test takes a copy of each
// (pidfd_getfd), reads which one the library attached, and speaks USB/IP on
// it as the kernel's USB core enumerating the client's keyboard would.
#include "kernel_double.h"

#include "harness.h"

#include "common/io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace usbip_test {
namespace {

constexpr uint32_t devid = 3u << 16 | 1; // bus 3, hub port 1

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The process's sockets: descriptor number to its link text.
std::map<int, std::string> sockets_of(pid_t pid)
{
    std::map<int, std::string> found;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return found;
    while (dirent* e = readdir(d)) {
        char link[128];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), link, sizeof(link) - 1);
        if (n > 0 && std::string(link, static_cast<size_t>(n)).rfind("socket:", 0) == 0)
            found[atoi(e->d_name)] = std::string(link, static_cast<size_t>(n));
    }
    closedir(d);
    return found;
}

class BridgeOnUsbip : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string platform = sandbox.root + "/platform";
        std::string base = platform + "/vhci_hcd.0";
        ASSERT_EQ(mkdir(platform.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((base + "/usb3").c_str(), 0755), 0);
        write_file(base + "/usb3/speed", "480\n");
        write_file(base + "/usb3/busnum", "3\n");
        write_file(base + "/status", "hub port sta spd dev      sockfd local_busid\n"
                                     "hs  0000 004 000 00000000 000000 0-0\n"
                                     "hs  0001 004 000 00000000 000000 0-0\n"
                                     "ss  0002 004 000 00000000 000000 0-0\n"
                                     "ss  0003 004 000 00000000 000000 0-0\n");
        write_file(base + "/nports", "4\n");
        write_file(base + "/detach", "");
        ASSERT_EQ(mkfifo((base + "/attach").c_str(), 0600), 0);
        attach_path = base + "/attach";
        detach_path = base + "/detach";
        sandbox.without_usb_vhci = true;
        sandbox.kernel_usb_root = platform;
        socket = sandbox.root + "/bridge.sock";
        tovtest::RunOptions options;
        options.args = {socket};
        options.sandbox = &sandbox;
        bridge = std::make_unique<tovtest::Process>(tovtest::bin("vhci-bridge"), options);
        ASSERT_TRUE(bridge->wait_for_out("server listen OK\n"));
    }

    void TearDown() override
    {
        if (client)
            client->signal(SIGKILL);
        if (bridge) {
            bridge->signal(SIGTERM);
            auto result = bridge->wait(5000);
            EXPECT_EQ(result.err, "") << "the bridge wrote to standard error";
        }
    }

    void start_client(std::vector<std::string> args)
    {
        tovtest::RunOptions options;
        options.args = std::move(args);
        options.args.push_back(socket);
        client = std::make_unique<tovtest::Process>(tovtest::bin("tov-usb-client"), options);
    }

    // Waits for the library's attach, takes the kernel's end of it and
    // returns the line written to the attach file.
    std::string take_kernel_end()
    {
        // Listening and client sockets, then the pair made for the port.
        if (!tovtest::eventually([&] { return sockets_of(bridge->pid()).size() >= 4; }))
            return "the library made no socket pair";
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, bridge->pid(), 0));
        if (pidfd < 0)
            return std::string("pidfd_open: ") + strerror(errno);
        std::map<int, int> copies;
        for (const auto& [fd, link] : sockets_of(bridge->pid())) {
            int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
            if (copy >= 0)
                copies[fd] = copy;
        }
        close(pidfd);
        // The library's open of the FIFO has waited for this reader.
        int fifo = open(attach_path.c_str(), O_RDONLY | O_CLOEXEC);
        std::string line;
        char buffer[128];
        ssize_t n;
        while ((n = read(fifo, buffer, sizeof(buffer))) > 0)
            line.append(buffer, static_cast<size_t>(n));
        close(fifo);
        std::istringstream fields(line);
        int port = -1, fd = -1;
        if (fields >> port >> fd && copies.count(fd)) {
            kernel_end.reset(copies[fd]);
            copies.erase(fd);
        }
        for (auto [number, copy] : copies)
            close(copy);
        return line;
    }

    // One request as the kernel sends it and the reply it reads.
    std::optional<ReadReply> transfer(usbip::Command c)
    {
        bool in = c.direction == usbip::dir_in;
        if (!send_bytes(kernel_end.get(), usbip::encode_command(c)))
            return std::nullopt;
        return read_reply(kernel_end.get(), in, 5000);
    }

    // The USB core's requests up to SET_CONFIGURATION, checked against what
    // the sample keyboard declares.
    void enumerate(uint32_t& seqnum)
    {
        auto r = transfer(control(++seqnum, devid, 0x80, 6, 0x0100, 0, 64));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header.command, usbip::ret_submit);
        EXPECT_EQ(r->header.seqnum, seqnum);
        EXPECT_EQ(r->header.status, 0);
        ASSERT_EQ(r->data.size(), 18u) << "the device descriptor, shorter than asked";
        EXPECT_EQ(r->data.substr(8, 4), std::string("\x55\xf0\x42\x4b", 4)) << "vendor and product";
        r = transfer(control(++seqnum, devid, 0x80, 6, 0x0200, 0, 9));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->data.size(), 9u);
        uint16_t total = static_cast<uint16_t>(static_cast<uint8_t>(r->data[2]) | static_cast<uint8_t>(r->data[3]) << 8);
        EXPECT_EQ(total, 57);
        r = transfer(control(++seqnum, devid, 0x80, 6, 0x0200, 0, total));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->data.size(), total);
        r = transfer(control(++seqnum, devid, 0x80, 6, 0x0302, 0x0409, 255));
        ASSERT_TRUE(r);
        std::string product;
        for (size_t i = 2; i + 1 < r->data.size(); i += 2)
            product.push_back(r->data[i]);
        EXPECT_EQ(product, "TOV Sample Keyboard");
        r = transfer(control(++seqnum, devid, 0x00, 9, 1, 0, 0));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header.status, 0);
        EXPECT_EQ(r->header.actual_length, 0);
        r = transfer(control(++seqnum, devid, 0x80, 6, 0x0600, 0, 10));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header.status, -EPIPE) << "no device qualifier: the client stalls";
    }

    usbip::Command keyboard_poll(uint32_t seqnum)
    {
        usbip::Command c = submit(seqnum, devid, usbip::dir_in, 1, 8);
        c.interval = 10;
        return c;
    }

    tovtest::Sandbox sandbox;
    std::string socket, attach_path, detach_path;
    std::unique_ptr<tovtest::Process> bridge, client;
    tovhost::UniqueFd kernel_end;
};

TEST_F(BridgeOnUsbip, TheKeyboardIsEnumeratedItsKeyReadAndItsUnplugDetachesThePort)
{
    start_client({"--ports", "2", "--port", "1", "--keys", "a"});
    std::string line = take_kernel_end();
    ASSERT_TRUE(kernel_end.ok()) << line;
    std::istringstream fields(line);
    int port = -1, fd = -1, speed = -1;
    unsigned id = 0;
    ASSERT_TRUE(fields >> port >> fd >> id >> speed) << line;
    EXPECT_EQ(port, 0) << "the first free high-speed port";
    EXPECT_EQ(id, devid);
    EXPECT_EQ(speed, 2) << "full speed, as the client connected";
    uint32_t seqnum = 0;
    enumerate(seqnum);
    auto r = transfer(keyboard_poll(++seqnum));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->data.size(), 8u);
    EXPECT_EQ(r->data[2], 4) << "the key a";
    r = transfer(keyboard_poll(++seqnum));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, std::string(8, '\0')) << "released";
    // The client holds the next poll, has no key left and unplugs.
    ASSERT_TRUE(send_bytes(kernel_end.get(), usbip::encode_command(keyboard_poll(++seqnum))));
    EXPECT_TRUE(sees_end(kernel_end.get(), 5000)) << "the kernel's side of the port ends";
    auto done = client->wait(10000);
    EXPECT_EQ(done.exit_code, 0) << done.out << done.err;
    EXPECT_NE(done.out.find("port 1 reset done\n"), std::string::npos) << done.out;
    EXPECT_NE(done.out.find("control: SET_ADDRESS 1\n"), std::string::npos) << done.out;
    EXPECT_NE(done.out.find("key report: code 4"), std::string::npos) << done.out;
    EXPECT_NE(done.out.find("done\n"), std::string::npos) << "the held poll was cancelled: " << done.out;
    EXPECT_EQ(read_file(detach_path), "0");
    EXPECT_TRUE(bridge->wait_for_out("[PORT_CONNECT][1], ret = 0\n"));
    EXPECT_TRUE(bridge->wait_for_out("[PORT_DISCONNECT][1], ret = 0\n"));
}

TEST_F(BridgeOnUsbip, UnlinkReachesTheClientAndAKilledClientDetachesThePort)
{
    start_client({"--port", "1", "--keys", "", "--stay"});
    std::string line = take_kernel_end();
    ASSERT_TRUE(kernel_end.ok()) << line;
    uint32_t seqnum = 0;
    enumerate(seqnum);
    uint32_t poll = ++seqnum;
    ASSERT_TRUE(send_bytes(kernel_end.get(), usbip::encode_command(keyboard_poll(poll))));
    EXPECT_TRUE(quiet(kernel_end.get(), 300)) << "no key: the client holds the poll";
    ASSERT_TRUE(send_bytes(kernel_end.get(), usbip::encode_command(unlink(++seqnum, devid, poll))));
    auto r = read_reply(kernel_end.get(), false, 5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.command, usbip::ret_unlink);
    EXPECT_EQ(r->header.seqnum, seqnum);
    EXPECT_EQ(r->header.status, -ECONNRESET);
    EXPECT_TRUE(client->wait_for_out("cancel of URB 0x"));
    // A poll under way when the client is killed.
    ASSERT_TRUE(send_bytes(kernel_end.get(), usbip::encode_command(keyboard_poll(++seqnum))));
    EXPECT_TRUE(quiet(kernel_end.get(), 200));
    client->signal(SIGKILL);
    EXPECT_TRUE(sees_end(kernel_end.get(), 5000)) << "the bridge closed the hub, which detached the port";
    EXPECT_EQ(read_file(detach_path), "0");
    EXPECT_TRUE(bridge->wait_for_out("client read thread exit\n"));
    // The next client is served on the same kernel port.
    kernel_end.reset();
    write_file(detach_path, "");
    start_client({"--port", "1", "--keys", "", "--stay"});
    line = take_kernel_end();
    ASSERT_TRUE(kernel_end.ok()) << line;
    seqnum = 100;
    enumerate(seqnum);
}

} // namespace
} // namespace usbip_test
