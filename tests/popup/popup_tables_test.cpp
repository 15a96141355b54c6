// popup-dialog's lookups, lower-casing, timeout reading and command-line
// reader, called in-process (no display needed).
#include "popup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The lookup compares whole texts, so "yes" does not select yes_no, and text it does not know
// still yields an OK button rather than an error.
TEST(PopupLookups, ButtonTextsGiveTheirButtonsAndAnythingElseOk)
{
    const struct {
        const char* text;
        int32_t buttons;
    } cases[] = {
        {"ok", GTK_BUTTONS_OK},
        {"none", GTK_BUTTONS_NONE},
        {"close", GTK_BUTTONS_CLOSE},
        {"cancel", GTK_BUTTONS_CANCEL},
        {"yes_no", GTK_BUTTONS_YES_NO},
        {"ok_cancel", GTK_BUTTONS_OK_CANCEL},
        // Matched exactly: case is folded by the reader, not the lookup.
        {"YES_NO", GTK_BUTTONS_OK},
        {"yes-no", GTK_BUTTONS_OK},
        {"yes", GTK_BUTTONS_OK},
        {"nonexistent", GTK_BUTTONS_OK},
        {"", GTK_BUTTONS_OK},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_buttons(c.text), c.buttons) << '"' << c.text << '"';
    // The numbers scripts and GTK agree on.
    EXPECT_EQ(get_buttons("none"), 0);
    // Literal numbers, because the table above compares against GTK's own constants and would hide
    // a shift in their values.
    EXPECT_EQ(get_buttons("yes_no"), 4);
    EXPECT_EQ(get_buttons("ok_cancel"), 5);
}

TEST(PopupLookups, IconTextsGiveTheirMessageTypeAndAnythingElseInfo)
{
    const struct {
        const char* text;
        int32_t icon;
    } cases[] = {
        {"info", GTK_MESSAGE_INFO},
        {"warning", GTK_MESSAGE_WARNING},
        {"error", GTK_MESSAGE_ERROR},
        {"question", GTK_MESSAGE_QUESTION},
        {"none", GTK_MESSAGE_OTHER},
        {"Warning", GTK_MESSAGE_INFO},
        {"stop", GTK_MESSAGE_INFO},
        {"", GTK_MESSAGE_INFO},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_icon(c.text), c.icon) << '"' << c.text << '"';
    // GTK counts info 0, warning 1, question 2, error 3 and other 4, so these numbers do not
    // follow the order of the texts in the table.
    EXPECT_EQ(get_icon("error"), 3);
    EXPECT_EQ(get_icon("question"), 2);
    EXPECT_EQ(get_icon("none"), 4);
}

