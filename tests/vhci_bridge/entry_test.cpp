// Program entry: arguments, start-up lines, the socket path, exit statuses.
#include "bridge_client.h"

#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <dirent.h>

using namespace vhcitest;

namespace {

// Runs the bridge as a program and checks its exit statuses, its exact output and the socket it
// creates, then how it behaves on a failed accept, a refused user, stop signals and a broken pipe.
// The size lines below are what the bridge prints before it binds its socket, so the tests that
// compare the whole output put them in front of their own lines. Tests where start-up must fail
// call tovtest::run and get the finished result, while the others start a Bridge and talk to it
// through clients.
const char* const size_lines = "PORT_CONTROL_REQ = [3]\n"
                               "PORT_CONTROL_RSP = [3]\n"
                               "PORT_STAT = [6]\n"
                               "ISO_PACKET = [16]\n"
                               "COMMON_URB = [47]\n"
                               "CANCEL_URB = [12]\n"
                               "VHCI_SERVICE_PACKET = [48]\n";

TEST(BridgeEntry, WrongArgumentCountPrintsOnlyTheMessageAndExits255)
{
    // Covers one argument too few and one too many. The expected output has no size lines, so the
    // arguments must be checked before those are printed.
    for (const auto& args : std::vector<std::vector<std::string>> {{}, {"/tmp/a", "/tmp/b"}}) {
        tovtest::Sandbox sandbox;
        sandbox.without_usb_vhci = true;
        tovtest::RunOptions options;
        options.args = args;
        options.sandbox = &sandbox;
        auto result = tovtest::run(tovtest::bin("vhci-bridge"), options);
        EXPECT_EQ(result.exit_code, 255) << args.size() << " arguments";
        EXPECT_EQ(result.out, "wrong parameters\n");
        EXPECT_EQ(result.err, "");
    }
}

TEST(BridgeEntry, PrintsTheSevenSizesThenListens)
{
    Bridge bridge;
    ASSERT_TRUE(bridge.start()) << bridge.out();
    EXPECT_EQ(bridge.out(), std::string(size_lines) + "server listen OK\n");
    struct stat st;
    ASSERT_EQ(stat(bridge.socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST(BridgeEntry, ListenFailureExits254)
{
    Bridge bridge;
    tovtest::RunOptions options;
    // The folder is not there, so bind cannot create the socket file. The size lines still come
    // first in the output.
    options.args = {bridge.sandbox.root + "/no-such-folder/bridge.sock"};
    options.sandbox = &bridge.sandbox;
    auto result = tovtest::run(tovtest::bin("vhci-bridge"), options);
    EXPECT_EQ(result.exit_code, 254);
    EXPECT_EQ(result.out, std::string(size_lines) + "server bind socket fail [-1]\n");
}

TEST(BridgeEntry, LongPathIsCutTo107CharactersAndReplacesAFile)
{
    Bridge bridge;
    std::string cut = bridge.sandbox.root + "/";
    // Pads the path to exactly 107 characters, which with the ending zero byte fills the 108 bytes
    // Linux has for a socket path. The sandbox root has to be shorter than that, as the
    // subtraction is unsigned.
    cut += std::string(107 - cut.size(), 'p');
    ASSERT_EQ(cut.size(), 107u);
    // The bridge is given 120 characters, of which the last 13, all 'q', must be dropped.
    std::string full = cut + std::string(13, 'q');
    ASSERT_TRUE(tovtest::write_file(cut, "stale file\n"));
    ASSERT_TRUE(bridge.start(full)) << bridge.out();

    struct stat st;
    ASSERT_EQ(stat(cut.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << "the file at the cut path is replaced by the socket";
    // Connects by the cut path, which shows that the socket there is the one the bridge listens
    // on.
    Client client(cut);
    ASSERT_TRUE(client.connected());
    auto reply = client.open_hub(2);
    ASSERT_TRUE(reply);
    EXPECT_EQ(hex(*reply), "08 00 00 00 01 01 00 03");
}

// The lowest descriptor number the process does not use.
int lowest_free_fd(pid_t pid)
{
    // One flag for each descriptor number below 4096; higher numbers are left out of account.
    std::vector<bool> used(4096);
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return -1;
    while (dirent* e = readdir(d)) {
        int fd = atoi(e->d_name);
        // Skips "." and "..", which atoi would turn into 0 and so mark descriptor 0 as used.
        if (e->d_name[0] != '.' && fd >= 0 && fd < 4096)
            used[static_cast<size_t>(fd)] = true;
    }
    closedir(d);
    int fd = 0;
    // Stops at the first gap: with 0, 1, 2 and 4 in use the result is 3.
    while (used[static_cast<size_t>(fd)])
        ++fd;
    return fd;
}

TEST(BridgeEntry, FailedAcceptExits253)
{
    Bridge bridge;
    ASSERT_TRUE(bridge.start());
    // No descriptor left for the next connection: accept fails with EMFILE.
    // The accept already waiting has reserved its descriptor, so one client
    // still gets in (and leaves); the accept after it fails.
    rlimit limit {};
    // The limit is one more than the highest number allowed. With 0 to 4 in use the lowest free
    // number is 5, and a limit of 5 refuses every new descriptor.
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(lowest_free_fd(bridge.process->pid()));
    ASSERT_EQ(prlimit(bridge.process->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    // Connects and leaves without sending a byte, which gives the "recv len fail [0]" and
    // handshake error lines expected below.
    Client(bridge.socket).close();
    auto result = bridge.process->wait(10000);
    EXPECT_EQ(result.exit_code, 253);
    EXPECT_EQ(result.out, std::string(size_lines) + "server listen OK\n"
                          "recv len fail [0]\n"
                          "client handshake error[-1]\n"
                          "server accept socket fail [-1]\n"
                          "server accept error, exit\n");
}

TEST(BridgeEntry, NonRootClientIsRefusedAndTheNextRootClientServed)
{
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    Bridge bridge;
    ASSERT_TRUE(bridge.start());
    // Connecting to a Unix socket needs write permission on it. Without this the user's connect
    // would fail in the kernel and the bridge's own check of the user would not be reached.
    chmod(bridge.socket.c_str(), 0777); // as an administrator would open it to users

    Client refused(bridge.socket, user.uid);
    ASSERT_TRUE(refused.connected());
    (void)refused.send(port_control(1, 2)); // the bridge may have closed it already
    EXPECT_TRUE(refused.closed_by_peer()) << "the refused client's socket is closed";
    EXPECT_TRUE(bridge.wait_for("server refuse non-root connection UID = [" + std::to_string(user.uid) + "]\n"));
    EXPECT_EQ(bridge.controller->hub_count(), 0u);

    // The hub index is still 0 because the refused client opened none.
    auto served = bridge.connect_with_hub(2, 0);
    ASSERT_TRUE(served) << bridge.out();
    EXPECT_EQ(bridge.controller->hub(0).ports, 2);
}

TEST(BridgeEntry, MessagesReachAPipeWhileTheBridgeWaits)
{
    // Each line is in the pipe as soon as it is printed, while the bridge
    // sits in accept with nothing else to do.
    Bridge bridge;
    ASSERT_TRUE(bridge.start());
    Client client(bridge.socket);
    ASSERT_TRUE(client.send(port_control(1, 40)));
    // The client stays connected and the bridge keeps running, so the lines cannot owe their
    // arrival to a flush at exit.
    EXPECT_TRUE(bridge.wait_for("port number error=[40]\nclient handshake error[-7]\n", 3000)) << bridge.out();
}

TEST(BridgeEntry, StopSignalRightAfterABurstLosesNoLineAndEndsTheBridge)
{
    // A stop right after the last give-back of a burst of control URBs must
    // not lose their trace lines, and the bridge ends by the signal, as a
    // service manager expects.
    constexpr size_t urbs = 40;
    // Each signal gets a new bridge, so the counts below cover one burst only.
    for (int stop : {SIGTERM, SIGINT, SIGHUP}) {
        Bridge bridge;
        ASSERT_TRUE(bridge.start());
        auto client = bridge.connect_with_hub(1, 0);
        ASSERT_TRUE(client) << bridge.out();
        for (size_t i = 0; i < urbs; ++i) {
            // The handles run from 0x100 to 0x127, as the last one is 0x100 + 39. The check at the
            // end looks for that last handle by name.
            ASSERT_NE(bridge.controller->queue_urb(0, in_urb(USB_VHCI_URB_TYPE_CONTROL, 0x80, 8, 0x100 + i)), 0u);
            auto sent = client->packet();
            ASSERT_TRUE(sent) << bridge.out();
            ASSERT_TRUE(client->send(urb_packet(answer_to(*sent, 0, "8 bytes!"))));
        }
        // All 40 URBs must be back before the signal goes out, otherwise a missing line could
        // belong to an URB that was not finished.
        ASSERT_TRUE(bridge.controller->wait_for_givebacks(0, urbs));
        bridge.process->signal(stop);
        tovtest::RunResult result = bridge.process->wait(5000);
        // The result must show death by the signal itself and not an exit status chosen by a
        // handler.
        EXPECT_EQ(result.signal, stop);
        EXPECT_EQ(bridge.count("[SEND]handle["), urbs) << "signal " << stop;
        EXPECT_EQ(bridge.count("[RECV]handle["), urbs) << "signal " << stop;
        EXPECT_NE(result.out.find("[RECV]handle[0x127][CONTROL]"), std::string::npos) << result.out;
    }
}

TEST(BridgeEntry, BrokenPipeDoesNotEndTheProcess)
{
    Bridge bridge;
    ASSERT_TRUE(bridge.start());
    auto client = bridge.connect_with_hub(1, 0);
    ASSERT_TRUE(client);
    client->shutdown_read(); // the bridge's next write fails with EPIPE
    // Gives the bridge something to write. Until it writes, it cannot notice that the client no
    // longer reads.
    ASSERT_TRUE(bridge.controller->queue_port_stat(0, 1, 0x0101, 0x0001));
    EXPECT_TRUE(bridge.wait_for("client socket send error [32]\n"
                                "client_write send data error\n"
                                "client write fail error[-1], going to stop\n"))
        << bridge.out();
    EXPECT_TRUE(bridge.controller->wait_for_close(0));
    // The default action of SIGPIPE would have ended the process at the failed write.
    EXPECT_TRUE(bridge.process->running());
    auto next = bridge.connect_with_hub(1, 1);
    EXPECT_TRUE(next) << "the bridge goes on with the next client";
}

} // namespace
