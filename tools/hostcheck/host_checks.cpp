// Checks of what the programs meet on the host beside the print road: the
// host services' sockets, the log folder, the USB controller, the bridge
// instances, and which host libraries the programs load.
#include "hostcheck.h"

#include <dirent.h>
#include <elf.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/unique_fd.h"

namespace hostcheck {

namespace {

// Limit for one connect in CheckServices, which tries the sockets one after another. With the five
// entries of kServices the whole check can wait about five seconds before it is through.
constexpr int kConnectLimitMs = 1000;
// Limit for one child process, not for the whole command. A check that starts several children, as
// ListBridges does, can take a multiple of it.
constexpr int kCommandLimitMs = 3000;
constexpr const char* kLogFolder = "/var/log/rvl";
// TOV_SYSCONFDIR is joined to the rest by literal concatenation, so the build must define it as a
// quoted string.
constexpr const char* kLogrotateFile = TOV_SYSCONFDIR "/logrotate.d/tov-session-host";
constexpr const char* kSystemLog = "/dev/log";
constexpr const char* kUsbNode = "/dev/usb-vhci";
// The kernel's USB/IP virtual host controllers (module vhci-hcd): every
// controller's port status, and the attach and detach files, are in the first one's folder.
constexpr const char* kUsbipFolder = "/sys/devices/platform/vhci_hcd.0";
// Shown when the controller's folder is absent while a bridge instance needs it.
constexpr const char* kUsbipMend =
    "modprobe vhci-hcd, and load it at every boot: echo vhci-hcd > /etc/modules-load.d/tov-session-host.conf";
constexpr const char* kBridgeFolder = "/run/tov";
// RunCommand starts no shell, so this pattern reaches systemctl as it stands and systemctl does
// the matching.
constexpr const char* kBridgeUnitPattern = "vhci-bridge@*.service";
// Where an administrator's enable links live: one folder per target wanting them.
constexpr const char* kUnitConfigFolder = "/etc/systemd/system";
constexpr const char* kInstallPackage = "apt-get install tov-session-host";
constexpr const char* kRecordGroup = "adm";
// CheckRecordFiles compares against this mode and kRecordGroup, but its texts and its chown and
// chmod commands spell out 0640 and root:adm again. Change them together.
constexpr unsigned kRecordMode = 0640;

// One socket to try. The last part of path also becomes the finding's name, so ".tovcdm" is
// reported as "service .tovcdm".
struct Service {
    const char* path;
    const char* users; // who fails without it
};

constexpr Service kServices[] = {
    {"/var/rvl/.tovspool", "tovlpr, tovprinters and cups-tov (session printing)"},
    {"/var/rvl/.tovsdc", "tovsdcutil"},
    {"/var/rvl/.tovusb", "usb-notify"},
    {"/var/rvl/.tovcdm", "cdm-dump"},
    {"/var/rvl/.tovwcamsd", "wcam-query"},
};

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string comes back.
// "/var/rvl/.tovcdm" gives ".tovcdm"; a path ending in a slash gives an empty string.
std::string Basename(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

// --- log folder ------------------------------------------------------------

void CheckLogFolder(Findings& out)
{
    struct stat st;
    std::string folder = kLogFolder;
    // lstat does not follow a symbolic link, so a link in the folder's place fails the S_ISDIR
    // test below even when it points to a proper folder.
    if (lstat(kLogFolder, &st) != 0) {
        // Kept at once, because the string building below may change errno.
        int error = errno;
        if (error == ENOENT)
            Add(out, kWarn, "log-folder", folder + " is missing: the first root record makes it",
                "mkdir -m 0755 " + folder);
        else
            Add(out, kFail, "log-folder", folder + " cannot be looked at: " + ErrorText(error), "ls -ld " + folder);
        return;
    }
    // The mask keeps the setuid, setgid and sticky bits, so a folder with mode 02755 is reported
    // too, not just one with wrong rwx bits.
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0755)
        Add(out, kFail, "log-folder",
            folder + " is uid " + std::to_string(st.st_uid) + " mode " + ModeText(st.st_mode) +
                ": records must be written by root alone (root's, 0755 wanted)",
            "chown root:root " + folder + " && chmod 0755 " + folder);
    else
        Add(out, kOk, "log-folder", folder + " is root's, mode 0755");
}

// Adds one finding for all record files together: a warning that lists those with a wrong type,
// owner, group or mode, or else the number of good ones. A folder that does not exist counts as
// good here, since CheckLogFolder already reports it.
void CheckRecordFiles(Findings& out)
{
    DIR* dir = opendir(kLogFolder);
    if (!dir) {
        int error = errno;
        if (error == ENOENT)
            Add(out, kOk, "log-records", "no record files yet");
        else
            Add(out, kWarn, "log-records", std::string(kLogFolder) + " cannot be read: " + ErrorText(error),
                std::string("ls -l ") + kLogFolder);
        return;
    }
    const group* adm = getgrnam(kRecordGroup);
    // On a host without the adm group the files are expected to have gid 0.
    gid_t adm_gid = adm ? adm->gr_gid : 0;
    std::vector<std::string> wrong, right;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Five characters are the least for a name with something before ".log". The length test
        // comes first because size() - 4 would wrap around for a shorter name. Rotated files such
        // as "x.log.1" do not end in ".log" and are passed over.
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".log") != 0)
            continue;
        struct stat st;
        std::string path = std::string(kLogFolder) + "/" + name;
        // A file may be renamed or removed between readdir and lstat. It is then left out and not
        // counted as wrong.
        if (lstat(path.c_str(), &st) != 0)
            continue;
        bool ok = S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_gid == adm_gid && (st.st_mode & 07777) == kRecordMode;
        (ok ? right : wrong).push_back(name + (ok ? "" : " (" + ModeText(st.st_mode) + ")"));
    }
    closedir(dir);
    // readdir gives names in no defined order; sorting keeps the text the same from run to run.
    std::sort(wrong.begin(), wrong.end());
    if (!wrong.empty()) {
        std::string list;
        for (const auto& w : wrong)
            list += (list.empty() ? "" : ", ") + w;
        Add(out, kWarn, "log-records", "record files not 0640 root:adm: " + list,
            std::string("chown root:adm ") + kLogFolder + "/*.log && chmod 0640 " + kLogFolder + "/*.log");
    } else {
        Add(out, kOk, "log-records",
            right.empty() ? "no record files yet" : std::to_string(right.size()) + " record file(s), 0640 root:adm");
    }
}

