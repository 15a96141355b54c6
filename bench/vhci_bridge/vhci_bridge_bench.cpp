// USB redirection through vhci-bridge against a bare relay and against the
// client spoken to directly, in one run.
//
// Bridge path: the emulated controller (in this process) queues URBs on a
// hub; vhci-bridge (in its own mount namespace, /dev/usb-vhci bound to the
// controller) carries them to tov-usb-client and the completions back.
// Bare relay: the same, with vhci_bare_relay in the bridge's place - the same
// library, controller and client, the bridge's packet code and trace lines,
// and nothing else (one thread fetching and sending, one reading and giving
// back). It is the fair baseline for the bridge: what any relay over this
// library costs.
// Direct: the same client and traffic, with this process speaking the
// bridge's packet format to the client itself - no relay, no library; what
// the emulation and the relay cost together.
//
// Figures: URB round trips per second for small control and interrupt URBs
// (1 and 32 outstanding) and bulk throughput for 16 and 64 KiB URBs, IN and
// OUT. What the bridge itself costs: the time ratio bridge / bare relay,
// taken per round from slices side by side, the median of the rounds
// (target: the median of five runs <= 1.05 for every workload), and the CPU
// time (us) and context switches per URB of the bridge's process and of the
// bare relay's, all threads, with their CPU ratio (these scatter less than
// times do when other work shares the machine). Printed without targets,
// since they measure the emulated controller and the client more than the
// bridge: bare relay / direct, bridge / direct, and bulk through the bridge
// as a multiple of USB 2.0 high speed's 53.2 MB/s.
// Usage: vhci_bridge_bench [--relay-twice | --against-whole-packet-reads] [SCALE [FILTER]]
//   SCALE multiplies the URB counts (default 1); FILTER runs only the
//   workloads whose name contains it (for profiling one of them);
//   --relay-twice runs a second bare relay in the bridge's place, so that
//   b/relay shows how far two identical relays differ on this machine;
//   --against-whole-packet-reads runs, in the bare relay's place, the bridge
//   built to read each packet with one read of its length word and then the
//   rest (vhci-bridge-whole-reads): b/relay is then what the receive buffer
//   gains (below 1) or costs.
#include "common/io.h"
#include "harness.h"
#include "packet_receiver.h"
#include "vhci_controller.h"
#include "vhci_packet.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double USB2_HIGH_SPEED_MBPS = 53.2;
constexpr int ROUNDS = 6; // slices of each workload, run in turn on the three paths
// URBs run untimed at the start of every slice: a relay that has sat idle
// while the other paths ran is in the middle of an empty fetch (up to its
// 100 ms) or of the bridge's pause after one, and its first URB waits for
// that. The slice is timed from steady traffic on.
constexpr size_t LEAD_IN = 32;

struct Workload {
    const char* name;
    uint8_t type;
    uint8_t epadr;
    int32_t size;
    int depth;
    size_t count;
    bool bulk;
};

tovsim::VhciUrb urb_of(const Workload& w)
{
    tovsim::VhciUrb urb;
    urb.type = w.type;
    urb.epadr = w.epadr;
    urb.devadr = 1;
    urb.buffer_length = w.size;
    if (w.type == USB_VHCI_URB_TYPE_CONTROL) {
        urb.bmRequestType = static_cast<uint8_t>(0x40 | (w.epadr & 0x80)); // vendor request
        urb.bRequest = 1;
        urb.wLength = static_cast<uint16_t>(w.size);
    }
    if (!(w.epadr & 0x80))
        urb.out_data.assign(static_cast<size_t>(w.size), 'o');
    return urb;
}

// Submits URBs and counts completions; both paths offer this.
class Path {
public:
    virtual ~Path() = default;
    virtual bool submit(const tovsim::VhciUrb& urb) = 0;
    virtual bool wait_completed(size_t n) = 0;
};

