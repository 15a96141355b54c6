// Adding, deleting and listing printers through the daemon, checked with the
// CUPS scheduler itself.
#include "daemon_fixture.h"
#include "tov_trace_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

using namespace tovcupstest;

namespace {

// Sends add, delete and list requests to a running daemon, then asks the CUPS scheduler what
// became of them, so the daemon's word alone is not enough to pass. Adds and deletes get no reply;
// a test therefore follows them with an enumerate on the same connection and looks at the
// scheduler only once that has been answered. Queue guards supply unique names and run lpadmin -x
// when they go out of scope, also when an ASSERT leaves the test early. Two tests run a scheduler
// of their own, where nobody else's queues can appear in a listing.
constexpr const char* kUri = "socket://127.0.0.1:9";
constexpr const char* kPolicy = "printer-error-policy=abort-job";
constexpr const char* kPpdFile = "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd";

// Builds the list in the form the daemon replies with: names a and b give "a;b", with no separator
// at the end, and no names give an empty string.
std::string Joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& n : names)
        text += (text.empty() ? "" : ";") + n;
    return text;
}

// A set drops order and duplicates, so two lists compare equal when they hold the same parts.
std::set<std::string> Split(const std::string& text, char separator)
{
    std::set<std::string> parts;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, separator))
        parts.insert(part);
    return parts;
}

struct AddCase {
    const char* what;
    // True sends driver as a model name, false as the path of a PPD file.
    bool model;
    const char* driver;
    bool enabled;
    // What the scheduler must report as printer-make-and-model, which shows that the driver was
    // really used.
    const char* makeAndModel;
};

TEST(CupsAdmin, AddCreatesTheQueueAsAsked)
{
    const AddCase cases[] = {
        {"model, enabled", true, "raw", true, "Local Raw Printer"},
        {"model, disabled", true, "drv:///sample.drv/generic.ppd", false, "Generic PostScript Printer"},
        {"PPD file, enabled", false, kPpdFile, true, "Generic PDF Printer"},
        {"PPD file, disabled", false, kPpdFile, false, "Generic PDF Printer"},
    };
    Daemon daemon;
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    Client client(daemon.socketPath());
    ASSERT_TRUE(client.connected());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh guard for each case: its destructor removes the queue before the next case
        // starts.
        Queue queue("add");
        ASSERT_TRUE(client.send(AddRequest(queue.name, c.driver, c.model, c.enabled, user.name, kUri, kPolicy)));
        // Requests are served in order: the reply to this one comes after lpadmin ended.
        ASSERT_TRUE(client.enumerate(user.name));
        auto attributes = QueueAttributes(queue.name);
        ASSERT_TRUE(attributes) << "the scheduler has no queue " << queue.name;
        // Indexing an attribute the scheduler did not send yields an empty string, so the
        // comparison fails with a message instead of the test crashing.
        auto& a = *attributes;
        EXPECT_EQ(a["device-uri"], kUri);
        EXPECT_EQ(a["requesting-user-name-allowed"], user.name);
        EXPECT_EQ(a["printer-error-policy"], "abort-job");
        EXPECT_EQ(a["printer-make-and-model"], c.makeAndModel);
        EXPECT_EQ(a["printer-is-accepting-jobs"], c.enabled ? "true" : "false");
        EXPECT_EQ(a["printer-state"], c.enabled ? "idle" : "stopped");
    }
    // The traces of all four cases are searched together, so one match per text is enough:
    // "Enabled: 0." comes from the disabled cases. The 7 is the byte AddRequest sends for a true
    // model flag.
    auto traces = daemon.sandbox.trace_texts(kModPrintDaemon);
    for (const char* text : {"Api handler Add printer call.", "PPD model: 7.", "Enabled: 0.",
                             "Device uri: socket://127.0.0.1:9.", "Policy: printer-error-policy=abort-job."})
        EXPECT_NE(std::find(traces.begin(), traces.end(), text), traces.end()) << text;
}