void CheckLogrotate(Findings& out)
{
    // access asks with the real user's rights, so a file that is there but unreadable to that user
    // gives the warning as well, with the error text telling the two cases apart.
    if (access(kLogrotateFile, R_OK) == 0)
        Add(out, kOk, "logrotate", std::string(kLogrotateFile) + " is present");
    else
        Add(out, kWarn, "logrotate",
            std::string(kLogrotateFile) + ": " + ErrorText(errno) + ": records grow without end",
            "apt-get install --reinstall -o Dpkg::Options::=--force-confmiss tov-session-host");
}

void CheckSystemLog(Findings& out)
{
    struct stat st;
    // Unlike the log folder this is looked at with stat, because on systemd hosts /dev/log is
    // commonly a symbolic link to the journal's socket.
    if (stat(kSystemLog, &st) != 0)
        Add(out, kWarn, "system-log", std::string(kSystemLog) + ": " + ErrorText(errno) + ": records of ordinary users are lost",
            "start the system logger: systemctl start systemd-journald (or rsyslog)");
    else if (!S_ISSOCK(st.st_mode))
        Add(out, kWarn, "system-log", std::string(kSystemLog) + " is not a socket: records of ordinary users are lost",
            "start the system logger: systemctl start systemd-journald (or rsyslog)");
    else
        Add(out, kOk, "system-log", "records of ordinary users go to the system log (/dev/log)");
}

