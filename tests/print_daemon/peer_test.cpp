// Who may ask the daemon for what: root for everything, any other user only
// for its own session printers. Each request goes through the real daemon,
// a real CUPS scheduler of the test's own (which knows the session backend)
// and a recording lpadmin, from clients connected as root or as a real user.
#include "daemon_fixture.h"
#include "tov_cups_lock.h"
#include "tov_cups_peer.h"
#include "tov_trace_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <optional>
#include <cstring>
#include <latch>
#include <memory>
#include <sstream>
#include <thread>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace tovcupstest;

namespace {

constexpr const char* kSessionUri = "cups-tov:/";
constexpr const char* kForeignUri = "socket://127.0.0.1:9";
constexpr const char* kPolicy = "printer-error-policy=abort-job";
constexpr const char* kSystemPpd = "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd";
constexpr const char* kModel = "drv:///sample.drv/generic.ppd";

using Words = std::vector<std::string>;

std::string Joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& n : names)
        text += (text.empty() ? "" : ";") + n;
    return text.empty() ? "NO_PRINTER" : text;
}

// The names of an allow list, which the scheduler may give in another order
// and without the separators a request had.
std::set<std::string> Names(const std::string& list)
{
    std::set<std::string> names;
    std::string name;
    for (char c : list + ",") {
        if (c != ',' && c != ' ') {
            name += c;
        } else if (!name.empty()) {
            names.insert(name);
            name.clear();
        }
    }
    return names;
}

std::vector<tovtest::TraceRecord> Errors(const Daemon& daemon)
{
    std::vector<tovtest::TraceRecord> errors;
    for (const auto& r : daemon.sandbox.traces())
        if (r.module == kModPrintDaemon && r.level == kLevelError)
            errors.push_back(r);
    return errors;
}

enum class Kind { kAdd, kDelete, kEnum };

// What a row asks, and what a user peer's request meets. A root peer is
// served in every row.
struct Row {
    const char* what;
    Kind kind;
    std::string name;           // printer name (add, delete) or user name (enum)
    std::string driver = "raw"; // add: model or PPD file
    bool model = true;
    std::string allow; // add: allow list; delete: the queue's, made beforehand
    std::string uri = kSessionUri;
    bool exists = true;            // delete: the queue is made beforehand
    const char* refusal = nullptr; // the user's refusal reason; null: served
    // add: a queue of the same name made beforehand, with this device URI and
    // allow list ("": no queue).
    std::string madeUri = "";
    std::string madeAllow = "";
    std::string policy = kPolicy; // add: the policy text
    // add, served: what the policy makes of the queue instead of row's URI
    // and allow list ("": row's own), and one attribute it sets ("": none).
    std::string queueUri = "";
    std::optional<std::string> queueAllow = std::nullopt;
    std::string attribute = "";
    std::string attributeValue = "";
};

// Keeps a reason text for as long as the test runs.
const char* Kept(const std::string& text)
{
    static std::list<std::string> texts;
    return texts.emplace_back(text).c_str();
}

const char* RefusedOption(const std::string& option)
{
    return Kept("the policy option \"" + option + "\" is not one a user may set");
}

// The host's own folders as the daemon sees them, with PPD files placed in
// its private /var/rvl (root-owned, mode 0755, like /var and / above it).
struct PpdFiles {
    std::string open, userFolder, link, secret, groupOnly; // paths the daemon sees
};

PpdFiles PlacePpdFiles(const Daemon& daemon, const tovtest::TestUser& user)
{
    const std::string inside = "/var/rvl";
    const std::string outside = daemon.sandbox.rvl;
    const std::string content = tovtest::read_file(kSystemPpd);
    mkdir((outside + "/ppd").c_str(), 0755);
    mkdir((outside + "/mine").c_str(), 0755);
    chown((outside + "/mine").c_str(), user.uid, user.gid);
    PpdFiles files {inside + "/ppd/open.ppd", inside + "/mine/printer.ppd", inside + "/ppd/link.ppd",
                    inside + "/ppd/secret.ppd", inside + "/ppd/group.ppd"};
    tovtest::write_file(outside + "/ppd/open.ppd", content, 0666);
    chmod((outside + "/ppd/open.ppd").c_str(), 0666); // whatever the umask took
    tovtest::write_file(outside + "/mine/printer.ppd", content, 0644);
    symlink(kSystemPpd, (outside + "/ppd/link.ppd").c_str());
    tovtest::write_file(outside + "/ppd/secret.ppd", content, 0600);
    tovtest::write_file(outside + "/ppd/group.ppd", content, 0640);
    chown((outside + "/ppd/group.ppd").c_str(), 0, user.gid);
    return files;
}

const char* const kNotOwnAllow = "the allowed users are not exactly the caller";
const char* const kNotOwnQueue = "the queue's allowed users are not exactly the caller";
const char* const kNotSessionQueue = "the queue's device URI is not the session backend's (cups-tov:)";

