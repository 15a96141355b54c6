// popup-dialog run as a script runs it, on a private Xvfb display, with the
// window found and answered through xdotool as a person would.
#include "harness.h"
#include "xvfb.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr const char kXdotool[] = "/usr/bin/xdotool";
// Limits every xdotool() call, in milliseconds. A search with --sync waits for a match, so without
// this limit a dialog that never appears would hang the test instead of failing it.
constexpr int kFindMs = 15000;
// Longer than the one-second timer of the timeout test but far below the 60 seconds of
// AnswerBeforeTimeout, where a dialog that ignored the key would still be open when the wait ends.
constexpr int kExitMs = 15000;

// gtest builds a new fixture for each test, so each test gets a display of its own and a search
// cannot pick up a window left by another one.
class PopupDialog : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.start()) << server_.error();
    }

    std::unique_ptr<tovtest::Process> launch(const std::vector<std::string>& args,
                                             const tovtest::TestUser* user = nullptr)
    {
        tovtest::RunOptions options;
        options.args = args;
        options.env = popuptest::client_env(server_);
        if (user) { // a session user, with no home folder of their own here
            options.uid = user->uid;
            options.gid = user->gid;
            options.env["HOME"] = "/nonexistent";
            options.env["USER"] = options.env["LOGNAME"] = user->name;
        }
        return std::make_unique<tovtest::Process>(tovtest::bin("popup-dialog"), options);
    }

    tovtest::RunResult xdotool(const std::vector<std::string>& args)
    {
        tovtest::RunOptions options;
        options.args = args;
        options.env = {{"DISPLAY", server_.display()}};
        options.timeout_ms = kFindMs;
        return tovtest::run(kXdotool, options);
    }

    // The first line of a search, or "" when nothing was found in time.
    std::string search(const std::vector<std::string>& how)
    {
        // --sync waits until a window matches, which lets a test search straight after launch().
        // --onlyvisible passes over windows that are not mapped, such as a toolkit's helper
        // windows.
        std::vector<std::string> args = {"search", "--sync", "--onlyvisible"};
        args.insert(args.end(), how.begin(), how.end());
        auto found = xdotool(args);
        // When several windows match, xdotool prints one id on each line and the first is kept:
        // "41\n42\n" gives "41".
        return found.exit_code == 0 ? found.out.substr(0, found.out.find('\n')) : "";
    }
    // xdotool reads the name as a regular expression. The anchors demand the whole title, so
    // "Timed" does not match "Timed out"; the title goes in unescaped and has to be free of
    // characters with a special meaning there.
    std::string window_titled(const std::string& title) { return search({"--name", "^" + title + "$"}); }
    // Finds the window by the process id GTK records on it, for dialogs whose title is empty or is
    // itself what the test checks.
    std::string window_of(const tovtest::Process& process)
    {
        return search({"--pid", std::to_string(process.pid())});
    }

    // Gives the window the keyboard focus (no window manager does it here)
    // and types the keys.
    void press(const std::string& window, const std::string& keys)
    {
        // Keys sent without a window id go to whatever has the focus, so the focus has to arrive
        // first; --sync waits for that. A failed ASSERT leaves press() only: the calling test goes
        // on to its own wait and checks.
        ASSERT_EQ(xdotool({"windowfocus", "--sync", window}).exit_code, 0);
        ASSERT_EQ(xdotool({"key", keys}).exit_code, 0);
    }

    // As a member it outlives the locals of the test body, so a Process held there is destroyed
    // before its display.
    popuptest::XServer server_;
};

TEST_F(PopupDialog, NoOptionsOkPrintsOk)
{
    auto popup = launch({});
    std::string window = window_of(*popup);
    ASSERT_FALSE(window.empty()) << popup->err();
    EXPECT_EQ(xdotool({"getwindowname", window}).out, "\n"); // empty title
    press(window, "Return");
    auto result = popup->wait(kExitMs);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "PopupResult=ok\n");
    EXPECT_EQ(result.err.find("Unknown option"), std::string::npos) << result.err;
}

TEST_F(PopupDialog, ASessionUserAnswers)
{
    tovtest::TestUser user;
    ASSERT_TRUE(user.ok());
    auto popup = launch({"-b", "yes_no", "-h", "Asked of a user"}, &user);
    std::string window = window_titled("Asked of a user");
    ASSERT_FALSE(window.empty()) << popup->err();
    press(window, "alt+n");
    auto result = popup->wait(kExitMs);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "PopupResult=no\n");
    // No complaint about the user's missing home or settings (a sanitizer
    // build may add its own summary there).
    for (const char* complaint : {"WARNING", "CRITICAL", "denied", "Unknown option"})
        EXPECT_EQ(result.err.find(complaint), std::string::npos) << result.err;
}

// The %s shows that the title is not used as a format. Searching by process id lets a wrong title
// show up in the comparison rather than as a window not found.
TEST_F(PopupDialog, TitleOptionNamesTheWindow)
{
    const std::string title = "Backup of /home 100%s done";
    auto popup = launch({"-h", title, "-m", "All files copied."});
    std::string window = window_of(*popup);
    ASSERT_FALSE(window.empty()) << popup->err();
    EXPECT_EQ(xdotool({"getwindowname", window}).out, title + "\n");
    press(window, "Return");
    EXPECT_EQ(popup->wait(kExitMs).out, "PopupResult=ok\n");
}

