// tovhostcheck on set-ups of a host made in the sandbox: the package as
// `cmake --install` lays it out, laid over the install folders; tovcupsd and
// the host services' peers on their sockets; then one thing broken per row.
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using tovtest::RunResult;
using tovtest::Sandbox;

const std::string kPrefix = TOV_PREFIX;
const std::string kBackendDir = TOV_BACKEND_DIR;
const std::string kStandinDir = TOV_STANDIN_DIR;
const std::string kPublicLibDir = "/usr/lib/" TOV_MULTIARCH;

// --- the package, staged -------------------------------------------------

// The programs and stand-ins installed once into a staging folder.
const std::string& Staged()
{
    static const std::string root = [] {
        std::string dir = "/tmp/tovtest-hostcheck-stage." + std::to_string(getpid());
        for (const char* component : {"programs", "standins"}) {
            tovtest::RunOptions options;
            options.args = {"--install", TOV_BUILD_DIR, "--component", component};
            options.env = {{"DESTDIR", dir}};
            RunResult r = tovtest::run(TOV_CMAKE, options);
            if (r.exit_code != 0)
                ADD_FAILURE() << "staging " << component << ": " << r.out << r.err;
        }
        std::atexit([] { fs::remove_all("/tmp/tovtest-hostcheck-stage." + std::to_string(getpid())); });
        return dir;
    }();
    return root;
}

// Where the host's libraries come from in a set-up.
enum class Libraries {
    standins, // as installed: the stand-ins in their private folder
    publicly, // copies of them in the public library folder, the private folder absent: the "host's own"
    missing,  // the private folder empty and no copy elsewhere
};

// A copy of the staged tree with the libraries placed as asked.
std::string StageVariant(const std::string& into, Libraries libraries)
{
    fs::copy(Staged(), into, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (libraries == Libraries::standins)
        return into;
    std::string private_dir = into + kStandinDir;
    if (libraries == Libraries::publicly) {
        fs::create_directories(into + kPublicLibDir);
        for (const auto& entry : fs::directory_iterator(private_dir))
            fs::copy(entry.path(), into + kPublicLibDir + "/" + entry.path().filename().string(),
                     fs::copy_options::copy_symlinks);
    }
    fs::remove_all(private_dir);
    if (libraries == Libraries::missing)
        fs::create_directories(private_dir);
    return into;
}

// --- peers ----------------------------------------------------------------

// A Unix stream socket that accepts connections and never says a word.
class Listener {
public:
    explicit Listener(const std::string& path, unsigned mode = 0777)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ok_ = fd_.ok() && bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              listen(fd_.get(), 16) == 0 && chmod(path.c_str(), mode) == 0;
        accepter_ = std::thread([this] {
            while (!stopping_) {
                pollfd p {fd_.get(), POLLIN, 0};
                if (poll(&p, 1, 50) > 0) {
                    int c = accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0)
                        held_.emplace_back(c);
                }
            }
        });
    }
    ~Listener()
    {
        stopping_ = true;
        accepter_.join();
    }
    bool ok() const { return ok_; }

private:
    tovhost::UniqueFd fd_;
    bool ok_ = false;
    std::atomic<bool> stopping_ {false};
    std::vector<tovhost::UniqueFd> held_; // accepter thread only
    std::thread accepter_;
};

// --- set-ups --------------------------------------------------------------

enum class Daemon { running, stopped, silent };
// The scheduler's configuration the check reads: its default policy's job
// operations open to anyone (the scheduler's own default), or asking for an
// authenticated user.
enum class JobPolicy { guarded, open };
// What /dev/usb-vhci is: the driver's character device, the emulated controller's socket, or nothing.
enum class UsbNode { device, socket, none };
// The kernel's USB/IP controllers as sysfs shows them (a tree seen as
// /sys/devices/platform): none loaded; one with a high-speed port free; one
// with every high-speed port in use; two, the first full and the second with
// ports free; the controller's folder without its status file.
enum class Usbip { absent, free, full, second_free, unreadable };