// The rows for a peer named own, with another user named other; tag keeps
// the queue names of the two peers apart.
std::vector<Row> Rows(const std::string& own, const std::string& other, const PpdFiles& ppd, const std::string& tag)
{
    auto q = [&](const char* name) { return "tovpeer_" + tag + "_" + name; };
    std::string upper = own;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    return {
        {"own add", Kind::kAdd, q("own"), "raw", true, own, kSessionUri, true, nullptr},
        {"add naming another user", Kind::kAdd, q("other"), "raw", true, other, kSessionUri, true, kNotOwnAllow},
        {"add naming two users", Kind::kAdd, q("two"), "raw", true, own + "," + other, kSessionUri, true, kNotOwnAllow},
        {"allow list with a trailing comma", Kind::kAdd, q("comma"), "raw", true, own + ",", kSessionUri, true,
         kNotOwnAllow},
        {"allow list with a trailing space", Kind::kAdd, q("space"), "raw", true, own + " ", kSessionUri, true,
         kNotOwnAllow},
        {"own name in capitals", Kind::kAdd, q("case"), "raw", true, upper, kSessionUri, true, kNotOwnAllow},
        {"add over own session queue", Kind::kAdd, q("over_own"), "raw", true, own, kSessionUri, true, nullptr,
         kSessionUri, own},
        {"add over another user's session queue", Kind::kAdd, q("over_other"), "raw", true, own, kSessionUri, true,
         kNotOwnQueue, kSessionUri, other},
        {"add over a queue root made", Kind::kAdd, q("over_root"), "raw", true, own, kSessionUri, true,
         kNotSessionQueue, kForeignUri, other},
        {"add with a foreign device URI", Kind::kAdd, q("uri"), "raw", true, own, kForeignUri, true,
         "the device URI is not the session backend's (cups-tov:)"},
        {"add with a PPD model", Kind::kAdd, q("model"), kModel, true, own, kSessionUri, true, nullptr},
        {"add with a world-writable PPD file", Kind::kAdd, q("open"), ppd.open, false, own, kSessionUri, true,
         "the PPD file or a folder above it is writable by group or others"},
        {"add with a PPD file in the user's folder", Kind::kAdd, q("mine"), ppd.userFolder, false, own, kSessionUri,
         true, "the PPD file or a folder above it is not owned by root"},
        {"add with a link to a PPD file", Kind::kAdd, q("link"), ppd.link, false, own, kSessionUri, true,
         "the PPD file path holds a symbolic link"},
        {"add with a PPD file the user cannot read", Kind::kAdd, q("secret"), ppd.secret, false, own, kSessionUri, true,
         "the PPD file is not readable by the caller"},
        {"add with a PPD file only the user's group may read", Kind::kAdd, q("group"), ppd.groupOnly, false, own,
         kSessionUri, true, nullptr},
        {"add with a root-owned system PPD", Kind::kAdd, q("system"), kSystemPpd, false, own, kSessionUri, true,
         nullptr},
        {"delete own queue", Kind::kDelete, q("del_own"), "", true, own, kSessionUri, true, nullptr},
        {"delete another user's session queue", Kind::kDelete, q("del_other"), "", true, other, kSessionUri, true,
         kNotOwnQueue},
        {"delete a session queue shared with another user", Kind::kDelete, q("del_two"), "", true, own + "," + other,
         kSessionUri, true, kNotOwnQueue},
        {"delete a queue root made", Kind::kDelete, q("del_root"), "", true, "", kForeignUri, true, kNotSessionQueue},
        {"delete a queue root made for the user", Kind::kDelete, q("del_root_own"), "", true, own, kForeignUri, true,
         kNotSessionQueue},
        {"delete a queue that does not exist", Kind::kDelete, q("del_none"), "", true, "", kSessionUri, false,
         "the scheduler has no such queue"},
        {"enum own name", Kind::kEnum, own, "", true, "", kSessionUri, true, nullptr},
        {"enum another name", Kind::kEnum, other, "", true, "", kSessionUri, true, "the user name is not the caller's"},
        // The policy as lpadmin reads it: options sent after -u and -v, which win.
        {.what = "policy with a device URI and another allowed user", .kind = Kind::kAdd, .name = q("pol_uri"),
         .allow = own, .refusal = RefusedOption(std::string("device-uri=") + kForeignUri),
         .policy = std::string("device-uri=") + kForeignUri + " requesting-user-name-allowed=" + other,
         .queueUri = kForeignUri, .queueAllow = other},
        {.what = "policy with a device URI in capitals", .kind = Kind::kAdd, .name = q("pol_caps"), .allow = own,
         .refusal = RefusedOption(std::string("Device-URI=") + kForeignUri),
         .policy = std::string("Device-URI=") + kForeignUri, .queueUri = kForeignUri},
        {.what = "policy with a quoted device URI", .kind = Kind::kAdd, .name = q("pol_quote"), .allow = own,
         .refusal = RefusedOption(std::string("device-uri=") + kForeignUri),
         .policy = std::string("device-uri='") + kForeignUri + "'", .queueUri = kForeignUri},
        {.what = "policy with tab-separated options", .kind = Kind::kAdd, .name = q("pol_tab"), .allow = own,
         .refusal = RefusedOption("requesting-user-name-allowed=" + other),
         .policy = "printer-error-policy=abort-job\trequesting-user-name-allowed=" + other, .queueAllow = other},
        {.what = "policy with denied users", .kind = Kind::kAdd, .name = q("pol_deny"), .allow = own,
         .refusal = RefusedOption("requesting-user-name-denied=" + own),
         .policy = "requesting-user-name-denied=" + own, .queueAllow = "", .attribute = "requesting-user-name-denied",
         .attributeValue = own},
        {.what = "policy with a no prefix", .kind = Kind::kAdd, .name = q("pol_no"), .allow = own,
         .refusal = RefusedOption("requesting-user-name-allowed=false"), .policy = "norequesting-user-name-allowed",
         .queueAllow = "false"},
        {.what = "policy with a driver", .kind = Kind::kAdd, .name = q("pol_ppd"), .allow = own,
         .refusal = RefusedOption("ppd-name=raw"), .policy = "ppd-name=raw"},
        {.what = "policy sharing the queue", .kind = Kind::kAdd, .name = q("pol_share"), .allow = own,
         .refusal = RefusedOption("printer-is-shared=true"), .policy = "printer-is-shared=true"},
        {.what = "policy sharing the queue as a flag", .kind = Kind::kAdd, .name = q("pol_flag"), .allow = own,
         .refusal = RefusedOption("printer-is-shared=true"), .policy = "printer-is-shared"},
        {.what = "policy sharing the queue with yes", .kind = Kind::kAdd, .name = q("pol_yes"), .allow = own,
         .refusal = RefusedOption("printer-is-shared=yes"), .policy = "printer-is-shared=yes"},
        {.what = "policy with an operation policy", .kind = Kind::kAdd, .name = q("pol_op"), .allow = own,
         .refusal = RefusedOption("printer-op-policy=default"), .policy = "printer-op-policy=default"},
        {.what = "policy with a description", .kind = Kind::kAdd, .name = q("pol_info"), .allow = own,
         .refusal = RefusedOption("printer-info=Printer of " + own), .policy = "printer-info='Printer of " + own + "'"},
        {.what = "policy with an unknown option", .kind = Kind::kAdd, .name = q("pol_unknown"), .allow = own,
         .refusal = RefusedOption("tov-unknown-option=1"), .policy = "tov-unknown-option=1"},
        {.what = "policy with a job default hiding options in its value", .kind = Kind::kAdd,
         .name = q("pol_value"), .allow = own, .refusal = RefusedOption("media=a4 device-uri=socket://127.0.0.1:9"),
         .policy = "media='a4 device-uri=socket://127.0.0.1:9'"},
        {.what = "policy with a job default holding a line end", .kind = Kind::kAdd, .name = q("pol_line"),
         .allow = own, .refusal = RefusedOption("media=a4\n*cupsFilter2: x"), .policy = "media=\"a4\n*cupsFilter2: x\""},
        {.what = "policy with an empty job default", .kind = Kind::kAdd, .name = q("pol_emptyvalue"), .allow = own,
         .refusal = RefusedOption("copies-default="), .policy = "copies-default="},
        // What session clients send for their own queue.
        {.what = "policy keeping the queue unshared", .kind = Kind::kAdd, .name = q("pol_unshared"), .allow = own,
         .policy = "printer-is-shared=false", .attribute = "printer-is-shared", .attributeValue = "false"},
        {.what = "policy keeping the queue unshared as a flag", .kind = Kind::kAdd, .name = q("pol_noshare"),
         .allow = own, .policy = "noprinter-is-shared", .attribute = "printer-is-shared", .attributeValue = "false"},
        {.what = "policy names in capitals", .kind = Kind::kAdd, .name = q("pol_capsok"), .allow = own,
         .policy = "Printer-Is-Shared=FALSE Printer-Error-Policy=retry-job", .attribute = "printer-error-policy",
         .attributeValue = "retry-job"},
        {.what = "policy with job defaults", .kind = Kind::kAdd, .name = q("pol_defaults"), .allow = own,
         .policy = "media-default=iso_a4_210x297mm sides-default=two-sided-long-edge copies-default=2",
         .attribute = "copies-default", .attributeValue = "2"},
        {.what = "policy with tab-separated job defaults", .kind = Kind::kAdd, .name = q("pol_tabok"), .allow = own,
         .policy = "print-quality-default=5\tprint-color-mode-default=monochrome number-up-default=2 "
                   "orientation-requested-default=4",
         .attribute = "number-up-default", .attributeValue = "2"},
        {.what = "policy with a quoted job default", .kind = Kind::kAdd, .name = q("pol_media"), .allow = own,
         .policy = "media='iso_a4_210x297mm'"},
        {.what = "empty policy", .kind = Kind::kAdd, .name = q("pol_empty"), .allow = own, .policy = ""},
    };
}