// --- USB -------------------------------------------------------------------

// One vhci-bridge@ instance as systemd knows it.
struct BridgeInstance {
    // The full unit name, such as "vhci-bridge@run-tov-a.service". CheckBridgeInstance takes the
    // socket's path from it.
    std::string unit;
    // This and active hold either systemctl's word or a text beginning with "unknown", so code
    // that compares them must allow for values outside systemctl's own list.
    std::string enabled; // as systemctl is-enabled says it
    std::string active;  // as systemctl is-active says it
};

// Whether the controller is needed: an instance that is enabled or running.
bool NeedsController(const BridgeInstance& b)
{
    // The words are compared whole: "enabled-runtime", "disabled", "failed" or an "unknown (...)"
    // text does not count as needing the controller. When systemctl gives no answer, a missing
    // controller is therefore skipped and not reported as a failure.
    return b.enabled == "enabled" || b.active == "active" || b.active == "activating";
}

// A status file's ports of one kind ("hs", "ss"): how many, how many free.
struct PortCount {
    int total = 0;
    int free = 0;
};

// The kernel's USB/IP controllers' ports, one entry per controller (status,
// status.1, ...); false when not one status file can be read.
bool ReadUsbipPorts(std::vector<std::pair<PortCount, PortCount>>& controllers, int& error)
{
    // The first status file that cannot be opened ends the loop. With status and status.1 present,
    // index 2 fails and the result is true with two entries; failing at index 0 gives false. The
    // error is set in both cases, so callers must go by the return value.
    for (int index = 0;; ++index) {
        std::string path = std::string(kUsbipFolder) + (index == 0 ? "/status" : "/status." + std::to_string(index));
        std::ifstream file(path);
        if (!file) {
            error = errno;
            return index > 0;
        }
        // Counted afresh for each file. The pair pushed below is high-speed first, super-speed
        // second, which is the order CheckUsbController reads.
        PortCount high, super;
        std::string line;
        while (std::getline(file, line)) {
            // "hs  0000 004 000 00000000 000000 0-0": hub, port, state (4: nothing attached).
            std::istringstream fields(line);
            std::string hub;
            // The fields are read as decimal numbers and leading zeros do no harm: "004" becomes
            // 4. The heading's words do not parse as numbers, which is how that line is dropped.
            int port = -1, state = -1;
            if (!(fields >> hub >> port >> state) || (hub != "hs" && hub != "ss"))
                continue; // the heading
            PortCount& count = hub == "hs" ? high : super;
            ++count.total;
            // The comparison adds 1 for a free port and 0 otherwise. Three "hs" lines with states
            // 4, 6 and 4 give total 3 and free 2.
            count.free += state == 4;
        }
        controllers.emplace_back(high, super);
    }
}