TEST(CupsAdmin, FullTextFieldsAreCutNotOverread)
{
    Daemon daemon;
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    Queue queue("full");
    // 128 characters with no NUL in both fields.
    std::string name = queue.name + std::string(128 - queue.name.size(), 'n');
    // User name, comma and filler add up to 128: a name of 8 characters gets 1 + 119 more.
    std::string allow = user.name + "," + std::string(127 - user.name.size(), 'z');
    // The guard takes the shortened name, since that is the queue the scheduler has and the one to
    // remove at the end.
    queue.name = name.substr(0, 127);
    Client client(daemon.socketPath());
    ASSERT_TRUE(client.send(AddRequest(name, "raw", true, true, allow, kUri, kPolicy)));
    ASSERT_TRUE(client.enumerate(user.name));
    auto attributes = QueueAttributes(queue.name);
    ASSERT_TRUE(attributes) << "the name is cut at 127 characters";
    // The allow word "allow:<list>" holds at most 126 characters: 120 of the list.
    EXPECT_EQ(Split((*attributes)["requesting-user-name-allowed"], ','), Split(allow.substr(0, 120), ','));
}

TEST(CupsAdmin, DeleteRemovesTheQueueAndMissingQueuesAreHarmless)
{
    Daemon daemon;
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    Queue queue("del");
    Client client(daemon.socketPath());
    ASSERT_TRUE(client.send(AddRequest(queue.name, "raw", true, true, user.name, kUri, kPolicy)));
    ASSERT_TRUE(client.enumerate(user.name));
    ASSERT_TRUE(QueueAttributes(queue.name));

    ASSERT_TRUE(client.send(DeleteRequest(queue.name)));
    // A hangup would make the socket readable too, so this also shows that the daemon kept the
    // connection open.
    EXPECT_FALSE(client.readable(500)) << "a delete gets no reply";
    ASSERT_TRUE(client.enumerate(user.name));
    EXPECT_FALSE(QueueAttributes(queue.name)) << "the queue is gone";

    ASSERT_TRUE(client.send(DeleteRequest(queue.name))); // no such queue any more
    // The user may still see queues open to everyone, so the expected list comes from lpstat; only
    // when that is empty does the daemon answer NO_PRINTER.
    std::string expected = Joined(DestinationsOf(user.name));
    EXPECT_EQ(client.enumerate(user.name), expected.empty() ? "NO_PRINTER" : expected)
        << "the connection goes on serving";
    auto traces = daemon.sandbox.trace_texts(kModPrintDaemon);
    // One trace from the add and one from each of the two deletes, the one for the missing queue
    // included.
    EXPECT_EQ(std::count(traces.begin(), traces.end(), "Name: " + queue.name + "."), 3);
}

TEST(CupsAdmin, EnumJoinsTheUsersDestinationsWithExactFraming)
{
    Daemon daemon;
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    Queue a("a"), bc("bc");
    Client client(daemon.socketPath());
    ASSERT_TRUE(client.send(AddRequest(a.name, "raw", true, true, user.name, kUri, kPolicy)));
    ASSERT_TRUE(client.send(AddRequest(bc.name, "raw", true, false, user.name, kUri, kPolicy)));
    ASSERT_TRUE(client.send(EnumRequest(user.name)));
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, 1001u);
    EXPECT_EQ(reply->reserved, 0u);
    EXPECT_EQ(reply->length, reply->body.size());
    // The scheduler may also list queues that every user may use.
    std::vector<std::string> expected = DestinationsOf(user.name);
    // The body ends in one NUL, which the length in the reply header counts.
    EXPECT_EQ(reply->body, Joined(expected) + std::string(1, '\0'));
    std::string text = reply->body.c_str();
    // Both names must stand next to each other in this order, joined by a single semicolon. The
    // second queue was added disabled, so this also shows that a stopped queue is listed.
    auto at = text.find(a.name + ";" + bc.name);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_FALSE(client.readable(300)) << "exactly one reply per enum request";
}