Words AddWords(const Row& row)
{
    return {"-p",       row.name, "-u", "allow:" + row.allow, "-v", row.uri, "-o", row.policy, row.model ? "-m" : "-P",
            row.driver, "-E"};
}

std::string RequestOf(const Row& row)
{
    switch (row.kind) {
    case Kind::kAdd: return AddRequest(row.name, row.driver, row.model, true, row.allow, row.uri, row.policy);
    case Kind::kDelete: return DeleteRequest(row.name);
    default: return EnumRequest(row.name);
    }
}

// A queue made with the real lpadmin, for a delete row.
void MakeQueue(const PrivateScheduler& scheduler, const Row& row)
{
    Words args {"-p", row.name, "-v", row.uri, "-m", "raw", "-E"};
    if (!row.allow.empty())
        args.insert(args.end(), {"-u", "allow:" + row.allow});
    ASSERT_EQ(scheduler.lpadmin(args), 0) << row.name;
    ASSERT_TRUE(QueueAttributes(row.name, scheduler.socket())) << row.name;
}

const char* KindText(Kind kind)
{
    return kind == Kind::kAdd ? "add printer" : kind == Kind::kDelete ? "delete printer" : "enum printer";
}

struct Peer {
    const char* what;
    bool root;
};

TEST(Peer, RootIsServedEverythingAUserOnlyItsOwnSessionPrinters)
{
    PrivateScheduler scheduler("", true);
    ASSERT_TRUE(scheduler.ok());
    Daemon daemon(true, {{"CUPS_SERVER", scheduler.socket()}}, true);
    tovtest::TestUser user, other;
    ASSERT_TRUE(user.ok() && other.ok());
    const PpdFiles ppd = PlacePpdFiles(daemon, user);
    // The other user sees a printer: a list for its name is never empty.
    Row othersQueue {"", Kind::kDelete, "tovpeer_others", "", true, other.name, kSessionUri, true, nullptr};
    MakeQueue(scheduler, othersQueue);

    for (const Peer peer : {Peer {"root", true}, Peer {"user", false}}) {
        SCOPED_TRACE(peer.what);
        const std::string own = peer.root ? "root" : user.name;
        const uid_t uid = peer.root ? 0 : user.uid;
        auto client = peer.root ? std::make_unique<Client>(daemon.socketPath())
                                : std::make_unique<Client>(daemon.socketPath(), user.uid, user.gid);
        ASSERT_TRUE(client->connected());
        for (const Row& row : Rows(own, other.name, ppd, peer.what)) {
            SCOPED_TRACE(row.what);
            if (row.kind == Kind::kDelete && row.exists)
                MakeQueue(scheduler, row);
            const bool made = row.kind == Kind::kAdd && !row.madeUri.empty();
            if (made) {
                Row before = row;
                before.uri = row.madeUri;
                before.allow = row.madeAllow;
                MakeQueue(scheduler, before);
            }
            const bool served = peer.root || !row.refusal;
            const size_t runsBefore = daemon.lpadminRuns().size();
            const size_t errorsBefore = Errors(daemon).size();
            const std::string expectedList =
                row.kind == Kind::kEnum ? Joined(DestinationsOf(row.name, scheduler.socket())) : "";

            ASSERT_TRUE(client->send(RequestOf(row)));
            if (row.kind == Kind::kEnum) {
                auto reply = client->receive();
                ASSERT_TRUE(reply);
                EXPECT_EQ(reply->type, kReplyType);
                EXPECT_EQ(reply->body, (served ? expectedList : "NO_PRINTER") + std::string(1, '\0'));
            } else {
                // Add and delete get no reply: a listing of the peer's own
                // printers comes back only after the request and its lpadmin
                // are done, and the connection still serves.
                auto listed = client->enumerate(own);
                ASSERT_TRUE(listed);
                EXPECT_EQ(*listed, Joined(DestinationsOf(own, scheduler.socket())));
            }

            auto runs = daemon.lpadminRuns();
            if (row.kind == Kind::kEnum || !served) {
                EXPECT_EQ(runs.size(), runsBefore) << "no lpadmin ran";
            } else {
                ASSERT_EQ(runs.size(), runsBefore + 1) << "lpadmin ran once";
                EXPECT_EQ(runs.back(), (row.kind == Kind::kAdd ? AddWords(row) : Words {"-x", row.name}));
            }
            auto queue = QueueAttributes(row.name, scheduler.socket());
            if (row.kind == Kind::kAdd) {
                ASSERT_EQ(queue.has_value(), served || made) << "the scheduler has the queue when served or made";
                if (queue && served) {
                    EXPECT_EQ((*queue)["device-uri"], row.queueUri.empty() ? row.uri : row.queueUri);
                    EXPECT_EQ(Names((*queue)["requesting-user-name-allowed"]),
                              Names(row.queueAllow.value_or(row.allow)));
                    if (!row.attribute.empty()) {
                        EXPECT_EQ((*queue)[row.attribute], row.attributeValue);
                    }
                } else if (queue) {
                    EXPECT_EQ((*queue)["device-uri"], row.madeUri);
                    EXPECT_EQ(Names((*queue)["requesting-user-name-allowed"]), Names(row.madeAllow));
                }
            } else if (row.kind == Kind::kDelete) {
                EXPECT_EQ(queue.has_value(), row.exists && !served) << "the queue is gone exactly when served";
            }
            auto errors = Errors(daemon);
            if (served) {
                EXPECT_EQ(errors.size(), errorsBefore) << "no error record";
            } else {
                ASSERT_EQ(errors.size(), errorsBefore + 1) << "one error record";
                EXPECT_EQ(errors.back().text, std::string("Refused ") + KindText(row.kind) + " \"" + row.name +
                                                  "\" for uid " + std::to_string(uid) + ": " + row.refusal + ".");
            }
        }
        EXPECT_FALSE(client->readable(200)) << "no reply beyond the listings";
    }
    EXPECT_TRUE(QueueAttributes(othersQueue.name, scheduler.socket()));
}