// Which controller the bridge would use, and whether it can take a device:
// the emulated controller's socket or the usb-vhci driver's node at
// /dev/usb-vhci, or else the kernel's USB/IP controller. The stand-in
// libusb_vhci does not drive the usb-vhci driver's node.
void CheckUsbController(Findings& out, const std::vector<BridgeInstance>& bridges)
{
    struct stat st;
    std::string node = kUsbNode;
    // Names of the instances that need a controller. Whether it is empty decides between skip and
    // failure when no controller is found.
    std::string needing;
    for (const auto& b : bridges)
        if (NeedsController(b))
            needing += (needing.empty() ? "" : ", ") + b.unit;
    bool node_there = stat(kUsbNode, &st) == 0;
    // Has a meaning only when node_there is false; the branches below use it only then.
    int node_error = errno;
    bool standin = TOV_USB_VHCI_STANDIN;
    std::string found;
    if (node_there && S_ISSOCK(st.st_mode) && standin) {
        Add(out, kOk, "usb-vhci", node + " is a socket: the bridge uses the emulated controller");
        return;
    }
    if (node_there && S_ISCHR(st.st_mode) && !standin) {
        Add(out, kOk, "usb-vhci", node + " is a character device: the bridge uses the usb-vhci kernel driver");
        return;
    }
    if (node_there && !S_ISCHR(st.st_mode) && !S_ISSOCK(st.st_mode)) {
        Add(out, kFail, "usb-vhci", node + " is neither a device nor a socket",
            "rm " + node + ", then load the usb-vhci kernel driver");
        return;
    }
    if (!standin) {
        // The host's own libusb_vhci: the usb-vhci driver's node or nothing.
        if (node_there)
            Add(out, kFail, "usb-vhci", node + " is a socket, not the usb-vhci driver's node",
                "rm " + node + ", then load the usb-vhci kernel driver");
        else if (needing.empty())
            Add(out, kSkip, "usb-vhci",
                std::string(SystemdRuns() ? kNoBridgeEnabled : kNoSystemd) + ", so nothing needs " + node + " (" +
                    ErrorText(node_error) + ")");
        else
            Add(out, kFail, "usb-vhci", node + ": " + ErrorText(node_error) + ": needed by " + needing,
                "load the usb-vhci kernel driver: the enabled bridge instances start once it makes " + node);
        return;
    }
    if (node_there)
        found = node + " is a character device (the usb-vhci driver), which the stand-in libusb_vhci does not "
                       "drive; ";
    else
        found = node + ": " + ErrorText(node_error) + "; ";
    std::vector<std::pair<PortCount, PortCount>> controllers;
    int error = 0;
    // The missing folder is handled before ReadUsbipPorts, so that an unloaded module is told
    // apart from a status file that cannot be read.
    if (access(kUsbipFolder, F_OK) != 0) {
        found += "the kernel's USB/IP controller is not loaded (no " + std::string(kUsbipFolder) + ")";
        if (needing.empty())
            Add(out, kSkip, "usb-vhci",
                std::string(SystemdRuns() ? kNoBridgeEnabled : kNoSystemd) + ", so nothing needs a controller: " +
                    found);
        else
            Add(out, kFail, "usb-vhci", found + ": needed by " + needing, kUsbipMend);
        return;
    }
    if (!ReadUsbipPorts(controllers, error)) {
        Add(out, kFail, "usb-vhci",
            found + "the kernel's USB/IP controller's ports cannot be read: " + kUsbipFolder + "/status: " +
                ErrorText(error),
            std::string("ls -l ") + kUsbipFolder);
        return;
    }
    // The bridge opens its hub on the lowest numbered controller with free
    // high-speed ports; a device of any speed is attached to one of those.
    int chosen = -1, high_free = 0, high_total = 0;
    // The loop goes through all controllers for the totals, while chosen keeps the first with a
    // free high-speed port. With 0 of 8 and 3 of 8 free, chosen is 1 and the totals are 3 of 16.
    // The index is also the number in the name vhci_hcd.N.
    for (size_t i = 0; i < controllers.size(); ++i) {
        high_free += controllers[i].first.free;
        high_total += controllers[i].first.total;
        if (chosen < 0 && controllers[i].first.free > 0)
            chosen = static_cast<int>(i);
    }
    // Left empty for a single controller, where the totals would say the same as its own counts.
    std::string all = controllers.size() > 1 ? " (" + std::to_string(controllers.size()) + " controllers: " +
                                                    std::to_string(high_free) + " of " + std::to_string(high_total) +
                                                    " high-speed ports free in all)"
                                             : "";
    // A warning and not a failure: the controller is there, and devices already attached hold its
    // ports. Free super-speed ports do not help, as they are not looked at for chosen.
    if (chosen < 0) {
        Add(out, kWarn, "usb-vhci",
            found + "every high-speed port of the kernel's USB/IP controller is in use (" +
                std::to_string(high_total) + ")" + all + ": the bridge can take no further device",
            "see what holds the ports with 'usbip port' and end what no longer needs one, or give vhci-hcd more "
            "controllers (options vhci-hcd nr_hcs=2 in /etc/modprobe.d/, then reload the module)");
        return;
    }
    const auto& c = controllers[static_cast<size_t>(chosen)];
    Add(out, kOk, "usb-vhci",
        found + "the bridge uses the kernel's USB/IP controller vhci_hcd." + std::to_string(chosen) + ": " +
            std::to_string(c.first.free) + " of " + std::to_string(c.first.total) + " high-speed and " +
            std::to_string(c.second.free) + " of " + std::to_string(c.second.total) + " super-speed ports free" + all);
}