// URBs queued on one of the controller's hubs: the bridge's or the bare relay's.
class HubPath : public Path {
public:
    HubPath(tovsim::VhciController& controller, size_t hub) : controller_(controller), hub_(hub) {}
    bool submit(const tovsim::VhciUrb& urb) override { return controller_.queue_urb(hub_, urb) != 0; }
    bool wait_completed(size_t n) override { return controller_.wait_for_givebacks(hub_, n, 30000); }

private:
    tovsim::VhciController& controller_;
    size_t hub_;
};

// Speaks the bridge's packets to the client itself.
class DirectPath : public Path {
public:
    explicit DirectPath(const std::string& path) : path_(path) {}
    ~DirectPath() override
    {
        if (client_ >= 0)
            shutdown(client_, SHUT_RDWR);
        if (reader_.joinable())
            reader_.join();
        for (int fd : {client_, listen_fd_})
            if (fd >= 0)
                close(fd);
    }
    bool listen_at()
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return listen_fd_ >= 0 && bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
               listen(listen_fd_, 1) == 0;
    }
    // Accepts the client and answers its hub-open request.
    bool accept_client()
    {
        client_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        uint8_t request[PORT_CONTROL_PACKET_SIZE];
        if (tovhost::read_full(client_, request, sizeof(request)) != tovhost::IoResult::ok)
            return false;
        const uint8_t reply[PORT_CONTROL_PACKET_SIZE] = {8, 0, 0, 0, 1, 1, 0, 3};
        if (!tovhost::write_full(client_, reply, sizeof(reply)))
            return false;
        reader_ = std::thread([this] { read_loop(); });
        return true;
    }
    bool submit(const tovsim::VhciUrb& u) override
    {
        bool out = !(u.epadr & 0x80) && u.buffer_length > 0;
        int32_t length = COMMON_URB_PACKET_SIZE + (out ? u.buffer_length : 0);
        COMMON_URB urb {};
        urb.urb_type = u.type;
        urb.no_buffer = !out;
        urb.no_iso_packets = 1;
        urb.handle = ++handle_;
        urb.buffer_length = u.buffer_length;
        urb.status = USB_VHCI_STATUS_PENDING;
        urb.interval = u.interval;
        urb.wLength = u.wLength;
        urb.devadr = u.devadr;
        urb.epadr = u.epadr;
        urb.bmRequestType = u.bmRequestType;
        urb.bRequest = u.bRequest;
        // Built in one block with its data, as the bridge does, in a buffer
        // kept across URBs.
        std::lock_guard lock(send_mutex_);
        std::string& packet = packet_;
        packet.resize(static_cast<size_t>(length));
        put_packet_head(packet.data(), length, VHCI_PACKET_COMMON_URB, urb);
        if (out)
            memcpy(packet.data() + COMMON_URB_PACKET_SIZE, u.out_data.data(), u.out_data.size());
        return tovhost::write_full(client_, packet.data(), packet.size());
    }
    bool wait_completed(size_t n) override
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return completed_ >= n; });
    }

private:
    // Reads completed URB packets as the bridge's read thread does, through
    // its receive buffer, and counts them.
    void read_loop()
    {
        PacketReceiver receiver;
        ReceiveFailure failure;
        while (uint8_t* packet = receiver.receive(client_, &failure)) {
            bool completed = packet[offsetof(VHCI_PACKET, packet.type)] == VHCI_PACKET_COMMON_URB;
            free(packet);
            if (!completed)
                continue;
            std::lock_guard lock(mutex_);
            ++completed_;
            changed_.notify_all();
        }
    }

    std::string path_;
    int listen_fd_ = -1;
    int client_ = -1;
    uint64_t handle_ = 0;
    std::mutex send_mutex_;
    std::string packet_; // under send_mutex_
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t completed_ = 0;
    std::thread reader_;
};