TEST(Peer, ARefusedRequestIsFollowedByAServedOneOnTheSameConnection)
{
    PrivateScheduler scheduler("", true);
    ASSERT_TRUE(scheduler.ok());
    Daemon daemon(true, {{"CUPS_SERVER", scheduler.socket()}}, true);
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    Client client(daemon.socketPath(), user.uid, user.gid);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(AddRequest("tovpeer_refused", "raw", true, true, user.name, kForeignUri, kPolicy)));
    ASSERT_TRUE(client.send(AddRequest("tovpeer_served", "raw", true, false, user.name, kSessionUri, "")));
    EXPECT_EQ(client.enumerate(user.name), "tovpeer_served");
    auto runs = daemon.lpadminRuns();
    ASSERT_EQ(runs.size(), 1u);
    // Without -E the vector ends after the driver, as for any add.
    EXPECT_EQ(runs[0],
              (Words {"-p", "tovpeer_served", "-u", "allow:" + user.name, "-v", kSessionUri, "-o", "", "-m", "raw"}));
    EXPECT_FALSE(QueueAttributes("tovpeer_refused", scheduler.socket()));
    auto queue = QueueAttributes("tovpeer_served", scheduler.socket());
    ASSERT_TRUE(queue);
    EXPECT_EQ((*queue)["requesting-user-name-allowed"], user.name);
    EXPECT_EQ((*queue)["printer-is-accepting-jobs"], "false");

    // The same for a delete refused and then served.
    ASSERT_TRUE(client.send(DeleteRequest("tovpeer_refused")));
    ASSERT_TRUE(client.send(DeleteRequest("tovpeer_served")));
    EXPECT_EQ(client.enumerate(user.name), "NO_PRINTER");
    runs = daemon.lpadminRuns();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1], (Words {"-x", "tovpeer_served"}));
    EXPECT_FALSE(QueueAttributes("tovpeer_served", scheduler.socket()));
    EXPECT_EQ(Errors(daemon).size(), 2u) << "one record for each refusal";
}