// "\x2d" and friends of a systemd unit instance back to bytes; "-" is "/".
std::string UnescapeInstancePath(const std::string& instance)
{
    // systemd drops the leading slash when it escapes a path, so it is put back first. The
    // instance "run-tov-a\x2db" becomes "/run/tov/a-b".
    std::string path = "/";
    for (size_t i = 0; i < instance.size(); ++i) {
        if (instance[i] == '-') {
            path += '/';
        } else if (instance[i] == '\\' && i + 3 < instance.size() && instance[i + 1] == 'x' &&
                   isxdigit(static_cast<unsigned char>(instance[i + 2])) &&
                   isxdigit(static_cast<unsigned char>(instance[i + 3]))) {
            // For "\x2d" this holds "2d", which is 0x2d, a hyphen. Adding 3 and the loop's own
            // step skip the four characters of the escape. An incomplete one such as "\x2" fails
            // the test above and is copied as it stands.
            char hex[3] = {instance[i + 2], instance[i + 3], 0};
            path += static_cast<char>(strtol(hex, nullptr, 16));
            i += 3;
        } else {
            path += instance[i];
        }
    }
    return path;
}

// Adds one finding for the instance. It needs a unit name with "@" and ".service" in it, which the
// names from ListBridges are expected to have.
void CheckBridgeInstance(Findings& out, const BridgeInstance& b, bool controller_there)
{
    // "vhci-bridge@run-tov-a.service" is cut to "run-tov-a.service" and then to "run-tov-a", which
    // unescapes to "/run/tov/a".
    std::string instance = b.unit.substr(b.unit.find('@') + 1);
    instance = instance.substr(0, instance.rfind(".service"));
    std::string socket_path = UnescapeInstancePath(instance);
    struct stat st;
    bool has_socket = lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    std::string state = b.unit + " is " + b.enabled + " and " + b.active;
    // This case must come before the plain "not active" one: starting the unit is no use while its
    // controller is missing, so the advice loads the module first. The socket is judged only for
    // an active unit, since a stopped one need not have it.
    if (b.active != "active" && !controller_there && b.enabled == "enabled")
        Add(out, kWarn, "vhci-bridge",
            state + ": it waits for " + kUsbNode + " or " + kUsbipFolder + " (its controller)",
            "modprobe vhci-hcd, then systemctl start '" + b.unit + "' (see usb-vhci)");
    else if (b.active != "active")
        Add(out, kWarn, "vhci-bridge", state, "systemctl start '" + b.unit + "'");
    else if (!has_socket)
        Add(out, kFail, "vhci-bridge", b.unit + " is active but " + socket_path + " is no socket",
            "systemctl restart '" + b.unit + "'");
    else
        Add(out, kOk, "vhci-bridge", b.unit + " is active on " + socket_path);
}

// Sockets in the bridges' folder, for hosts where systemd cannot be asked.
std::string BridgeSockets()
{
    // A missing folder and a folder without sockets both give "none"; another error on opening
    // gives its text, so the caller can put the result straight into its message.
    std::string list;
    DIR* dir = opendir(kBridgeFolder);
    if (!dir)
        return errno == ENOENT ? "none" : std::string(kBridgeFolder) + ": " + ErrorText(errno);
    while (dirent* entry = readdir(dir)) {
        struct stat st;
        std::string path = std::string(kBridgeFolder) + "/" + entry->d_name;
        if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            list += (list.empty() ? "" : ", ") + path;
    }
    closedir(dir);
    return list.empty() ? "none" : list;
}