struct HostSetUp {
    bool scheduler_stopped = false;
    unsigned backend_mode = 0700;
    std::string backend_script = ""; // when set, cups-tov is this shell script
    Daemon daemon = Daemon::running;
    unsigned daemon_socket_mode = 0777;
    bool print_service = true;
    unsigned log_mode = 0755;
    bool stray_record = false; // a record file of mode 0644 in the log folder
    UsbNode usb_node = UsbNode::device;
    Usbip usbip = Usbip::free;
    Libraries libraries = Libraries::standins;
    JobPolicy job_policy = JobPolicy::guarded;
    unsigned scheduler_conf_mode = 0644;
    bool as_user = false; // tovhostcheck run by an ordinary user
};

// The scheduler's configuration: a default policy whose job operations are
// limited as asked, and a limit for everything else that lets anyone in.
std::string SchedulerConf(JobPolicy policy)
{
    std::string job_limit = policy == JobPolicy::guarded ? "    AuthType Default\n    Require valid-user\n" : "";
    return "LogLevel warn\n"
           "Listen /run/cups/cups.sock\n"
           "DefaultPolicy default\n"
           "<Location />\n  Order allow,deny\n</Location>\n"
           "<Policy default>\n"
           "  JobPrivateAccess default\n"
           "  <Limit Create-Job Print-Job Print-URI Validate-Job>\n" +
           job_limit +
           "    Order deny,allow\n"
           "  </Limit>\n"
           "  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer>\n"
           "    AuthType Default\n    Require user @SYSTEM\n    Order deny,allow\n"
           "  </Limit>\n"
           "  <Limit All>\n    Order deny,allow\n  </Limit>\n"
           "</Policy>\n"
           "<Policy authenticated>\n"
           "  <Limit All>\n    AuthType Default\n    Require valid-user\n  </Limit>\n"
           "</Policy>\n";
}

const char* const kServiceSockets[] = {".tovspool", ".tovsdc", ".tovusb", ".tovcdm", ".tovwcamsd"};

// A host made from a set-up; run() shows it tovhostcheck.
class Host {
public:
    explicit Host(const HostSetUp& s) : setup_(s)
    {
        tree_ = StageVariant(sandbox_.root + "/installed", s.libraries);
        MakeBackendFolder();
        if (chmod(sandbox_.log.c_str(), s.log_mode) != 0)
            ADD_FAILURE() << "chmod log folder";
        if (s.stray_record && !tovtest::write_file(sandbox_.log + "/stray.log", "", 0644))
            ADD_FAILURE() << "stray record file";
        if (s.usb_node == UsbNode::device) {
            sandbox_.usb_vhci = "/dev/null"; // a character device, as the driver's node is
        } else if (s.usb_node == UsbNode::socket) {
            controller_ = std::make_unique<Listener>(sandbox_.root + "/controller.sock");
            sandbox_.usb_vhci = sandbox_.root + "/controller.sock";
        } else {
            sandbox_.without_usb_vhci = true;
        }
        MakeKernelControllers();
        for (const char* name : kServiceSockets)
            if (s.print_service || std::string(name) != ".tovspool")
                services_.push_back(std::make_unique<Listener>(sandbox_.rvl + "/" + name));
        scheduler_conf_ = sandbox_.root + "/cupsd.conf";
        if (!tovtest::write_file(scheduler_conf_, SchedulerConf(s.job_policy), s.scheduler_conf_mode))
            ADD_FAILURE() << "scheduler configuration";
        if (s.as_user && !user_.ok())
            ADD_FAILURE() << "test user";
        StartDaemon();
    }