TEST(Peer, AUserIdWithoutPasswordEntryIsRefusedAllButAnEmptyListing)
{
    uid_t stranger = 3999000;
    while (getpwuid(stranger))
        ++stranger;
    PrivateScheduler scheduler("", true);
    ASSERT_TRUE(scheduler.ok());
    Daemon daemon(true, {{"CUPS_SERVER", scheduler.socket()}}, true);
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    Row queue {"", Kind::kDelete, "tovpeer_session", "", true, user.name, kSessionUri, true, nullptr};
    MakeQueue(scheduler, queue);
    Client client(daemon.socketPath(), stranger, stranger);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(AddRequest("tovpeer_stranger", "raw", true, true, "", kSessionUri, "")));
    ASSERT_TRUE(client.send(DeleteRequest(queue.name)));
    for (const std::string& name : {std::string(), user.name, std::to_string(stranger)})
        EXPECT_EQ(client.enumerate(name), "NO_PRINTER") << name;
    EXPECT_TRUE(daemon.lpadminRuns().empty());
    EXPECT_FALSE(QueueAttributes("tovpeer_stranger", scheduler.socket()));
    EXPECT_TRUE(QueueAttributes(queue.name, scheduler.socket()));
    const std::string uid = std::to_string(stranger);
    std::vector<std::string> texts;
    for (const auto& r : Errors(daemon))
        texts.push_back(r.text);
    EXPECT_EQ(
        texts,
        (std::vector<std::string> {
            "Refused add printer \"tovpeer_stranger\" for uid " + uid + ": the user id has no password entry.",
            "Refused delete printer \"" + queue.name + "\" for uid " + uid + ": the user id has no password entry.",
            "Refused enum printer \"\" for uid " + uid + ": the user name is not the caller's.",
            "Refused enum printer \"" + user.name + "\" for uid " + uid + ": the user name is not the caller's.",
            "Refused enum printer \"" + uid + "\" for uid " + uid + ": the user name is not the caller's.",
        }));
}

