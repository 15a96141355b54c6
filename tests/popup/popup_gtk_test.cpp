// The dialog as popup-dialog builds it, made in-process on a private Xvfb
// display and read back from GTK.
#include "popup.h"
#include "xvfb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class PopupGtk : public testing::Test {
protected:
    // Runs once for all tests of the suite. The order matters: gtk_init_check opens the display
    // named in DISPLAY, so the server must be up and the variable set first. If either step fails,
    // ready_ stays false and SetUp reports it in each test.
    static void SetUpTestSuite()
    {
        server_ = new popuptest::XServer;
        if (!server_->start())
            return;
        setenv("DISPLAY", server_->display().c_str(), 1);
        int argc = 1;
        char name[] = "popup-gtk-test";
        char* args[] = {name, nullptr};
        char** argv = args;
        ready_ = gtk_init_check(&argc, &argv);
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(ready_) << "no X display for GTK: " << server_->error();
    }

    static popuptest::XServer* server_;
    static bool ready_;
};
popuptest::XServer* PopupGtk::server_ = nullptr;
bool PopupGtk::ready_ = false;

// Has the signature of a GtkCallback so that it can hand itself to gtk_container_forall, which
// also visits internal children that gtk_container_foreach leaves out. texts must point to a
// std::vector<std::string>; labels are added depth first, those inside buttons included.
void collect_labels(GtkWidget* widget, gpointer texts)
{
    if (GTK_IS_LABEL(widget))
        static_cast<std::vector<std::string>*>(texts)->push_back(gtk_label_get_text(GTK_LABEL(widget)));
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), collect_labels, texts);
}

std::vector<std::string> labels_of(GtkWidget* dialog)
{
    std::vector<std::string> texts;
    collect_labels(dialog, &texts);
    return texts;
}

TEST_F(PopupGtk, MessageIsShownLiterally)
{
    // Used as a format string, several of these would come out changed ("%%" as "%") or read
    // missing arguments, so finding each one unchanged shows that it is passed as plain text.
    const char* messages[] = {"%s", "Disk 100%s full", "%d %n %x %%", "plain text", ""};
    for (const char* message : messages) {
        popup_options options = popup_defaults();
        options.message = message;
        GtkWidget* dialog = create_popup_dialog(&options);
        ASSERT_NE(dialog, nullptr);
        auto texts = labels_of(dialog);
        EXPECT_NE(std::find(texts.begin(), texts.end(), message), texts.end())
            << '"' << message << "\" not among the dialog's labels";
        // GTK keeps a toplevel window alive until it is destroyed, so each round destroys its own.
        gtk_widget_destroy(dialog);
    }
}

TEST_F(PopupGtk, IconAndButtonsReachTheDialog)
{
    const struct {
        int32_t icon, buttons;
        // GTK's response ids are negative, which sets the sorted order: NO is -9 and YES -8,
        // CANCEL -6 and OK -5.
        std::vector<int> responses; // of the buttons, sorted
    } cases[] = {
        {GTK_MESSAGE_INFO, GTK_BUTTONS_OK, {GTK_RESPONSE_OK}},
        {GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, {GTK_RESPONSE_NO, GTK_RESPONSE_YES}},
        {GTK_MESSAGE_WARNING, GTK_BUTTONS_OK_CANCEL, {GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK}},
        {GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, {GTK_RESPONSE_CLOSE}},
        {GTK_MESSAGE_OTHER, GTK_BUTTONS_CANCEL, {GTK_RESPONSE_CANCEL}},
        {GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, {}},
    };
    for (const auto& c : cases) {
        popup_options options = popup_defaults();
        options.icon = c.icon;
        options.buttons = c.buttons;
        GtkWidget* dialog = create_popup_dialog(&options);
        ASSERT_NE(dialog, nullptr);
        GtkMessageType type;
        g_object_get(dialog, "message-type", &type, nullptr);
        EXPECT_EQ(type, c.icon);
        std::vector<int> responses;
        // The returned list belongs to the caller, the widgets in it do not, so only the list is
        // freed below.
        GList* buttons = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(GTK_DIALOG(dialog))));
        for (GList* b = buttons; b; b = b->next)
            responses.push_back(gtk_dialog_get_response_for_widget(GTK_DIALOG(dialog), GTK_WIDGET(b->data)));
        g_list_free(buttons);
        std::sort(responses.begin(), responses.end());
        EXPECT_EQ(responses, c.responses) << "buttons " << c.buttons;
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
        gtk_widget_destroy(dialog);
    }
}