    RunResult run(const std::vector<std::string>& options = {}) const
    {
        tovtest::RunOptions run;
        run.sandbox = &sandbox_;
        if (setup_.scheduler_stopped)
            run.args = {"--private-net", "--hide", "/run/cups"};
        // The host as it is without systemd, whatever this machine's init.
        if (fs::exists("/run/systemd"))
            run.args.insert(run.args.end(), {"--hide", "/run/systemd"});
        run.args.insert(run.args.end(), {"--bind", scheduler_conf_ + ":/etc/cups/cupsd.conf"});
        run.args.insert(run.args.end(), {"--layer", tree_ + kPrefix + ":" + kPrefix});
        if (setup_.libraries == Libraries::publicly && kPublicLibDir.rfind(kPrefix + "/", 0) != 0)
            run.args.insert(run.args.end(), {"--layer", tree_ + kPublicLibDir + ":" + kPublicLibDir});
        if (std::string(TOV_SYSCONFDIR).rfind(kPrefix + "/", 0) != 0)
            run.args.insert(run.args.end(), {"--bind", tree_ + TOV_SYSCONFDIR "/logrotate.d:" TOV_SYSCONFDIR "/logrotate.d"});
        run.args.insert(run.args.end(), {"--bind", backend_ + ":" + kBackendDir});
        if (setup_.usbip == Usbip::absent)
            run.args.insert(run.args.end(), {"--hide", "/sys/devices/platform"});
        else
            run.args.insert(run.args.end(), {"--bind", platform_ + ":/sys/devices/platform"});
        // A user runs the installed copy: the build folder may lie where users cannot enter.
        if (setup_.as_user)
            run.args.insert(run.args.end(), {"--user", std::to_string(user_.uid) + ":" + std::to_string(user_.gid), "--",
                                             kPrefix + "/sbin/tovhostcheck"});
        else
            run.args.insert(run.args.end(), {"--", tovtest::bin("tovhostcheck")});
        run.args.insert(run.args.end(), options.begin(), options.end());
        return tovtest::run(tovtest::bin("host-view"), run);
    }

    bool ready() const { return ready_; }
    const Sandbox& sandbox() const { return sandbox_; }
    const std::string& user_name() const { return user_.name; }

private:
    // The kernel's USB/IP controllers the set-up asks for, as the module lays
    // them out: every controller's status file in vhci_hcd.0's folder, one
    // line per port ("hub port state ..."; state 004 free, 006 in use).
    void MakeKernelControllers()
    {
        platform_ = sandbox_.root + "/platform";
        std::string base = platform_ + "/vhci_hcd.0";
        fs::create_directories(base);
        fs::create_directories(platform_ + "/vhci_hcd.1");
        auto status = [](bool high_speed_free) {
            std::string state = high_speed_free ? "004" : "006";
            return "hub port sta spd dev      sockfd local_busid\n"
                   "hs  0000 006 002 00010002 000003 1-1\n"
                   "hs  0001 " + state + " 000 00000000 000000 0-0\n"
                   "ss  0002 004 000 00000000 000000 0-0\n"
                   "ss  0003 004 000 00000000 000000 0-0\n";
        };
        bool ok = true;
        if (setup_.usbip == Usbip::free)
            ok = tovtest::write_file(base + "/status", status(true), 0444);
        else if (setup_.usbip == Usbip::full)
            ok = tovtest::write_file(base + "/status", status(false), 0444);
        else if (setup_.usbip == Usbip::second_free)
            ok = tovtest::write_file(base + "/status", status(false), 0444) &&
                 tovtest::write_file(base + "/status.1", status(true), 0444);
        if (!ok)
            ADD_FAILURE() << "kernel controllers' status";
    }