TEST(Peer, ADeleteIsRefusedWhenTheSchedulerCannotBeAsked)
{
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    // No scheduler listens on this socket.
    Daemon daemon(false, {}, true);
    daemon.env = {{"CUPS_SERVER", daemon.sandbox.root + "/no-scheduler.sock"}};
    ASSERT_TRUE(daemon.start());
    Client client(daemon.socketPath(), user.uid, user.gid);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(DeleteRequest("tovpeer_unknown")));
    ASSERT_TRUE(client.enumerate(user.name)) << "the connection goes on";
    EXPECT_TRUE(daemon.lpadminRuns().empty());
    EXPECT_TRUE(HasTrace(daemon.sandbox, kModPrintDaemon, kLevelError,
                         "Refused delete printer \"tovpeer_unknown\" for uid " + std::to_string(user.uid) +
                             ": the scheduler cannot be reached."));

    Client root(daemon.socketPath());
    ASSERT_TRUE(root.send(DeleteRequest("tovpeer_unknown")));
    ASSERT_TRUE(root.enumerate("root"));
    EXPECT_EQ(daemon.lpadminRuns(), (std::vector<Words> {{"-x", "tovpeer_unknown"}})) << "root is not asked about";
}

// Names and paths that no account or folder of the test host can have.
PeerIdentity NamedPeer(const std::string& name)
{
    PeerIdentity peer = UnknownPeer();
    peer.uid = 4000;
    peer.gid = 4000;
    peer.named = true;
    strcpy(peer.name, name.c_str());
    return peer;
}

AddPrinterRequest SessionAdd(const std::string& allow)
{
    AddPrinterRequest request {};
    request.apiId = kApiAddPrinter;
    request.ppdModel = 1;
    strcpy(request.ppdName, "raw");
    // No scheduler has this queue: an add of it is not one of a change.
    snprintf(request.printerName, sizeof(request.printerName), "tovpeer_unit_%d", getpid());
    strcpy(request.deviceUri, "cups-tov:/");
    memcpy(request.allowUsers, allow.c_str(), std::min(allow.size(), kTextFieldSize - 1));
    return request;
}

TEST(Peer, NamesLongerThanTheAllowWordCarriesAreRefused)
{
    // "allow:NAME" is cut at 126 characters: a name of 121 or more would
    // reach the scheduler as another, shorter name.
    for (size_t length : {1u, 120u, 121u, 127u, 200u}) {
        SCOPED_TRACE(length);
        std::string name(length, 'u');
        const char* refusal = AddRefusal(NamedPeer(name), SessionAdd(name));
        if (length <= kAllowNameMax)
            EXPECT_EQ(refusal, nullptr);
        else
            EXPECT_STREQ(refusal, "the user name is longer than the 120 characters an allow list carries");
        EXPECT_EQ(EnumRefusal(NamedPeer(name), name.substr(0, kTextFieldSize - 1).c_str()) == nullptr,
                  length < kTextFieldSize)
            << "a listing names the user in a field of 127 characters";
    }
}

TEST(Peer, PpdPathsThatCannotBeCheckedAreRefused)
{
    struct Case {
        const char* path;
        const char* refusal;
    } cases[] = {
        {"usr/share/ppd/x.ppd", "the PPD file path is not absolute"},
        {"", "the PPD file path is not absolute"},
        {"/usr/share/ppd/tov-no-such-file.ppd", "the PPD file or a folder above it cannot be examined"},
        {"/usr/share/ppd/", "the PPD file is not a regular file"},
        {"/tmp/x.ppd", "the PPD file or a folder above it is writable by group or others"},
        {kSystemPpd, nullptr},
    };
    for (const auto& c : cases) {
        const char* refusal = PpdFileRefusal(NamedPeer("someone"), c.path);
        if (c.refusal)
            EXPECT_STREQ(refusal, c.refusal) << c.path;
        else
            EXPECT_EQ(refusal, nullptr) << c.path << ": " << refusal;
    }
}

} // namespace

namespace {

// Words of each lpadmin run for the queue name (word 1 after -p or -x).
std::vector<Words> RunsFor(const Daemon& daemon, const std::string& name)
{
    std::vector<Words> runs;
    for (const auto& run : daemon.lpadminRuns())
        if (run.size() > 1 && run[1] == name)
            runs.push_back(run);
    return runs;
}

// The user of an allow word "allow:NAME".
std::string AllowedIn(const Words& addRun)
{
    return addRun.size() > 3 ? addRun[3].substr(strlen("allow:")) : "";
}

// Sends each client's request at the same moment (or the given milliseconds
// after it) from threads of its own, then waits until each connection has
// served it (a listing after it is answered only then).
void AtOnce(const std::vector<std::pair<Client*, std::string>>& requests, const std::vector<std::string>& owners,
            const std::vector<int>& delays = {})
{
    std::latch start(static_cast<std::ptrdiff_t>(requests.size()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < requests.size(); ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            if (i < delays.size())
                std::this_thread::sleep_for(std::chrono::milliseconds(delays[i]));
            EXPECT_TRUE(requests[i].first->send(requests[i].second));
            EXPECT_TRUE(requests[i].first->enumerate(owners[i]));
        });
    }
    for (auto& t : threads)
        t.join();
}