// "enabled" / "active" as systemctl says it, or what went wrong.
std::string UnitState(const char* verb, const std::string& unit)
{
    // The exit code is left aside on purpose: systemctl exits with an error for states such as
    // "disabled" and "inactive" but still prints the word, and the word is what is wanted.
    ChildResult r = RunCommand({kSystemctl, verb, unit}, kCommandLimitMs);
    if (!r.started)
        return "unknown (systemctl: " + ErrorText(r.error) + ")";
    if (r.timed_out)
        return "unknown (no answer from systemctl)";
    // Takes the first line. Without a newline find gives npos and the whole output is used.
    // systemctl's complaints go to standard error, which RunCommand sends to /dev/null, so an
    // unknown unit may leave this empty.
    std::string state = r.out.substr(0, r.out.find('\n'));
    return state.empty() ? "unknown" : state;
}

// Instances enabled by a link in a target's folder, whether loaded or not.
void AddEnabledInstances(std::vector<std::string>& units)
{
    // An enabled instance that systemd has not loaded does not show in list-units, so the links
    // are read directly. A folder that cannot be opened adds nothing and is not an error.
    DIR* config = opendir(kUnitConfigFolder);
    if (!config)
        return;
    while (dirent* target = readdir(config)) {
        std::string wants = std::string(kUnitConfigFolder) + "/" + target->d_name;
        if (wants.size() < 6 || wants.compare(wants.size() - 6, 6, ".wants") != 0)
            continue;
        DIR* dir = opendir(wants.c_str());
        // When the folder could not be opened, dir is null and the loop ends before its first
        // round.
        while (dirent* entry = dir ? readdir(dir) : nullptr) {
            std::string name = entry->d_name;
            if (name.rfind("vhci-bridge@", 0) == 0 && name.size() > 21 &&
                name.compare(name.size() - 8, 8, ".service") == 0 && name != "vhci-bridge@.service")
                units.push_back(name);
        }
        if (dir)
            closedir(dir);
    }
    closedir(config);
}

// The instances systemd has loaded, and those enabled; false when systemctl cannot tell.
bool ListBridges(std::vector<BridgeInstance>& bridges, std::string& why)
{
    // These options leave plain lines without heading, summary, marks or shortened names, so the
    // first field of a line is the full unit name.
    ChildResult r = RunCommand({kSystemctl, "list-units", "--all", "--plain", "--no-legend", "--full",
                                "--type=service", kBridgeUnitPattern},
                               kCommandLimitMs);
    if (!r.started || r.timed_out || r.exit_code != 0) {
        why = !r.started ? ErrorText(r.error) : r.timed_out ? "no answer" : "exit " + std::to_string(r.exit_code);
        return false;
    }
    std::vector<std::string> units;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string unit;
        fields >> unit;
        if (unit.rfind("vhci-bridge@", 0) == 0)
            units.push_back(unit);
    }
    AddEnabledInstances(units);
    // A unit that is both loaded and enabled, or wanted by two targets, is in the list more than
    // once. unique drops only neighbours, so the sort must come first.
    std::sort(units.begin(), units.end());
    units.erase(std::unique(units.begin(), units.end()), units.end());
    // Two more children per unit, run one after another. Two instances with a systemctl that stops
    // answering after the listing add up to about 4 times 3 seconds.
    for (const auto& unit : units)
        bridges.push_back({unit, UnitState("is-enabled", unit), UnitState("is-active", unit)});
    return true;
}