    // The backend folder the scheduler would search: the host's backends and ours, at the mode asked.
    void MakeBackendFolder()
    {
        backend_ = sandbox_.root + "/backend";
        fs::copy(kBackendDir, backend_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        std::string ours = backend_ + "/cups-tov";
        if (setup_.backend_script.empty())
            fs::copy_file(tree_ + kBackendDir + "/cups-tov", ours, fs::copy_options::overwrite_existing);
        else if (!tovtest::write_file(ours, setup_.backend_script, 0700))
            ADD_FAILURE() << "backend script";
        if (chown(ours.c_str(), 0, 0) != 0 || chmod(ours.c_str(), setup_.backend_mode) != 0)
            ADD_FAILURE() << "backend mode";
    }

    void StartDaemon()
    {
        std::string socket_path = sandbox_.rvl + "/.tovcups";
        if (setup_.daemon == Daemon::silent) {
            silent_ = std::make_unique<Listener>(socket_path);
            ready_ = silent_->ok();
            return;
        }
        if (setup_.daemon == Daemon::stopped) {
            ready_ = true;
            return;
        }
        tovtest::RunOptions options;
        options.sandbox = &sandbox_;
        daemon_ = std::make_unique<tovtest::Process>(tovtest::bin("tovcupsd"), options);
        ready_ = tovtest::eventually([&] {
            tovhost::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
            return connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        }, 10000);
        if (setup_.daemon_socket_mode != 0777 && chmod(socket_path.c_str(), setup_.daemon_socket_mode) != 0)
            ready_ = false;
    }

    HostSetUp setup_;
    Sandbox sandbox_;
    tovtest::TestUser user_;
    std::string tree_, backend_, scheduler_conf_, platform_;
    std::vector<std::unique_ptr<Listener>> services_;
    std::unique_ptr<Listener> silent_, controller_;
    std::unique_ptr<tovtest::Process> daemon_;
    bool ready_ = false;
};

// --- the report -----------------------------------------------------------

struct Line {
    std::string status, name, what, mend;
};

// "STATUS  name: what" lines, each followed by "      mend: step" when not ok.
std::vector<Line> Lines(const std::string& out)
{
    std::vector<Line> lines;
    std::istringstream in(out);
    std::string text;
    while (std::getline(in, text)) {
        if (text.rfind("      mend: ", 0) == 0 && !lines.empty()) {
            lines.back().mend = text.substr(12);
            continue;
        }
        Line line;
        size_t gap = text.find("  ");
        size_t colon = text.find(": ", gap);
        if (gap == std::string::npos || colon == std::string::npos) {
            ADD_FAILURE() << "not a report line: " << text;
            continue;
        }
        line.status = text.substr(0, gap);
        line.name = text.substr(text.find_first_not_of(' ', gap), colon - text.find_first_not_of(' ', gap));
        line.what = text.substr(colon + 2);
        lines.push_back(line);
    }
    return lines;
}

// name -> status of the lines that are not ok.
std::multimap<std::string, std::string> NotOk(const std::vector<Line>& lines)
{
    std::multimap<std::string, std::string> result;
    for (const auto& l : lines)
        if (l.status != "ok")
            result.emplace(l.name, l.status);
    return result;
}

const Line* Find(const std::vector<Line>& lines, const std::string& name)
{
    for (const auto& l : lines)
        if (l.name == name)
            return &l;
    return nullptr;
}

// Every check of the command reports: the names a whole report holds.
const char* const kEveryCheck[] = {"scheduler",      "job-owner",      "backend",        "backend-discovery", "tovcupsd-unit",
                                   "tovcupsd-socket", "tovcupsd-reply", "service .tovspool", "service .tovsdc",
                                   "service .tovusb", "service .tovcdm", "service .tovwcamsd", "log-folder",
                                   "log-records",    "logrotate",      "system-log",        "usb-vhci",
                                   "vhci-bridge",    "host-libraries"};

// --- the table of set-ups ---------------------------------------------------

struct Row {
    const char* label;
    HostSetUp setup;
    // The lines not ok, with their status words; everything else must be ok.
    std::multimap<std::string, std::string> not_ok;
    int exit_status;
    // A line that must not appear (a check that cannot run behind a failed one).
    const char* absent = nullptr;
};

// Lines of every set-up here: no systemd (the test's view hides it whatever
// this machine's init), so the unit and the bridge instances are not checked.
const std::multimap<std::string, std::string> kNoSystemd = {{"tovcupsd-unit", "skip"}, {"vhci-bridge", "skip"}};

// Those, and the warning that our stand-ins are in use.
std::multimap<std::string, std::string> With(std::multimap<std::string, std::string> lines)
{
    lines.insert(kNoSystemd.begin(), kNoSystemd.end());
    lines.emplace("host-libraries", "warn");
    return lines;
}

// Those of a host with its own libraries.
std::multimap<std::string, std::string> OwnLibraries(std::multimap<std::string, std::string> lines)
{
    lines.insert(kNoSystemd.begin(), kNoSystemd.end());
    return lines;
}

std::vector<Row> Rows()
{
    std::vector<Row> rows;
    rows.push_back({"healthy host, stand-ins in use", {}, With({}), 1});
    rows.push_back({"healthy host with its own libraries", {.libraries = Libraries::publicly}, OwnLibraries({}), 0});
    // The backend cannot run its discovery without them either.
    rows.push_back({"host libraries not found", {.libraries = Libraries::missing},
                    OwnLibraries({{"host-libraries", "FAIL"}, {"backend-discovery", "FAIL"}}), 2});
    rows.push_back({"scheduler stopped", {.scheduler_stopped = true}, With({{"scheduler", "FAIL"}}), 2});
    rows.push_back({"backend mode 0755", {.backend_mode = 0755}, With({{"backend", "FAIL"}}), 2, "backend-discovery"});
    rows.push_back({"daemon not running", {.daemon = Daemon::stopped}, With({{"tovcupsd-socket", "FAIL"}}), 2,
                    "tovcupsd-reply"});
    rows.push_back({"daemon socket of mode 0755", {.daemon_socket_mode = 0755},
                    With({{"tovcupsd-socket", "FAIL"}}), 2});
    rows.push_back({"daemon accepts and never answers", {.daemon = Daemon::silent},
                    With({{"tovcupsd-reply", "FAIL"}}), 2});
    rows.push_back({"session print service missing", {.print_service = false},
                    With({{"service .tovspool", "warn"}}), 1});
    rows.push_back({"log folder 01777", {.log_mode = 01777}, With({{"log-folder", "FAIL"}}), 2});
    rows.push_back({"record file of mode 0644", {.stray_record = true}, With({{"log-records", "warn"}}), 1});
    // No bridge instance can be enabled without systemd: nothing needs the controller.
    rows.push_back({"no /dev/usb-vhci", {.usb_node = UsbNode::none, .usbip = Usbip::absent},
                    With({{"usb-vhci", "skip"}}), 1});
    rows.push_back({"emulated controller at /dev/usb-vhci", {.usb_node = UsbNode::socket}, With({}), 1});
    rows.push_back({"print-only host", {.usb_node = UsbNode::none, .usbip = Usbip::absent, .libraries = Libraries::publicly},
                    OwnLibraries({{"usb-vhci", "skip"}}), 0});
    // The stand-in libusb_vhci takes the kernel's USB/IP controller where no
    // emulated controller serves /dev/usb-vhci (the usb-vhci driver's node
    // included, which it does not drive).
    rows.push_back({"kernel's USB/IP controller with a port free", {.usb_node = UsbNode::none}, With({}), 1});
    rows.push_back({"kernel's USB/IP controller, every high-speed port in use",
                    {.usb_node = UsbNode::none, .usbip = Usbip::full}, With({{"usb-vhci", "warn"}}), 1});
    rows.push_back({"kernel's second USB/IP controller with a port free",
                    {.usb_node = UsbNode::none, .usbip = Usbip::second_free}, With({}), 1});
    rows.push_back({"kernel's USB/IP controller without its status file",
                    {.usb_node = UsbNode::none, .usbip = Usbip::unreadable}, With({{"usb-vhci", "FAIL"}}), 2});
    rows.push_back({"usb-vhci driver's node, no USB/IP controller", {.usbip = Usbip::absent},
                    With({{"usb-vhci", "skip"}}), 1});
    rows.push_back({"job operations open to anyone", {.job_policy = JobPolicy::open}, With({{"job-owner", "warn"}}), 1});
    // Only root may run the backend (0700); the rest an ordinary user can see.
    rows.push_back({"ordinary user", {.as_user = true}, With({{"backend-discovery", "skip"}}), 1});
    rows.push_back({"ordinary user on a print-only host",
                    {.usb_node = UsbNode::none, .usbip = Usbip::absent, .libraries = Libraries::publicly, .as_user = true},
                    OwnLibraries({{"backend-discovery", "skip"}, {"usb-vhci", "skip"}}), 0});
    rows.push_back({"ordinary user, scheduler configuration closed to users",
                    {.scheduler_conf_mode = 0600, .as_user = true},
                    With({{"backend-discovery", "skip"}, {"job-owner", "skip"}}), 1});
    return rows;
}

// Rows print as their label.
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.label;
}