TEST(CupsAdmin, EnumForAUserWithoutDestinationsIsNoPrinter)
{
    // A scheduler of the test's own: the host's may have queues open to every user.
    PrivateScheduler scheduler;
    ASSERT_TRUE(scheduler.ok());
    Daemon daemon(true, {{"CUPS_SERVER", scheduler.socket()}});
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    Client client(daemon.socketPath());
    ASSERT_TRUE(client.send(EnumRequest(user.name)));
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, 1001u);
    // Ten letters and the closing NUL.
    EXPECT_EQ(reply->length, 11u);
    EXPECT_EQ(reply->reserved, 0u);
    // The explicit length keeps the NUL, which a string built from the literal alone would lose.
    EXPECT_EQ(reply->body, std::string("NO_PRINTER\0", 11));
    EXPECT_TRUE(HasTrace(daemon.sandbox, kModPrintDaemon, 3, "No printer found for this user: " + user.name));
}

TEST(CupsAdmin, ClientProgramAddsListsAndDeletes)
{
    Daemon daemon;
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    Queue queue("cli");
    tovtest::RunOptions options;
    options.sandbox = &daemon.sandbox;
    // The "+" separates two commands in one run. The enum after the add makes the program wait for
    // a reply, so lpadmin has ended before the scheduler is asked below.
    options.args = {"add", "-d", queue.name, "raw", user.name, kUri, kPolicy, "+", "enum", user.name};
    auto added = tovtest::run(tovtest::bin("tovcups-client"), options);
    EXPECT_EQ(added.exit_code, 0) << added.err;
    EXPECT_NE(added.out.find(queue.name), std::string::npos) << added.out;
    auto attributes = QueueAttributes(queue.name);
    ASSERT_TRUE(attributes);
    // The -d option asked for a disabled queue.
    EXPECT_EQ((*attributes)["printer-is-accepting-jobs"], "false");

    options.args = {"delete", queue.name, "+", "enum", user.name};
    auto deleted = tovtest::run(tovtest::bin("tovcups-client"), options);
    EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
    EXPECT_EQ(deleted.out.find(queue.name), std::string::npos) << deleted.out;
    EXPECT_FALSE(QueueAttributes(queue.name));

    // An enum without a user name must be turned down with exit code 1.
    options.args = {"enum"};
    EXPECT_EQ(tovtest::run(tovtest::bin("tovcups-client"), options).exit_code, 1) << "usage";
}

TEST(CupsAdmin, ClientsThatStayConnectedDoNotHoldTheSchedulersConnections)
{
    // A scheduler that serves four clients at a time and holds back the rest.
    PrivateScheduler scheduler("MaxClients 4\n");
    ASSERT_TRUE(scheduler.ok());
    // Declared after the scheduler, so the daemon is destroyed first and does not outlive the
    // scheduler it talks to.
    Daemon daemon(true, {{"CUPS_SERVER", scheduler.socket()}});
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    Queue queue("held");
    {
        Client admin(daemon.socketPath());
        ASSERT_TRUE(admin.send(AddRequest(queue.name, "raw", true, true, user.name, kUri, kPolicy)));
        // The private scheduler holds this queue alone, so the whole listing is its name, without
        // a separator.
        ASSERT_EQ(admin.enumerate(user.name), queue.name);
    }
    // Eight session clients list their printers and stay connected, twice
    // round: each listing finds the scheduler free to take it.
    std::vector<std::unique_ptr<Client>> clients;
    // Eight is twice the scheduler's limit: if each connected client kept a scheduler connection,
    // the fifth listing would find all four taken.
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<Client>(daemon.socketPath()));
        EXPECT_EQ(clients.back()->enumerate(user.name), queue.name) << "client " << i;
    }
    for (size_t i = 0; i < clients.size(); ++i)
        EXPECT_EQ(clients[i]->enumerate(user.name), queue.name) << "client " << i << ", second listing";
}

} // namespace
