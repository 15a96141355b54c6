// The bridge as a process: the threads it runs, its lines reaching standard
// output as they are printed, and signals keeping the action the bridge was
// started with.
#include "bridge_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace vhcitest;

namespace {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's runtime starts a background thread of its own beside the
// program's first thread.
constexpr size_t runtime_threads = 1;
#else
constexpr size_t runtime_threads = 0;
#endif

size_t thread_count(pid_t pid)
{
    size_t n = 0;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d)
        return 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

// The set of signals a /proc/PID/status line ("SigIgn:", "SigBlk:", ...) shows.
uint64_t signal_mask(pid_t pid, const std::string& field)
{
    std::string status = tovtest::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\n" + field + ":\t");
    if (at == std::string::npos)
        return 0;
    return std::stoull(status.substr(at + field.size() + 3, 16), nullptr, 16);
}

uint64_t bit(int signal) { return uint64_t {1} << (signal - 1); }

// One control URB carried out: queued by the driver, answered by the client,
// given back. False when any step does not happen.
bool control_round_trip(Bridge& bridge, Client& client, size_t hub, uint64_t handle)
{
    size_t before = bridge.controller->giveback_count(hub);
    if (bridge.controller->queue_urb(hub, in_urb(USB_VHCI_URB_TYPE_CONTROL, 0x80, 8, handle)) == 0)
        return false;
    auto sent = client.packet();
    return sent && client.send(urb_packet(answer_to(*sent, 0, "8 bytes!"))) &&
           bridge.controller->wait_for_givebacks(hub, before + 1);
}

TEST(BridgeProcess, TwoThreadsWhileAClientIsConnectedAndOneBetweenClients)
{
    Bridge bridge;
    ASSERT_TRUE(bridge.start());
    auto client = bridge.connect_with_hub(1, 0);
    ASSERT_TRUE(client) << bridge.out();
    // The read thread has answered a packet, so it runs.
    ASSERT_TRUE(bridge.settle(*client));
    EXPECT_EQ(thread_count(bridge.process->pid()), 2 + runtime_threads)
        << "the main thread and the read thread";
    client->close();
    ASSERT_TRUE(bridge.controller->wait_for_close(0));
    EXPECT_TRUE(tovtest::eventually([&] { return thread_count(bridge.process->pid()) == 1 + runtime_threads; }))
        << "between clients the main thread is alone: " << thread_count(bridge.process->pid());
}

TEST(BridgeProcess, HangupAndInterruptIgnoredAtStartLeaveTheBridgeServing)
{
    Bridge bridge;
    bridge.ignored_signals = {SIGHUP, SIGINT};
    ASSERT_TRUE(bridge.start());
    const pid_t pid = bridge.process->pid();
    size_t hub = 0;
    for (int ignored : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(ignored);
        auto client = bridge.connect_with_hub(1, hub);
        ASSERT_TRUE(client) << bridge.out();
        EXPECT_EQ(signal_mask(pid, "SigIgn") & bit(ignored), bit(ignored)) << "still ignored";
        bridge.process->signal(ignored);
        // The client is still served, and after it the next one.
        ASSERT_TRUE(control_round_trip(bridge, *client, hub, 0x70 + hub)) << bridge.out();
        client->close();
        ASSERT_TRUE(bridge.controller->wait_for_close(hub)) << bridge.out();
        ++hub;
    }
    auto last = bridge.connect_with_hub(1, hub);
    ASSERT_TRUE(last) << bridge.out();
    ASSERT_TRUE(control_round_trip(bridge, *last, hub, 0x7f));
    EXPECT_EQ(signal_mask(pid, "SigBlk"), 0u) << "no signal is held back";
    // What the bridge was not told to ignore still ends it.
    bridge.process->signal(SIGTERM);
    tovtest::RunResult result = bridge.process->wait(5000);
    EXPECT_EQ(result.signal, SIGTERM);
}

TEST(BridgeProcess, ALinePrintedJustBeforeTheBridgeIsKilledIsInThePipe)
{
    // The give-back follows the trace line of the URB: a bridge killed as
    // soon as the driver has the URB back has printed the line, and the line
    // must have reached the pipe.
    for (int fatal : {SIGKILL, SIGUSR1}) {
        SCOPED_TRACE(fatal);
        Bridge bridge;
        ASSERT_TRUE(bridge.start());
        auto client = bridge.connect_with_hub(1, 0);
        ASSERT_TRUE(client) << bridge.out();
        ASSERT_TRUE(control_round_trip(bridge, *client, 0, 0x51));
        bridge.process->signal(fatal);
        tovtest::RunResult result = bridge.process->wait(5000);
        EXPECT_EQ(result.signal, fatal);
        EXPECT_NE(result.out.find("[RECV]handle[0x51][CONTROL]devadr[0x0]epadr[0x80][IN]buffer[NoNULL]"
                                  "iso_packets:[NULL]buffer_length[8]buffer_actual[8]flags[0x0000]"
                                  "status[0x0]interval[0]\n"),
                  std::string::npos)
            << result.out;
    }
}

// Reads from fd until what was read contains text (or 5 seconds pass).
bool read_until(int fd, const std::string& text, std::string& got)
{
    return tovtest::eventually([&] {
        pollfd p {fd, POLLIN, 0};
        char buffer[4096];
        if (poll(&p, 1, 0) > 0) {
            ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n > 0)
                got.append(buffer, static_cast<size_t>(n));
        }
        return got.find(text) != std::string::npos;
    });
}

TEST(BridgeProcess, TermEndsTheBridgeWhileItsOutputPipeIsFull)
{
    // A journal that has fallen behind: the pipe holds one page, and nobody
    // reads it while a client floods the bridge with packets that each print
    // a line.
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    const int reader = pipe_fds[0];
    ASSERT_GT(fcntl(reader, F_SETPIPE_SZ, 4096), 0);
    const int capacity = fcntl(reader, F_GETPIPE_SZ);

    Bridge bridge;
    // A shell puts the pipe in as standard output and then becomes the bridge.
    const int inherited = fcntl(pipe_fds[1], F_DUPFD, 3); // without close-on-exec
    ASSERT_GE(inherited, 3);
    tovtest::RunOptions options;
    options.sandbox = &bridge.sandbox;
    const std::string fd = std::to_string(inherited);
    options.args = {"-c", "exec \"$0\" \"$1\" >&" + fd + " " + fd + ">&-", tovtest::bin("vhci-bridge"),
                    bridge.socket};
    bridge.process = std::make_unique<tovtest::Process>("/bin/sh", options);
    close(inherited);
    close(pipe_fds[1]);
    std::string got;
    ASSERT_TRUE(read_until(reader, "server listen OK\n", got)) << got << bridge.process->err();

    Client client(bridge.socket);
    ASSERT_TRUE(client.open_hub(1));
    const std::string line = "unknown port control type[0]\n";
    std::string flood;
    for (int i = 0; i < 3000; ++i)
        flood += port_control(0, 0);
    ASSERT_TRUE(client.send(flood));
    ASSERT_TRUE(tovtest::eventually([&] {
        int queued = 0;
        return ioctl(reader, FIONREAD, &queued) == 0 && capacity - queued < static_cast<int>(line.size());
    })) << "the pipe fills up";

    bridge.process->signal(SIGTERM);
    tovtest::RunResult result = bridge.process->wait(5000);
    EXPECT_FALSE(result.timed_out) << "the bridge waited for the pipe to be read";
    EXPECT_EQ(result.signal, SIGTERM);
    close(reader);
}

} // namespace