// Runs count URBs with depth outstanding; seconds taken, or a negative value.
double run(Path& path, const Workload& w, size_t& done_before)
{
    tovsim::VhciUrb urb = urb_of(w);
    size_t submitted = 0, completed = 0;
    auto start = Clock::now();
    while (completed < w.count) {
        while (submitted < w.count && submitted - completed < static_cast<size_t>(w.depth)) {
            if (!path.submit(urb))
                return -1;
            ++submitted;
        }
        if (!path.wait_completed(done_before + completed + 1))
            return -1;
        ++completed;
    }
    done_before += w.count;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time (ns) and context switches of every thread of a process so far.
struct Usage {
    double cpu_ns = 0;
    double switches = 0;
};

Usage usage_of(pid_t pid)
{
    Usage usage;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return usage;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string task = tasks + "/" + entry->d_name;
        std::ifstream schedstat(task + "/schedstat");
        double ns = 0;
        if (schedstat >> ns)
            usage.cpu_ns += ns;
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                usage.switches += atof(line.c_str() + line.find(':') + 1);
    }
    closedir(dir);
    return usage;
}

constexpr double RELAY_TARGET = 1.05; // bridge / bare relay, every workload

struct Targets {
    bool relay = true;
};

// The three paths of one workload, and what has been completed on each.
struct Paths {
    Path* path[3];
    pid_t relay[2]; // the processes between controller and client: the bridge, the bare relay
    size_t done[3] = {0, 0, 0};
};

std::string rate_text(const Workload& w, size_t n, double seconds)
{
    char text[32];
    if (w.bulk)
        snprintf(text, sizeof(text), "%.0f MB/s", static_cast<double>(n) * w.size / seconds / 1e6);
    else
        snprintf(text, sizeof(text), "%.0f/s", static_cast<double>(n) / seconds);
    return text;
}

// The middle of a few values (the mean of the two middle ones for an even count).
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs one workload on the three paths and prints its row; false when a
// path did not complete.
bool measure(const Workload& w, Paths& paths, Targets& targets)
{
    // Slices taken in turn, so drift on the machine (other processes' load
    // comes and goes within seconds) hits every path alike. The order turns
    // round every other round (bridge, relay, direct; then direct, relay,
    // bridge), so the bridge's and the relay's slices are always next to each
    // other and neither always goes first. Bridge / relay is taken per round,
    // from the two slices side by side, and the row shows the median of the
    // rounds: a slice hit by a burst of other work moves one round's ratio,
    // not the run's.
    Workload slice = w;
    slice.count = w.count / ROUNDS;
    Workload lead_in = w;
    lead_in.count = LEAD_IN;
    double t[3] = {0, 0, 0};
    std::vector<double> round_ratios;
    Usage used[2];
    for (int round = 0; round < ROUNDS; ++round) {
        double round_t[3] = {0, 0, 0};
        for (int k = 0; k < 3; ++k) {
            int p = round % 2 ? 2 - k : k;
            double seconds = run(*paths.path[p], lead_in, paths.done[p]);
            Usage before = p < 2 ? usage_of(paths.relay[p]) : Usage {};
            if (seconds >= 0)
                seconds = run(*paths.path[p], slice, paths.done[p]);
            if (seconds < 0) {
                fprintf(stderr, "vhci_bridge_bench: %s did not complete\n", w.name);
                return false;
            }
            round_t[p] = seconds;
            t[p] += seconds;
            if (p < 2) {
                Usage after = usage_of(paths.relay[p]);
                used[p].cpu_ns += after.cpu_ns - before.cpu_ns;
                used[p].switches += after.switches - before.switches;
            }
        }
        round_ratios.push_back(round_t[0] / round_t[1]);
    }
    size_t n = slice.count * ROUNDS;
    double bridge_relay = median(round_ratios), relay_direct = t[1] / t[2], bridge_direct = t[0] / t[2];
    targets.relay = targets.relay && bridge_relay <= RELAY_TARGET;
    char usb2[16] = "-";
    if (w.bulk)
        snprintf(usb2, sizeof(usb2), "%.1fx", static_cast<double>(n) * w.size / t[0] / 1e6 / USB2_HIGH_SPEED_MBPS);
    double urbs = static_cast<double>(n);
    double cpu_ratio = used[1].cpu_ns > 0 ? used[0].cpu_ns / used[1].cpu_ns : 0;
    printf("%-34s %11s %11s %11s %7.2f %10.1f/%4.1f %10.1f/%4.1f %6.2f | %7.2f %7.2f %7s\n", w.name,
           rate_text(w, n, t[0]).c_str(), rate_text(w, n, t[1]).c_str(), rate_text(w, n, t[2]).c_str(), bridge_relay,
           used[0].cpu_ns / urbs / 1000, used[0].switches / urbs, used[1].cpu_ns / urbs / 1000, used[1].switches / urbs,
           cpu_ratio, relay_direct, bridge_direct, usb2);
    fflush(stdout);
    return true;
}