// One row of the suite below. name doubles as window title and test name, so it has to be unique
// and made of letters, digits or underscores, as gtest requires.
struct Answer {
    const char* name;
    std::vector<std::string> args; // -h with the title is added
    const char* keys;
    const char* line;
};

// gtest finds this by argument-dependent lookup, so it stays in the namespace of Answer.
void PrintTo(const Answer& answer, std::ostream* out)
{
    *out << answer.name;
}

class PopupAnswer : public PopupDialog, public testing::WithParamInterface<Answer> {};

TEST_P(PopupAnswer, PrintsTheLineOfTheAnswer)
{
    const Answer& answer = GetParam();
    std::vector<std::string> args = answer.args;
    args.insert(args.end(), {"-h", answer.name, "-m", "Continue?"});
    auto popup = launch(args);
    std::string window = window_titled(answer.name);
    ASSERT_FALSE(window.empty()) << popup->err();
    press(window, answer.keys);
    auto result = popup->wait(kExitMs);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, std::string(answer.line) + "\n");
}

// Alt with a letter picks a button by its mnemonic, while Return takes the focused or default one.
// The lambda names each case, for example Buttons/PopupAnswer.PrintsTheLineOfTheAnswer/YesNoYes.
INSTANTIATE_TEST_SUITE_P(
    Buttons, PopupAnswer,
    testing::Values(
        Answer {"YesNoCapitalsNo", {"-b", "YES_NO", "-i", "QUESTION"}, "alt+n", "PopupResult=no"},
        Answer {"YesNoYes", {"-b", "yes_no"}, "alt+y", "PopupResult=yes"},
        Answer {"OkCancelCancel", {"-b", "Ok_Cancel", "-i", "warning"}, "alt+c", "PopupResult=cancel"},
        Answer {"OkCancelOk", {"-b", "ok_cancel"}, "alt+o", "PopupResult=ok"},
        Answer {"CloseClose", {"-b", "close", "-i", "error"}, "Return", "PopupResult=close"},
        Answer {"CancelCancel", {"-b", "cancel", "-i", "none"}, "Return", "PopupResult=cancel"},
        Answer {"UnknownButtonsGiveOk", {"-b", "maybe", "-i", "stop"}, "Return", "PopupResult=ok"},
        // The timer is still pending when the user answers.
        Answer {"AnswerBeforeTimeout", {"-b", "ok", "-t", "60"}, "Return", "PopupResult=ok"},
        // Escape closes a dialog without choosing a button.
        Answer {"EscapeIsOther", {"-b", "yes_no"}, "Escape", "PopupResult=other"},
        Answer {"EscapeWithoutButtons", {"-b", "none"}, "Escape", "PopupResult=other"}),
    [](const testing::TestParamInfo<Answer>& info) { return std::string(info.param.name); });

TEST_F(PopupDialog, TimeoutWithoutButtonsPrintsTimeout)
{
    // No key is sent, so the timer alone has to end this dialog. The title search runs while it is
    // open and proves that it was shown at all.
    auto popup = launch({"-b", "none", "-t", "1", "-h", "Timed", "-m", "Closing by itself"});
    ASSERT_FALSE(window_titled("Timed").empty()) << popup->err();
    auto result = popup->wait(kExitMs);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "PopupResult=timeout\n");
}

TEST_F(PopupDialog, ClosedThroughTheWindowManagerProtocolPrintsOther)
{
    auto popup = launch({"-b", "ok_cancel", "-h", "Closable"});
    std::string window = window_titled("Closable");
    ASSERT_FALSE(window.empty()) << popup->err();
    ASSERT_TRUE(popuptest::send_delete_window(server_, window));
    auto result = popup->wait(kExitMs);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "PopupResult=other\n");
}

// xdotool's windowclose destroys the X window outright: no answer was given.
TEST_F(PopupDialog, WindowDestroyedFromOutsidePrintsNone)
{
    auto popup = launch({"-h", "Destroyed"});
    std::string window = window_titled("Destroyed");
    ASSERT_FALSE(window.empty()) << popup->err();
    ASSERT_EQ(xdotool({"windowclose", window}).exit_code, 0);
    auto result = popup->wait(kExitMs);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "PopupResult=none\n");
}

TEST_F(PopupDialog, UnknownOptionIsReportedAndTheDialogStillShown)
{
    // -x comes first, so the title and the yes_no buttons taking effect show that reading goes on
    // after an unknown option.
    auto popup = launch({"-x", "-b", "yes_no", "-h", "With x", "-m", "Still here"});
    ASSERT_TRUE(popup->wait_for_err("Unknown option -x\n")) << popup->err();
    std::string window = window_titled("With x");
    ASSERT_FALSE(window.empty()) << popup->err();
    press(window, "alt+y");
    auto result = popup->wait(kExitMs);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "PopupResult=yes\n");
}

// Without a display nothing is shown and no result line reaches the script.
TEST(PopupDialogWithoutDisplay, FailsWithoutAResultLine)
{
    tovtest::RunOptions options;
    options.args = {"-m", "nobody sees this"};
    // LeakSanitizer ends a leaking program with a non-zero code of its own, so listed leaks are
    // suppressed to keep them from passing for the failure expected here.
    options.env = {{"DISPLAY", ""}, {"LSAN_OPTIONS", "suppressions=" + popuptest::leak_suppressions()}};
    auto result = tovtest::run(tovtest::bin("popup-dialog"), options);
    EXPECT_NE(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
}

} // namespace