struct RaceSetUp {
    PrivateScheduler scheduler {"", true};
    Daemon daemon {false, {}, true};
    tovtest::TestUser victim, attacker;
    explicit RaceSetUp(const std::string& prelude)
    {
        daemon.env = {{"CUPS_SERVER", scheduler.socket()}};
        daemon.lpadminPrelude = prelude;
    }
    bool ok() { return scheduler.ok() && daemon.start() && victim.ok() && attacker.ok(); }
};

constexpr int kRaceRounds = 20;

TEST(Peer, TwoUsersAddingOneNewNameAtOnceGetOneQueueForTheOneServed)
{
    // Each lpadmin run takes 300 ms more: time enough for the other
    // request's check to come in between, were the two not one step.
    RaceSetUp s("sleep 0.3");
    ASSERT_TRUE(s.ok());
    for (int round = 0; round < kRaceRounds; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "tovrace_add_" + std::to_string(round);
        Client victim(s.daemon.socketPath(), s.victim.uid, s.victim.gid);
        Client attacker(s.daemon.socketPath(), s.attacker.uid, s.attacker.gid);
        ASSERT_TRUE(victim.connected() && attacker.connected());
        AtOnce({{&victim, AddRequest(name, "raw", true, true, s.victim.name, kSessionUri, "")},
                {&attacker, AddRequest(name, "raw", true, true, s.attacker.name, kSessionUri, "")}},
               {s.victim.name, s.attacker.name});
        // The first to ask finds no queue and is served; the other asks only
        // after that lpadmin ended, and finds a queue that is not its own.
        auto runs = RunsFor(s.daemon, name);
        ASSERT_EQ(runs.size(), 1u) << "one add served";
        auto queue = QueueAttributes(name, s.scheduler.socket());
        ASSERT_TRUE(queue);
        EXPECT_EQ((*queue)["requesting-user-name-allowed"], AllowedIn(runs[0])) << "the queue is the served user's";
    }
}

TEST(Peer, AUsersDeletesRacingAnotherUsersAddNeverRemoveTheQueueAdded)
{
    // A delete takes 1.5 s more, an add 0.1 s: the attacker's second delete,
    // sent 0.7 s after the first, would be checked while its own queue still
    // stands, and would remove the victim's queue, added from 1.8 s on, were
    // check and lpadmin not one step.
    RaceSetUp s("case \"$1\" in -x) sleep 1.5 ;; *) sleep 0.1 ;; esac");
    ASSERT_TRUE(s.ok());
    for (int round = 0; round < kRaceRounds; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "tovrace_del_" + std::to_string(round);
        // The attacker's own session queue, deleted twice while the victim
        // adds the name: a second delete checked before the first ran could
        // remove what the victim adds in between.
        ASSERT_EQ(s.scheduler.lpadmin({"-p", name, "-v", kSessionUri, "-m", "raw", "-u", "allow:" + s.attacker.name}),
                  0);
        Client victim(s.daemon.socketPath(), s.victim.uid, s.victim.gid);
        Client first(s.daemon.socketPath(), s.attacker.uid, s.attacker.gid);
        Client second(s.daemon.socketPath(), s.attacker.uid, s.attacker.gid);
        ASSERT_TRUE(victim.connected() && first.connected() && second.connected());
        AtOnce({{&first, DeleteRequest(name)},
                {&second, DeleteRequest(name)},
                {&victim, AddRequest(name, "raw", true, true, s.victim.name, kSessionUri, "")}},
               {s.attacker.name, s.attacker.name, s.victim.name}, {0, 700, 1800});

        auto runs = RunsFor(s.daemon, name);
        size_t deletes = 0, addAt = runs.size(), deleteAt = runs.size();
        for (size_t i = 0; i < runs.size(); ++i) {
            if (runs[i][0] == "-x") {
                ++deletes;
                deleteAt = i;
            } else {
                addAt = i;
            }
        }
        EXPECT_LE(deletes, 1u) << "the second delete finds no queue of the attacker's";
        auto queue = QueueAttributes(name, s.scheduler.socket());
        if (addAt < runs.size()) {
            EXPECT_LT(deleteAt, addAt) << "the add was served only after the attacker's queue was gone";
            ASSERT_TRUE(queue) << "the queue the victim was served stays; lpadmin said: " << s.daemon.process->err();
            EXPECT_EQ((*queue)["requesting-user-name-allowed"], s.victim.name);
        } else if (deletes == 1) {
            EXPECT_FALSE(queue);
        } else {
            ASSERT_TRUE(queue);
            EXPECT_EQ((*queue)["requesting-user-name-allowed"], s.attacker.name);
        }
    }
}

