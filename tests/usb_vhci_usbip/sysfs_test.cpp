// Finding a controller, attaching and detaching, against a sysfs tree laid
// out as vhci-hcd lays it out, in a temporary folder.
#include "usbip_hub.h"
#include "usbip_sysfs.h"

#include "usb_vhci_proto.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A tree of controllers: each has its high-speed ports (states) and
// super-speed ports, and two root hubs, numbered as the kernel numbers them.
class FakeSysfs {
public:
    FakeSysfs()
    {
        char pattern[] = "/tmp/usbip-sysfs-XXXXXX";
        root = mkdtemp(pattern);
    }
    ~FakeSysfs() { (void)!system(("rm -rf '" + root + "'").c_str()); }

    // states: one per port, 4 free, 6 in use.
    void add_controller(const std::vector<int>& hs, const std::vector<int>& ss)
    {
        int index = controllers_++;
        int per = static_cast<int>(hs.size());
        std::string base = root + "/vhci_hcd.0";
        mkdir(base.c_str(), 0755);
        std::string dir = root + "/vhci_hcd." + std::to_string(index);
        mkdir(dir.c_str(), 0755);
        int hs_bus = 3 + 2 * index, ss_bus = hs_bus + 1;
        for (auto [bus, speed] : {std::pair {hs_bus, 480}, std::pair {ss_bus, 5000}}) {
            std::string hub = dir + "/usb" + std::to_string(bus);
            mkdir(hub.c_str(), 0755);
            write(hub + "/speed", std::to_string(speed) + "\n");
            write(hub + "/busnum", std::to_string(bus) + "\n");
        }
        std::ostringstream status;
        status << "hub port sta spd dev      sockfd local_busid\n";
        auto line = [&](const char* kind, int port, int state) {
            char text[96];
            if (state == 6)
                snprintf(text, sizeof(text), "%s  %04d %03d 002 00030001 000007 %d-1\n", kind, port, state, hs_bus);
            else
                snprintf(text, sizeof(text), "%s  %04d %03d 000 00000000 000000 0-0\n", kind, port, state);
            status << text;
        };
        for (int i = 0; i < per; ++i)
            line("hs", index * 2 * per + i, hs[i]);
        for (int i = 0; i < static_cast<int>(ss.size()); ++i)
            line("ss", index * 2 * per + per + i, ss[i]);
        write(base + "/" + (index ? "status." + std::to_string(index) : std::string("status")), status.str());
        write(base + "/nports", std::to_string(2 * per * controllers_) + "\n");
        write(base + "/attach", "");
        write(base + "/detach", "");
    }

    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    static std::string read(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string root;

private:
    int controllers_ = 0;
};

TEST(UsbipSysfs, ModuleNotLoadedNamesModprobe)
{
    FakeSysfs sys;
    usbip::Controller c;
    std::string message;
    EXPECT_EQ(usbip::find_controller(sys.root, 1, c, message), ENODEV);
    EXPECT_EQ(message, "the kernel's USB/IP virtual host controller is not loaded (no " + sys.root +
                           "/vhci_hcd.0): load it with 'modprobe vhci-hcd'");
}

TEST(UsbipSysfs, ChoosesTheFirstControllerWithEnoughFreeHighSpeedPorts)
{
    FakeSysfs sys;
    sys.add_controller({6, 4, 6, 6}, {4, 4, 4, 4}); // one free high-speed port; super-speed ports do not count
    sys.add_controller({4, 6, 4, 4}, {6, 6, 6, 6});
    usbip::Controller c;
    std::string message;
    ASSERT_EQ(usbip::find_controller(sys.root, 1, c, message), 0) << message;
    EXPECT_EQ(c.index, 0);
    EXPECT_EQ(c.busnum, 3);
    ASSERT_EQ(usbip::find_controller(sys.root, 3, c, message), 0) << message;
    EXPECT_EQ(c.index, 1);
    EXPECT_EQ(c.busnum, 5) << "the high-speed root hub's bus";
    ASSERT_EQ(c.ports.size(), 8u);
    EXPECT_EQ(c.ports[0].port, 8);
    EXPECT_TRUE(c.ports[0].high_speed);
    EXPECT_EQ(c.ports[4].port, 12);
    EXPECT_FALSE(c.ports[4].high_speed);
}

TEST(UsbipSysfs, NoControllerWithEnoughFreePortsIsBusy)
{
    FakeSysfs sys;
    sys.add_controller({6, 6, 6, 6}, {4, 4, 4, 4});
    sys.add_controller({6, 4, 4, 6}, {4, 4, 4, 4});
    usbip::Controller c;
    std::string message;
    EXPECT_EQ(usbip::find_controller(sys.root, 3, c, message), EBUSY);
    EXPECT_EQ(message, "no USB/IP virtual host controller has 3 free high-speed ports (the most free: 2 on "
                       "vhci_hcd.1; the ports in use are listed in " +
                           sys.root + "/vhci_hcd.0/status*)");
    EXPECT_EQ(usbip::find_controller(sys.root, 2, c, message), 0);
    EXPECT_EQ(c.index, 1);
}

TEST(UsbipSysfs, EveryPortTakenFailsTheHubOpenWithTheLine)
{
    FakeSysfs sys;
    sys.add_controller({6, 6}, {4, 4});
    std::vector<std::string> lines;
    usbip::set_log([&](const std::string& l) { lines.push_back(l); });
    int32_t id = -1, bus = -1;
    errno = 0;
    EXPECT_EQ(usbip::kernel_hub_open(sys.root, 1, &id, &bus, nullptr), -1);
    EXPECT_EQ(errno, EBUSY);
    usbip::set_log(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("no USB/IP virtual host controller has 1 free high-speed ports"), std::string::npos);
}

// The library's own attach: the lowest free high-speed port of the chosen
// controller, "PORT SOCKFD DEVID SPEED" in one write. No kernel takes the
// socket here, so its other end is closed at once, as when the kernel ends a
// port: the library disables the port and does not detach it (the kernel's
// port may be another's by then). Detaching a live port is seen in
// bridge_test.cpp, where the test holds the kernel's end.
TEST(UsbipSysfs, ConnectWritesAttachAndAPortTheKernelEndedIsNotDetached)
{
    ASSERT_EQ(geteuid(), 0u) << "the library serves root only";
    FakeSysfs sys;
    sys.add_controller({6, 6, 6}, {4, 4, 4});
    sys.add_controller({6, 4, 4}, {4, 4, 4});
    std::mutex mutex;
    std::vector<std::string> lines;
    usbip::set_log([&](const std::string& l) {
        std::lock_guard lock(mutex);
        lines.push_back(l);
    });
    int32_t id = -1, bus = -1;
    char* bus_id = nullptr;
    int fd = usbip::kernel_hub_open(sys.root, 2, &id, &bus, &bus_id);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(bus, 5);
    ASSERT_NE(bus_id, nullptr);
    EXPECT_STREQ(bus_id, "vhci_hcd.1");
    free(bus_id);
    ASSERT_EQ(usbip::hub_port(fd, usb_vhci_proto::port_connect, 2, USB_VHCI_DATA_RATE_HIGH), 0) << strerror(errno);
    std::istringstream attach(FakeSysfs::read(sys.root + "/vhci_hcd.0/attach"));
    int port = -1, sockfd = -1, speed = -1;
    unsigned devid = 0;
    ASSERT_TRUE(attach >> port >> sockfd >> devid >> speed);
    EXPECT_EQ(port, 7) << "controller 1's second high-speed port, the first free one";
    EXPECT_GE(sockfd, 0);
    EXPECT_EQ(devid, 5u << 16 | 2);
    EXPECT_EQ(speed, 3);
    ASSERT_TRUE(tovtest::eventually([&] {
        std::lock_guard lock(mutex);
        return !lines.empty();
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(lines[0], "hub 1 port 2: the kernel ended the USB/IP connection; the port is disabled");
    }
    ASSERT_EQ(usbip::hub_port(fd, usb_vhci_proto::port_disconnect, 2, 0), 0);
    EXPECT_EQ(usbip::hub_close(fd), 0);
    EXPECT_EQ(FakeSysfs::read(sys.root + "/vhci_hcd.0/detach"), "");
    usbip::set_log(nullptr);
}

} // namespace