void CheckBridges(Findings& out, const std::vector<BridgeInstance>& bridges, bool listed, const std::string& why)
{
    // Must be asked before listed: without systemd CheckUsb does not call ListBridges, so listed
    // is false and why is empty, and the warning below would have no reason to show.
    if (!SystemdRuns()) {
        Add(out, kSkip, "vhci-bridge", std::string(kNoSystemd) + "; sockets in /run/tov: " + BridgeSockets());
        return;
    }
    if (!listed) {
        Add(out, kWarn, "vhci-bridge", "systemctl did not list the bridge instances: " + why,
            "systemctl daemon-reload");
        return;
    }
    struct stat st;
    // Asks just whether some controller is present, not whether it fits the build or has free
    // ports; CheckUsbController reports on that.
    bool controller_there = stat(kUsbNode, &st) == 0 || access(kUsbipFolder, F_OK) == 0;
    for (const auto& b : bridges)
        CheckBridgeInstance(out, b, controller_there);
    if (bridges.empty())
        Add(out, kSkip, "vhci-bridge", kNoBridgeEnabled);
}

// --- host libraries ----------------------------------------------------------

struct Program {
    const char* folder; // compile-time install folder
    const char* name;
};

// The program's loader (PT_INTERP of its ELF headers); empty when none.
std::string Interpreter(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    Elf64_Ehdr header {};
    // The read is tested first, so a file shorter than the header is not examined further. A
    // script or a 32-bit program gives an empty result, as does a table with another entry size,
    // because the offsets below are worked out from sizeof(Elf64_Phdr).
    if (!file.read(reinterpret_cast<char*>(&header), sizeof(header)) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr))
        return "";
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr ph {};
        // With e_phoff 64 and entries of 56 bytes, entry 1 is read from offset 120.
        file.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof(Elf64_Phdr)));
        if (!file.read(reinterpret_cast<char*>(&ph), sizeof(ph)))
            return "";
        // The size comes from the file, so it is bounded before a string of that length is made.
        if (ph.p_type != PT_INTERP || ph.p_filesz == 0 || ph.p_filesz > 256)
            continue;
        std::string interp(ph.p_filesz, '\0');
        file.seekg(static_cast<std::streamoff>(ph.p_offset));
        if (!file.read(interp.data(), static_cast<std::streamsize>(ph.p_filesz)))
            return "";
        // The stored path includes its closing NUL, which must be cut off before the string is
        // used as a program name.
        return interp.substr(0, interp.find('\0'));
    }
    return "";
}