// The scheduler compares queue names without regard to case: so do the locks.
TEST(Peer, QueueNamesThatDifferInCaseShareOneLock)
{
    EXPECT_EQ(QueueLockSlot("Tov_Session:dsk5"), QueueLockSlot("tov_session:DSK5"));
}

// Adds and deletes of different names run side by side; of one name (in
// any case) one after the other. The recording lpadmin notes when each run
// begins and ends.
TEST(Peer, OnlyRequestsForOneNameWaitForEachOther)
{
    PrivateScheduler scheduler("", true);
    ASSERT_TRUE(scheduler.ok());
    Daemon daemon(false, {{"CUPS_SERVER", scheduler.socket()}}, true);
    const std::string spans = daemon.sandbox.root + "/spans.log";
    daemon.lpadminPrelude = "echo \"begin $2\" >> " + spans + "; sleep 0.3; echo \"end $2\" >> " + spans;
    ASSERT_TRUE(daemon.start());
    auto overlaps = [&](const std::vector<std::string>& names) {
        std::vector<std::unique_ptr<Client>> clients;
        std::vector<std::pair<Client*, std::string>> requests;
        for (const auto& name : names) {
            clients.push_back(std::make_unique<Client>(daemon.socketPath()));
            requests.emplace_back(clients.back().get(),
                                  AddRequest(name, "raw", true, true, "root", kSessionUri, ""));
        }
        tovtest::write_file(spans, "");
        AtOnce(requests, std::vector<std::string>(names.size(), "root"));
        // Runs overlap when a second one begins before the first ends.
        std::istringstream lines(tovtest::read_file(spans));
        std::string line;
        int open = 0, most = 0;
        while (std::getline(lines, line)) {
            open += line.rfind("begin ", 0) == 0 ? 1 : -1;
            most = std::max(most, open);
        }
        return most;
    };
    // Four different names: all four would share one lock only by a chance
    // of one in a billion.
    EXPECT_GE(overlaps({"tovside_a", "tovside_b", "tovside_c", "tovside_d"}), 2) << "different names overlap";
    EXPECT_EQ(overlaps({"tovside_same", "TOVSIDE_SAME", "tovside_Same"}), 1) << "one name runs alone";
}


// The most lpadmin runs that overlapped in the spans log of a recorder that
// notes when each run begins and ends.
int MostAtOnce(const std::string& spans)
{
    std::istringstream lines(tovtest::read_file(spans));
    std::string line;
    int open = 0, most = 0;
    while (std::getline(lines, line)) {
        open += line.rfind("begin ", 0) == 0 ? 1 : -1;
        most = std::max(most, open);
    }
    return most;
}

// Adds and deletes take turns to talk to the scheduler: at most
// kSchedulerTurns at once, and one at a time for each user.
TEST(Peer, AtMostTheTurnsTalkToTheSchedulerAndOneForEachUser)
{
    PrivateScheduler scheduler("", true);
    ASSERT_TRUE(scheduler.ok());
    Daemon daemon(false, {{"CUPS_SERVER", scheduler.socket()}}, true);
    const std::string spans = daemon.sandbox.root + "/spans.log";
    daemon.lpadminPrelude = "echo \"begin $2\" >> " + spans + "; sleep 0.5; echo \"end $2\" >> " + spans;
    ASSERT_TRUE(daemon.start());
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    auto storm = [&](size_t n, bool asUser) {
        std::vector<std::unique_ptr<Client>> clients;
        std::vector<std::pair<Client*, std::string>> requests;
        for (size_t i = 0; i < n; ++i) {
            const std::string name = std::string(asUser ? "tovturn_user_" : "tovturn_root_") + std::to_string(i);
            clients.push_back(asUser ? std::make_unique<Client>(daemon.socketPath(), user.uid, user.gid)
                                     : std::make_unique<Client>(daemon.socketPath()));
            requests.emplace_back(clients.back().get(),
                                  AddRequest(name, "raw", true, true, asUser ? user.name : "root", kSessionUri, ""));
        }
        tovtest::write_file(spans, "");
        AtOnce(requests, std::vector<std::string>(n, asUser ? user.name : "root"));
        return MostAtOnce(spans);
    };
    const int rootMost = storm(2 * kSchedulerTurns, false);
    EXPECT_LE(rootMost, static_cast<int>(kSchedulerTurns)) << "no more runs at once than turns";
    EXPECT_GE(rootMost, 2) << "runs of different names still overlap";
    EXPECT_EQ(storm(3, true), 1) << "one user's runs one after another";
    EXPECT_EQ(daemon.lpadminRuns().size(), 2 * kSchedulerTurns + 3) << "every add was served";
}
} // namespace