class HostSetUps : public testing::TestWithParam<Row> {};

TEST_P(HostSetUps, ReportsTheFaultWithItsStatusAndExit)
{
    const Row& row = GetParam();
    Host host(row.setup);
    ASSERT_TRUE(host.ready());
    RunResult r = host.run();
    ASSERT_FALSE(r.timed_out) << r.out;
    std::vector<Line> lines = Lines(r.out);
    EXPECT_EQ(NotOk(lines), row.not_ok) << r.out << r.err;
    EXPECT_EQ(r.exit_code, row.exit_status) << r.out << r.err;
    for (const auto& l : lines) {
        EXPECT_TRUE(l.status == "ok" || l.status == "skip" || l.status == "warn" || l.status == "FAIL") << l.status;
        // A check not made says why; anything that fails or warns says how to mend it.
        if (l.status == "skip") {
            EXPECT_EQ(l.what.rfind("not checked: ", 0), 0u) << l.name << ": " << l.what;
        } else if (l.status != "ok") {
            EXPECT_FALSE(l.mend.empty()) << l.name;
        }
    }
    // The daemon was asked only what it serves the caller: it recorded no refusal or error.
    for (const auto& record : host.sandbox().traces())
        EXPECT_LT(record.level, 4) << record.program << ": " << record.text;
    for (const char* name : kEveryCheck) {
        if (row.absent && std::string(name) == row.absent)
            EXPECT_EQ(Find(lines, name), nullptr) << r.out;
        else
            EXPECT_NE(Find(lines, name), nullptr) << name << "\n" << r.out;
    }
}