bool IsHostLibrary(const std::string& soname)
{
    // The dot closes the name: "libtovbase.so" matches, while "libtovbasex.so" does not. A new
    // host library has to be added here, or ResolveLibraries passes over it.
    for (const char* prefix : {"libtovbase.", "libtovspool.", "libtovmsg.", "libtovwatch.", "libusb_vhci."})
        if (soname.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// Filled over all programs by repeated ResolveLibraries calls. A missing entry names its program;
// the other two do not, so a library shared by several programs comes out once after JoinUnique.
struct LibraryUse {
    std::vector<std::string> standins, own, missing; // "program: soname" or "soname"
};

// How the loader resolves the program's host libraries, without running it.
bool ResolveLibraries(const std::string& program, LibraryUse& use)
{
    // The program's own loader is used, so the answer follows the same search rules as a real
    // start.
    std::string interp = Interpreter(program);
    if (interp.empty())
        return false;
    ChildResult r = RunCommand({interp, "--list", program}, kCommandLimitMs);
    if (!r.started || r.timed_out)
        return false;
    std::istringstream lines(r.out);
    std::string line;
    // The closing slash keeps a folder whose name merely begins the same, such as "/x/lib2" beside
    // "/x/lib", from matching.
    std::string standin_folder = std::string(TOV_STANDIN_DIR) + "/";
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string soname, arrow, where;
        // A found library reads "soname => path (address)". For "soname => not found" the third
        // word is "not", which is what the test below looks for. Lines with fewer words leave the
        // rest empty.
        fields >> soname >> arrow >> where;
        if (!IsHostLibrary(soname))
            continue;
        std::string name = Basename(program) + ": " + soname;
        if (arrow != "=>" || where == "not")
            use.missing.push_back(name);
        else if (where.rfind(standin_folder, 0) == 0)
            use.standins.push_back(soname);
        else
            use.own.push_back(soname + " " + where);
    }
    return true;
}

// Takes its list by value, so sorting and dropping repeats leave the caller's vector as it was.
std::string JoinUnique(std::vector<std::string> items)
{
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    std::string text;
    for (const auto& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

} // namespace

void CheckServices(Findings& out)
{
    for (const auto& service : kServices) {
        std::string path = service.path;
        tovhost::UniqueFd fd(ConnectWithin(service.path, kConnectLimitMs));
        // Read before further calls can change it. It has a meaning only when the connect failed,
        // and is ETIMEDOUT when the listener's backlog stayed full up to the limit.
        int error = errno;
        if (fd.ok())
            Add(out, kOk, "service " + Basename(path), path + " accepts");
        else
            Add(out, kWarn, "service " + Basename(path),
                path + (error == ENOENT ? " is missing" : " does not accept (" + std::string(strerror(error)) + ")") +
                    ": " + service.users + " will fail",
                "start the host's service behind " + path);
    }
}

// The four checks do not depend on one another and each adds one finding, whatever the others saw.
void CheckLogs(Findings& out)
{
    CheckLogFolder(out);
    CheckRecordFiles(out);
    CheckLogrotate(out);
    CheckSystemLog(out);
}

void CheckUsb(Findings& out)
{
    std::vector<BridgeInstance> bridges;
    std::string why;
    // This has to come before both checks, as CheckUsbController needs the instances to tell a
    // needed controller from an unneeded one. Without systemd the list stays empty and no child is
    // started.
    bool listed = SystemdRuns() && ListBridges(bridges, why);
    CheckUsbController(out, bridges);
    CheckBridges(out, bridges, listed, why);
}

void CheckLibraries(Findings& out)
{
    static const Program programs[] = {
        {TOV_SBINDIR, "tovcupsd"}, {TOV_SBINDIR, "vhci-bridge"}, {TOV_SBINDIR, "tovmsdaemon"},
        {TOV_BINDIR, "tovlpr"},    {TOV_BINDIR, "tovsdcutil"},   {TOV_BINDIR, "usb-notify"},
        {TOV_BINDIR, "cdm-dump"},  {TOV_BINDIR, "wcam-query"},
    };
    LibraryUse use;
    std::vector<std::string> absent;
    for (const auto& p : programs) {
        std::string path = std::string(p.folder) + "/" + p.name;
        if (access(path.c_str(), R_OK) != 0)
            absent.push_back(path + " (" + ErrorText(errno) + ")");
        else if (!ResolveLibraries(path, use))
            absent.push_back(path + " (the loader could not list its libraries)");
    }
    if (!use.missing.empty())
        Add(out, kFail, "host-libraries", "not found by the loader: " + JoinUnique(use.missing),
            "install the host's own libraries, or apt-get install tov-session-host-standins");
    else if (!use.standins.empty())
        Add(out, kWarn, "host-libraries",
            "our stand-ins from " + std::string(TOV_STANDIN_DIR) + " are in use: " + JoinUnique(use.standins),
            "on a production host install the host's own libraries and a tov-session-host package built for "
            "them (one that does not depend on tov-session-host-standins)");
    else if (use.own.empty())
        Add(out, kFail, "host-libraries", "no installed program could be examined: " + JoinUnique(absent),
            kInstallPackage);
    else
        Add(out, kOk, "host-libraries", "the host's own: " + JoinUnique(use.own));
    // When nothing could be examined, the absent programs are already listed in the failure above,
    // so the separate warning is held back to avoid saying it twice.
    bool examined = !use.own.empty() || !use.standins.empty() || !use.missing.empty();
    if (!absent.empty() && examined)
        Add(out, kWarn, "programs", "not installed, or not readable: " + JoinUnique(absent),
            "apt-get install --reinstall tov-session-host");
}

} // namespace hostcheck