std::unique_ptr<tovtest::Process> start_client(const std::string& socket)
{
    tovtest::RunOptions options;
    options.args = {"--keys", "", "--stay", "--answer-all", socket};
    return std::make_unique<tovtest::Process>(tovtest::bin("tov-usb-client"), options);
}

// The two relays between the controller and a client each (vhci-bridge on
// the controller's first hub, the bare relay on its second), and the clients.
struct Relays {
    std::unique_ptr<tovtest::Process> relay[2], client[2], direct_client;
};

// Starts both relays, each with its client; false (said on stderr) when one
// did not come up. Baseline::relay_twice: a second bare relay in the
// bridge's place; Baseline::whole_reads: the bridge without its receive
// buffer in the bare relay's place.
enum class Baseline { bare_relay, relay_twice, whole_reads };

bool start_relays(tovtest::Sandbox& sandbox, tovsim::VhciController& controller, Relays& relays, Baseline baseline)
{
    struct Relay {
        const char* program;
        const char* socket;
        const char* ready; // its line once it listens
        const char* name;
    };
    const Relay bridge {"vhci-bridge", "/bridge.sock", "server listen OK\n", "the bridge"};
    const Relay second_relay {"vhci_bare_relay", "/bridge.sock", "listening\n", "the second bare relay"};
    const Relay bare_relay {"vhci_bare_relay", "/relay.sock", "listening\n", "the bare relay"};
    const Relay whole_reads {"vhci-bridge-whole-reads", "/relay.sock", "server listen OK\n",
                             "the bridge with whole-packet reads"};
    const Relay relays_of[2] = {baseline == Baseline::relay_twice ? second_relay : bridge,
                                baseline == Baseline::whole_reads ? whole_reads : bare_relay};
    for (size_t i = 0; i < 2; ++i) {
        std::string socket = sandbox.root + relays_of[i].socket;
        tovtest::RunOptions options;
        options.args = {socket};
        options.sandbox = &sandbox;
        relays.relay[i] = std::make_unique<tovtest::Process>(tovtest::bin(relays_of[i].program), options);
        if (!relays.relay[i]->wait_for_out(relays_of[i].ready)) {
            fprintf(stderr, "vhci_bridge_bench: %s did not start\n", relays_of[i].name);
            return false;
        }
        relays.client[i] = start_client(socket);
        if (!controller.wait_for_hubs(i + 1)) {
            fprintf(stderr, "vhci_bridge_bench: no hub for %s\n", relays_of[i].name);
            return false;
        }
    }
    return true;
}