// Chains two lookups: GTK_RESPONSE_YES (-8) becomes result code 4, which gives "PopupResult=yes".
// Responses that GTK defines but the lookup does not list, such as ACCEPT and HELP, share "other"
// with ids GTK does not define, such as 1.
TEST(PopupLookups, ResponsesGiveTheirLinesAndUnlistedOnesOther)
{
    const struct {
        int32_t response;
        const char* line;
    } cases[] = {
        {GTK_RESPONSE_NONE, "PopupResult=none"},
        {GTK_RESPONSE_OK, "PopupResult=ok"},
        {GTK_RESPONSE_CANCEL, "PopupResult=cancel"},
        {GTK_RESPONSE_YES, "PopupResult=yes"},
        {GTK_RESPONSE_NO, "PopupResult=no"},
        {GTK_RESPONSE_APPLY, "PopupResult=apply"},
        {GTK_RESPONSE_REJECT, "PopupResult=reject"},
        {GTK_RESPONSE_CLOSE, "PopupResult=close"},
        {GTK_RESPONSE_DELETE_EVENT, "PopupResult=other"}, // window closed
        {GTK_RESPONSE_ACCEPT, "PopupResult=other"},
        {GTK_RESPONSE_HELP, "PopupResult=other"},
        {0, "PopupResult=other"},                         // the table's end mark
        {1, "PopupResult=other"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(get_popup_string(convert_response_to_result(c.response)), c.line) << c.response;
}

// Separates two fallbacks: code 16 is the real "other" answer, while codes with no entry, such as
// 9 and 15 in the gap before it, give "unknown". Code 1, timeout, comes from none of the GTK
// responses tested above.
TEST(PopupLookups, ResultCodesGiveTheirLinesAndUnlistedOnesUnknown)
{
    const struct {
        int32_t result;
        const char* line;
    } cases[] = {
        {0, "PopupResult=none"},    {1, "PopupResult=timeout"}, {2, "PopupResult=ok"},
        {3, "PopupResult=cancel"},  {4, "PopupResult=yes"},     {5, "PopupResult=no"},
        {6, "PopupResult=apply"},   {7, "PopupResult=reject"},  {8, "PopupResult=close"},
        {16, "PopupResult=other"},  {9, "PopupResult=unknown"}, {15, "PopupResult=unknown"},
        {-1, "PopupResult=unknown"}, // the table's end mark
        {-5, "PopupResult=unknown"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(get_popup_string(c.result), c.line) << c.result;
}

// tolc writes into its argument, so each case works on a std::string copy; the literals in the
// table may not be modified.
TEST(PopupLookups, TolcLowerCasesInPlace)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"YES_NO", "yes_no"},
        {"Ok_Cancel", "ok_cancel"},
        {"question", "question"},
        {"A1-B2 z", "a1-b2 z"},
        {"", ""},
        // Bytes outside ASCII stay as they are in the C and UTF-8 locales.
        {"\xc3\x84X\xff", "\xc3\x84x\xff"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        tolc(text.data());
        EXPECT_EQ(text, c.out) << '"' << c.in << '"';
    }
}

// The prefix picks the base: "0x10" is 16 and "010" is 8, while "12abc" is read as decimal 12.
// Leading blanks are skipped and reading stops at the first character that does not fit, so text
// without a number gives 0. A negative number comes back as it is.
TEST(PopupTimeout, ReadAsDecimalHexadecimalOrOctal)
{
    const struct {
        const char* text;
        int32_t seconds;
    } cases[] = {
        {"5", 5},
        {"0x10", 16},
        {"0X1f", 31},
        {"010", 8},
        {"0", 0},
        {"08", 0},     // octal stops at the 8: no timeout
        {"12abc", 12}, // the number in front counts
        {" 7", 7},
        {"abc", 0},
        {"", 0},
        {"-1", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_timeout(c.text), c.seconds) << '"' << c.text << '"';
}

// Runs process_cmd_line over a copy of args (argv[0] added), as the program
// does after gtk_init; returns what it wrote on standard error.
struct CmdLine {
    explicit CmdLine(std::vector<std::string> list) : args(std::move(list))
    {
        // The program name has to go in before any pointer is taken, since inserting moves the
        // strings and would leave argv pointing at their old places.
        args.insert(args.begin(), "popup-dialog");
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
    }
    std::string read(popup_options* options)
    {
        // Zero makes glibc's getopt start over completely, where 1 would reset the index but could
        // leave its position inside a former argument list.
        optind = 0; // a fresh scan, as in a new process
        // Everything on standard error is captured, so the exact comparisons in the tests would
        // also notice a message printed by getopt itself.
        testing::internal::CaptureStderr();
        process_cmd_line(static_cast<int>(args.size()), argv.data(), options);
        return testing::internal::GetCapturedStderr();
    }
    // Owns the text that argv points at, and that title and message point at after read(). A
    // CmdLine therefore has to outlive any use of the options it filled, and a copy's argv would
    // still point into the original.
    std::vector<std::string> args;
    std::vector<char*> argv;
};

TEST(PopupCmdLine, DefaultsWithoutOptions)
{
    popup_options options = popup_defaults();
    CmdLine cmd({});
    EXPECT_EQ(cmd.read(&options), "");
    EXPECT_EQ(options.icon, GTK_MESSAGE_INFO);
    // EXPECT_STREQ against "" fails on a null pointer, so this also shows that title and message
    // start as empty strings, not null.
    EXPECT_STREQ(options.title, "");
    EXPECT_STREQ(options.message, "");
    EXPECT_EQ(options.timeout, 0);
    EXPECT_EQ(options.buttons, GTK_BUTTONS_OK);
}

TEST(PopupCmdLine, OptionsFillTheRecord)
{
    // Values may be glued to the letter or stand apart, and a repeated option keeps the last
    // value: "-b cancel -b close" leaves GTK_BUTTONS_CLOSE. A trailing -t without a value is
    // reported and the timeout stays 0.
    const struct {
        std::vector<std::string> args;
        int32_t icon, timeout, buttons;
        const char* title;
        const char* message;
        const char* err;
    } cases[] = {
        {{"-b", "YES_NO"}, GTK_MESSAGE_INFO, 0, GTK_BUTTONS_YES_NO, "", "", ""},
        {{"-bOK_CANCEL", "-iWARNING"}, GTK_MESSAGE_WARNING, 0, GTK_BUTTONS_OK_CANCEL, "", "", ""},
        {{"-i", "None", "-b", "none"}, GTK_MESSAGE_OTHER, 0, GTK_BUTTONS_NONE, "", "", ""},
        {{"-i", "bogus", "-b", "bogus"}, GTK_MESSAGE_INFO, 0, GTK_BUTTONS_OK, "", "", ""},
        {{"-h", "Backup", "-m", "Done: 100%s %d %n"}, GTK_MESSAGE_INFO, 0, GTK_BUTTONS_OK, "Backup",
         "Done: 100%s %d %n", ""},
        {{"-t", "0x10"}, GTK_MESSAGE_INFO, 16, GTK_BUTTONS_OK, "", "", ""},
        {{"-t", "010"}, GTK_MESSAGE_INFO, 8, GTK_BUTTONS_OK, "", "", ""},
        {{"-t", "5", "-b", "cancel", "-b", "close"}, GTK_MESSAGE_INFO, 5, GTK_BUTTONS_CLOSE, "", "", ""},
        // Arguments that are no options are ignored.
        {{"stray", "-m", "hi", "more"}, GTK_MESSAGE_INFO, 0, GTK_BUTTONS_OK, "", "hi", ""},
        // Unknown letters and missing values are reported; the rest still counts.
        {{"-x", "-h", "T"}, GTK_MESSAGE_INFO, 0, GTK_BUTTONS_OK, "T", "", "Unknown option -x\n"},
        {{"-q", "-b", "yes_no", "-z"}, GTK_MESSAGE_INFO, 0, GTK_BUTTONS_YES_NO, "", "",
         "Unknown option -q\nUnknown option -z\n"},
        {{"-m", "hi", "-t"}, GTK_MESSAGE_INFO, 0, GTK_BUTTONS_OK, "", "hi", "Unknown option -t\n"},
        {{"-i", "error", "-b"}, GTK_MESSAGE_ERROR, 0, GTK_BUTTONS_OK, "", "", "Unknown option -b\n"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        // A new record for each row, so a field set by one row cannot satisfy the checks of the
        // next.
        popup_options options = popup_defaults();
        CmdLine cmd(c.args);
        EXPECT_EQ(cmd.read(&options), c.err) << shown;
        EXPECT_EQ(options.icon, c.icon) << shown;
        EXPECT_EQ(options.timeout, c.timeout) << shown;
        EXPECT_EQ(options.buttons, c.buttons) << shown;
        EXPECT_STREQ(options.title, c.title) << shown;
        EXPECT_STREQ(options.message, c.message) << shown;
    }
}

TEST(PopupCmdLine, ValuesAreUsedInPlace)
{
    popup_options options = popup_defaults();
    // The program name is added in front, so the values sit at even places: args[2] is the -b
    // value, args[4] the title and args[6] the message.
    CmdLine cmd({"-b", "YES_NO", "-h", "Title", "-m", "Message"});
    cmd.read(&options);
    // -b is lower-cased in the argument itself; title and message point into it.
    EXPECT_EQ(cmd.args[2], "yes_no");
    // On char pointers EXPECT_EQ compares addresses, not text, which is what shows that the values
    // were not copied.
    EXPECT_EQ(options.title, cmd.args[4].data());
    EXPECT_EQ(options.message, cmd.args[6].data());
}

} // namespace