std::string RowName(const testing::TestParamInfo<Row>& info)
{
    std::string name;
    for (const char* c = info.param.label; *c; ++c)
        name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, HostSetUps, testing::ValuesIn(Rows()), RowName);

// What the lines say, beyond their status words.
TEST(HostCheck, HealthyLinesNameWhatTheyFound)
{
    Host host(HostSetUp {});
    ASSERT_TRUE(host.ready());
    RunResult r = host.run();
    std::vector<Line> lines = Lines(r.out);
    const Line* scheduler = Find(lines, "scheduler");
    ASSERT_NE(scheduler, nullptr) << r.out;
    EXPECT_NE(scheduler->what.find("CUPS/"), std::string::npos) << scheduler->what; // its version
    const Line* discovery = Find(lines, "backend-discovery");
    ASSERT_NE(discovery, nullptr) << r.out;
    EXPECT_NE(discovery->what.find("cups-tov:/"), std::string::npos) << discovery->what;
    const Line* libraries = Find(lines, "host-libraries");
    ASSERT_NE(libraries, nullptr) << r.out;
    EXPECT_NE(libraries->what.find(kStandinDir), std::string::npos) << libraries->what;
    for (const char* lib : {"libtovbase.so", "libtovspool.so", "libtovmsg.so", "libtovwatch.so", "libusb_vhci.so"})
        EXPECT_NE(libraries->what.find(lib), std::string::npos) << lib << " in " << libraries->what;
    const Line* usb = Find(lines, "usb-vhci");
    ASSERT_NE(usb, nullptr);
    EXPECT_NE(usb->what.find("character device"), std::string::npos) << usb->what;
}