// The third client, spoken to by this process itself.
bool start_direct(tovtest::Sandbox& sandbox, DirectPath& direct, Relays& relays)
{
    if (!direct.listen_at()) {
        fprintf(stderr, "vhci_bridge_bench: cannot listen\n");
        return false;
    }
    relays.direct_client = start_client(sandbox.root + "/direct.sock");
    if (!direct.accept_client()) {
        fprintf(stderr, "vhci_bridge_bench: the direct client did not come\n");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Baseline baseline = Baseline::bare_relay;
    if (argc > 1 && strcmp(argv[1], "--relay-twice") == 0)
        baseline = Baseline::relay_twice;
    else if (argc > 1 && strcmp(argv[1], "--against-whole-packet-reads") == 0)
        baseline = Baseline::whole_reads;
    if (baseline != Baseline::bare_relay) {
        --argc;
        ++argv;
    }
    size_t scale = argc > 1 ? static_cast<size_t>(std::max(1, atoi(argv[1]))) : 1;
    std::string filter = argc > 2 ? argv[2] : "";
    const Workload workloads[] = {
        {"control IN 8 B, 1 outstanding", USB_VHCI_URB_TYPE_CONTROL, 0x80, 8, 1, 3000 * scale, false},
        {"control IN 8 B, 32 outstanding", USB_VHCI_URB_TYPE_CONTROL, 0x80, 8, 32, 10000 * scale, false},
        {"interrupt IN 8 B, 1 outstanding", USB_VHCI_URB_TYPE_INT, 0x81, 8, 1, 3000 * scale, false},
        {"interrupt IN 8 B, 32 outstanding", USB_VHCI_URB_TYPE_INT, 0x81, 8, 32, 10000 * scale, false},
        {"bulk IN 16 KiB", USB_VHCI_URB_TYPE_BULK, 0x82, 16384, 8, 8000 * scale, true},
        {"bulk IN 64 KiB", USB_VHCI_URB_TYPE_BULK, 0x82, 65536, 8, 3000 * scale, true},
        {"bulk OUT 16 KiB", USB_VHCI_URB_TYPE_BULK, 0x02, 16384, 8, 8000 * scale, true},
        {"bulk OUT 64 KiB", USB_VHCI_URB_TYPE_BULK, 0x02, 65536, 8, 3000 * scale, true},
    };
    tovtest::Sandbox sandbox;
    tovsim::VhciController controller(sandbox.root + "/usb-vhci");
    controller.set_recording(false);
    sandbox.usb_vhci = controller.path();
    Relays relays;
    DirectPath direct(sandbox.root + "/direct.sock");
    if (!start_relays(sandbox, controller, relays, baseline) || !start_direct(sandbox, direct, relays))
        return 2;
    if (baseline == Baseline::relay_twice)
        printf("--relay-twice: the bridge's columns are a second bare relay; b/relay shows the measurement's noise\n");
    if (baseline == Baseline::whole_reads)
        printf("--against-whole-packet-reads: the bare relay's columns are the bridge reading each packet with two "
               "plain reads; b/relay below 1 is what the receive buffer gains\n");
    HubPath through_bridge(controller, 0);
    HubPath through_relay(controller, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the clients settled

    printf("%-34s %11s %11s %11s %7s %15s %15s %6s | %7s %7s %7s\n", "workload", "bridge", "bare relay", "direct",
           "b/relay", "bridge", "relay", "cpu b/r", "relay/d", "b/d", "USB2 HS");
    printf("%-34s %11s %11s %11s %7s %15s %15s %6s | %23s\n", "", "", "", "", "", "us/cs per URB", "us/cs per URB",
           "", "the emulator: no target");
    Paths paths {{&through_bridge, &through_relay, &direct}, {relays.relay[0]->pid(), relays.relay[1]->pid()}};
    Targets targets;
    for (const auto& w : workloads) {
        if (std::string(w.name).find(filter) == std::string::npos)
            continue;
        if (!measure(w, paths, targets))
            return 2;
    }
    printf("bridge / bare relay <= %.2f for every workload in this run: %s (the target is on the median of five runs)\n",
           RELAY_TARGET, targets.relay ? "yes" : "NO");
    return 0;
}