TEST_F(PopupGtk, ShownWithTitleAndResizable)
{
    popup_options options = popup_defaults();
    options.title = "Backup %s finished";
    int32_t result = POPUP_RESULT_NONE;
    GtkWidget* dialog = create_popup_dialog(&options);
    ASSERT_NE(dialog, nullptr);
    // The record points at dialog and result, and the answer is stored through it, so these locals
    // must live until gtk_main returns.
    popup_timer timer {dialog, &result};
    show_popup_dialog(dialog, &options, &timer);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Backup %s finished");
    EXPECT_TRUE(gtk_window_get_resizable(GTK_WINDOW(dialog)));
    EXPECT_TRUE(gtk_widget_get_visible(dialog));
    // An answer stores its code, destroys the dialog and so ends the loop.
    g_idle_add(
        [](gpointer d) -> gboolean {
            // APPLY is no button of this dialog. gtk_dialog_response emits whatever id it is
            // given, and this one cannot be mistaken for the default OK.
            gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_APPLY);
            return FALSE;
        },
        dialog);
    gtk_main();
    EXPECT_STREQ(get_popup_string(result), "PopupResult=apply");
    EXPECT_EQ(timer.dialog, nullptr);
}

// The timer stays registered after an answer, and GTK's events and the timer
// share one priority, so both can be dispatched in the same pass of the loop.
TEST_F(PopupGtk, TimeoutDueRightAfterAnAnswerLeavesTheAnswer)
{
    popup_options options = popup_defaults();
    options.buttons = GTK_BUTTONS_YES_NO;
    // Sixty seconds keeps the real timer pending throughout the test; the idle callback calls the
    // timer's function by hand instead.
    options.timeout = 60;
    int32_t result = POPUP_RESULT_NONE;
    GtkWidget* dialog = create_popup_dialog(&options);
    ASSERT_NE(dialog, nullptr);
    popup_timer timer {dialog, &result};
    show_popup_dialog(dialog, &options, &timer);
    g_idle_add(
        [](gpointer t) -> gboolean {
            auto* context = static_cast<popup_timer*>(t);
            // The response handlers run inside this call, so the dialog is already destroyed when
            // msg_dialog_timeout is called next, and that call must leave the stored yes alone.
            gtk_dialog_response(GTK_DIALOG(context->dialog), GTK_RESPONSE_YES);
            EXPECT_FALSE(msg_dialog_timeout(context)) << "the timer must run once only";
            return FALSE;
        },
        &timer);
    gtk_main();
    EXPECT_STREQ(get_popup_string(result), "PopupResult=yes");
    // timer lives on this stack frame, so the pending source that holds its address has to go
    // before the test returns. The idle source had the same address but was removed when its
    // callback returned FALSE.
    g_source_remove_by_user_data(&timer); // the program exits here instead
}

TEST_F(PopupGtk, TimeoutEndsTheDialogWithTimeout)
{
    popup_options options = popup_defaults();
    // With no buttons and the default timeout of 0, the idle callback is what has to end the
    // dialog and the loop.
    options.buttons = GTK_BUTTONS_NONE;
    int32_t result = POPUP_RESULT_NONE;
    GtkWidget* dialog = create_popup_dialog(&options);
    ASSERT_NE(dialog, nullptr);
    popup_timer timer {dialog, &result};
    show_popup_dialog(dialog, &options, &timer);
    // What the timer calls when it fires, called here without the wait.
    g_idle_add([](gpointer t) -> gboolean { return msg_dialog_timeout(t); }, &timer);
    gtk_main();
    EXPECT_EQ(timer.dialog, nullptr);
    EXPECT_STREQ(get_popup_string(result), "PopupResult=timeout");
}

} // namespace