// The controller line says which controller the bridge would use and how
// many of its ports are free, or why none can be used.
TEST(HostCheck, UsbLineNamesTheControllerAndItsFreePorts)
{
    struct Case {
        HostSetUp setup;
        const char* status;
        std::vector<std::string> texts;
        const char* mend;
    };
    const Case cases[] = {
        {{.usb_node = UsbNode::socket}, "ok", {"socket: the bridge uses the emulated controller"}, ""},
        {{.usb_node = UsbNode::none},
         "ok",
         {"/dev/usb-vhci: No such file or directory",
          "the bridge uses the kernel's USB/IP controller vhci_hcd.0: 1 of 2 high-speed and 2 of 2 super-speed ports free"},
         ""},
        {{},
         "ok",
         {"character device (the usb-vhci driver), which the stand-in libusb_vhci does not drive",
          "controller vhci_hcd.0: 1 of 2 high-speed"},
         ""},
        {{.usb_node = UsbNode::none, .usbip = Usbip::second_free},
         "ok",
         {"controller vhci_hcd.1: 1 of 2 high-speed and 2 of 2 super-speed ports free",
          "(2 controllers: 1 of 4 high-speed ports free in all)"},
         ""},
        {{.usb_node = UsbNode::none, .usbip = Usbip::full},
         "warn",
         {"every high-speed port of the kernel's USB/IP controller is in use (2)"},
         "usbip port"},
        {{.usb_node = UsbNode::none, .usbip = Usbip::absent},
         "skip",
         {"nothing needs a controller", "the kernel's USB/IP controller is not loaded (no /sys/devices/platform/vhci_hcd.0)"},
         ""},
        {{.usb_node = UsbNode::none, .usbip = Usbip::unreadable},
         "FAIL",
         {"/sys/devices/platform/vhci_hcd.0/status: No such file or directory"},
         "ls -l /sys/devices/platform/vhci_hcd.0"},
    };
    for (const auto& c : cases) {
        Host host(c.setup);
        ASSERT_TRUE(host.ready());
        RunResult r = host.run();
        std::vector<Line> lines = Lines(r.out);
        const Line* usb = Find(lines, "usb-vhci");
        ASSERT_NE(usb, nullptr) << r.out;
        EXPECT_EQ(usb->status, c.status) << usb->what;
        for (const auto& text : c.texts)
            EXPECT_NE(usb->what.find(text), std::string::npos) << text << " in " << usb->what;
        if (*c.mend)
            EXPECT_NE(usb->mend.find(c.mend), std::string::npos) << c.mend << " in " << usb->mend;
        else
            EXPECT_EQ(usb->mend, "") << usb->what;
    }
}

// An ordinary user's check asks the daemon for the user's own printers, and
// says which check needs root.
TEST(HostCheck, OrdinaryUserAsksForOwnPrintersAndNamesWhatNeedsRoot)
{
    Host host(HostSetUp {.as_user = true});
    ASSERT_TRUE(host.ready());
    RunResult r = host.run();
    std::vector<Line> lines = Lines(r.out);
    const Line* reply = Find(lines, "tovcupsd-reply");
    ASSERT_NE(reply, nullptr) << r.out;
    EXPECT_EQ(reply->status, "ok");
    // Whether the user sees printers is the shared scheduler's business.
    EXPECT_EQ(reply->what.rfind("a list request for " + host.user_name() + " was answered: ", 0), 0u) << reply->what;
    const Line* discovery = Find(lines, "backend-discovery");
    ASSERT_NE(discovery, nullptr) << r.out;
    EXPECT_EQ(discovery->what.rfind("not checked: it needs root", 0), 0u) << discovery->what;
    EXPECT_EQ(discovery->mend, "run tovhostcheck as root (sudo tovhostcheck)");
}

// Job operations open to anyone: the warning gives the exact lines that close them.
TEST(HostCheck, OpenJobOperationsAreNamedWithTheLinesThatCloseThem)
{
    Host host(HostSetUp {.job_policy = JobPolicy::open});
    ASSERT_TRUE(host.ready());
    RunResult r = host.run();
    std::vector<Line> lines = Lines(r.out);
    const Line* owner = Find(lines, "job-owner");
    ASSERT_NE(owner, nullptr) << r.out;
    EXPECT_EQ(owner->status, "warn");
    EXPECT_NE(owner->what.find("Create-Job, Print-Job, Print-URI"), std::string::npos) << owner->what;
    for (const char* text : {"inside <Policy default>", "\"AuthType Default\"", "\"Require valid-user\"",
                             "<Limit Create-Job Print-Job Print-URI Validate-Job>", "systemctl restart cups"})
        EXPECT_NE(owner->mend.find(text), std::string::npos) << text << " in " << owner->mend;
}

// Processes whose command line holds marker.
size_t ProcessesWith(const std::string& marker)
{
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string cmdline = tovtest::read_file(entry.path().string() + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(marker) != std::string::npos)
            ++count;
    }
    return count;
}

// A backend whose discovery never ends (and whose child holds its output
// open) is cut off at its limit, children and all, and the report goes on.
TEST(HostCheck, HangingDiscoveryIsCutOffWithItsChildren)
{
    std::string marker = "3600." + std::to_string(getpid());
    HostSetUp setup;
    setup.backend_script = "#!/bin/sh\n/bin/sleep " + marker + "\necho 'file cups-tov:/ \"late\"'\n";
    Host host(setup);
    ASSERT_TRUE(host.ready());
    RunResult r = host.run();
    ASSERT_FALSE(r.timed_out) << r.out;
    std::vector<Line> lines = Lines(r.out);
    EXPECT_EQ(NotOk(lines), With({{"backend-discovery", "FAIL"}})) << r.out;
    const Line* discovery = Find(lines, "backend-discovery");
    ASSERT_NE(discovery, nullptr);
    EXPECT_NE(discovery->what.find("no discovery line within"), std::string::npos) << discovery->what;
    EXPECT_NE(Find(lines, "host-libraries"), nullptr) << "the checks after it ran: " << r.out;
    EXPECT_TRUE(tovtest::eventually([&] { return ProcessesWith("sleep " + marker) == 0; }))
        << "the backend's child outlived the check";
}

TEST(HostCheck, QuietPrintsOnlyWhatIsNotOk)
{
    Host host(HostSetUp {.daemon = Daemon::stopped});
    ASSERT_TRUE(host.ready());
    RunResult full = host.run();
    RunResult quiet = host.run({"--quiet"});
    EXPECT_EQ(quiet.exit_code, full.exit_code);
    std::vector<Line> all = Lines(full.out), some = Lines(quiet.out);
    ASSERT_EQ(some.size(), NotOk(all).size()) << quiet.out;
    for (const auto& l : some) {
        EXPECT_NE(l.status, "ok");
        const Line* same = Find(all, l.name);
        ASSERT_NE(same, nullptr);
        EXPECT_EQ(same->what, l.what);
        EXPECT_EQ(same->mend, l.mend);
    }
}

// The JSON document holds the same checks with the same status words.
TEST(HostCheck, JsonHoldsTheSameChecks)
{
    Host host(HostSetUp {.log_mode = 01777});
    ASSERT_TRUE(host.ready());
    RunResult text = host.run();
    RunResult json = host.run({"--json"});
    EXPECT_EQ(json.exit_code, text.exit_code);
    ASSERT_EQ(json.out.rfind("{\"status\":\"FAIL\",\"exit\":2,\"checks\":[", 0), 0u) << json.out;
    EXPECT_EQ(json.out.substr(json.out.size() - 3), "]}\n");
    std::vector<Line> lines = Lines(text.out);
    size_t entries = 0;
    for (size_t at = json.out.find("{\"name\":"); at != std::string::npos; at = json.out.find("{\"name\":", at + 1))
        ++entries;
    EXPECT_EQ(entries, lines.size());
    for (const auto& l : lines) {
        std::string entry = "{\"name\":\"" + l.name + "\",\"status\":\"" + l.status + "\"";
        EXPECT_NE(json.out.find(entry), std::string::npos) << entry << "\n" << json.out;
    }
    // Validated by a JSON parser, not by eye.
    tovtest::RunOptions parse;
    parse.args = {"-c", "import json,sys; d=json.load(sys.stdin); print(len(d['checks']))"};
    parse.input = json.out;
    RunResult parsed = tovtest::run("/usr/bin/python3", parse);
    EXPECT_EQ(parsed.exit_code, 0) << parsed.err;
    EXPECT_EQ(parsed.out, std::to_string(lines.size()) + "\n");
}

TEST(HostCheck, RefusesUnknownOptions)
{
    tovtest::RunOptions options;
    options.args = {"--fix"};
    RunResult r = tovtest::run(tovtest::bin("tovhostcheck"), options);
    EXPECT_EQ(r.exit_code, 64);
    EXPECT_NE(r.err.find("usage: tovhostcheck"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
}

} // namespace
