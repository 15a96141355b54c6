// popup-dialog: tables, command-line reader, callbacks and dialog set-up.
#include "popup.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Keep the names in lower case: process_cmd_line lower-cases the argument and get_buttons then
// compares exactly.
const button_type button_types[] = {
    {"ok", GTK_BUTTONS_OK},
    {"none", GTK_BUTTONS_NONE},
    {"close", GTK_BUTTONS_CLOSE},
    {"cancel", GTK_BUTTONS_CANCEL},
    {"yes_no", GTK_BUTTONS_YES_NO},
    {"ok_cancel", GTK_BUTTONS_OK_CANCEL},
    {nullptr, 0},
};

const icon_type icon_types[] = {
    {"info", GTK_MESSAGE_INFO},
    {"warning", GTK_MESSAGE_WARNING},
    {"error", GTK_MESSAGE_ERROR},
    {"question", GTK_MESSAGE_QUESTION},
    {"none", GTK_MESSAGE_OTHER},
    {nullptr, 0},
};

// GTK's own response ids are negative, which leaves 0 free as the end mark. Closing the window by
// its frame sends GTK_RESPONSE_DELETE_EVENT, which is not listed and so becomes
// POPUP_RESULT_OTHER.
const response_entry response_map[] = {
    {GTK_RESPONSE_NONE, POPUP_RESULT_NONE},
    {GTK_RESPONSE_OK, 2},
    {GTK_RESPONSE_CANCEL, 3},
    {GTK_RESPONSE_YES, 4},
    {GTK_RESPONSE_NO, 5},
    {GTK_RESPONSE_APPLY, 6},
    {GTK_RESPONSE_REJECT, 7},
    {GTK_RESPONSE_CLOSE, 8},
    {0, 0},
};

// Needs a line for each result response_map can give, as well as for the timeout and other codes;
// a code missing here prints as "PopupResult=unknown".
const response_string response_strings[] = {
    {POPUP_RESULT_NONE, "PopupResult=none"},
    {POPUP_RESULT_TIMEOUT, "PopupResult=timeout"},
    {2, "PopupResult=ok"},
    {3, "PopupResult=cancel"},
    {4, "PopupResult=yes"},
    {5, "PopupResult=no"},
    {6, "PopupResult=apply"},
    {7, "PopupResult=reject"},
    {8, "PopupResult=close"},
    {POPUP_RESULT_OTHER, "PopupResult=other"},
    {-1, nullptr},
};

namespace {
// The colon after each letter makes getopt demand a value for it.
constexpr const char kOptions[] = "b:i:h:m:t:";
constexpr const char kUnknownOption[] = "Unknown option -%c\n";
constexpr const char kUnknownResult[] = "PopupResult=unknown";
constexpr const char kEmpty[] = "";
} // namespace

popup_options popup_defaults()
{
    return {GTK_MESSAGE_INFO, kEmpty, kEmpty, 0, GTK_BUTTONS_OK};
}

void tolc(char* text)
{
    // Read as unsigned: tolower is only defined for unsigned char values and
    // EOF (glibc's table gives the same answer for the negative ones).
    for (; *text; ++text)
        *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
}

int32_t get_buttons(const char* text)
{
    for (const button_type* entry = button_types; entry->text; ++entry)
        if (strcmp(entry->text, text) == 0)
            return entry->buttons;
    return GTK_BUTTONS_OK;
}

int32_t get_icon(const char* text)
{
    for (const icon_type* entry = icon_types; entry->text; ++entry)
        if (strcmp(entry->text, text) == 0)
            return entry->icon;
    return GTK_MESSAGE_INFO;
}

int32_t convert_response_to_result(int32_t response)
{
    // The end mark is tested before the comparison, so a response of 0 is never matched and gives
    // POPUP_RESULT_OTHER.
    for (const response_entry* entry = response_map; entry->response != 0; ++entry)
        if (entry->response == response)
            return entry->result;
    return POPUP_RESULT_OTHER;
}

const char* get_popup_string(int32_t result)
{
    for (const response_string* entry = response_strings; entry->result != -1; ++entry)
        if (entry->result == result)
            return entry->line;
    return kUnknownResult;
}

int32_t read_timeout(const char* text)
{
    // Base 0 lets the prefix choose: "10" is 10, "0x10" is 16, "010" is 8. Reading stops at the
    // first character that does not fit, so "5s" is 5, and text without a number gives 0, which
    // means no timeout.
    return static_cast<int32_t>(strtol(text, nullptr, 0));
}

void process_cmd_line(int argc, char** argv, popup_options* options)
{
    // Silences getopt's own messages, so that only the line printed below appears.
    opterr = 0;
    int option;
    // An option given twice takes its last value, and one not given keeps what popup_defaults set.
    while ((option = getopt(argc, argv, kOptions)) != -1) {
        switch (option) {
        case 'b':
            // Changes the argument string itself, so "-b OK" finds the entry "ok".
            tolc(optarg);
            options->buttons = get_buttons(optarg);
            break;
        case 'i':
            tolc(optarg);
            options->icon = get_icon(optarg);
            break;
        case 'h':
            // Only the pointer is kept, so the argument strings must live as long as the options.
            // Title and message are not lower-cased.
            options->title = optarg;
            break;
        case 'm':
            options->message = optarg;
            break;
        case 't':
            options->timeout = read_timeout(optarg);
            break;
        default:
            // getopt leaves the offending letter in optopt, for an unknown
            // letter and for an option whose value is missing alike.
            fprintf(stderr, kUnknownOption, optopt);
            break;
        }
    }
}

GtkWidget* create_popup_dialog(const popup_options* options)
{
    // The message goes in as an argument, never as the format.
    return gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, static_cast<GtkMessageType>(options->icon),
                                  static_cast<GtkButtonsType>(options->buttons), "%s", options->message);
}

// The callbacks keep raw pointers to timer and to its result, so both must stay valid until the
// main loop has ended; main holds them on its stack across gtk_main. The dialog must not be null.
void show_popup_dialog(GtkWidget* dialog, const popup_options* options, popup_timer* timer)
{
    timer->dialog = dialog;
    // The timer outlives the dialog when the user answers first; this lets the
    // timeout see that the dialog is gone (both can be due in one loop pass).
    g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&timer->dialog));
    if (options->timeout != 0)
        g_timeout_add_seconds(static_cast<guint>(options->timeout), msg_dialog_timeout, timer);
    // Connected before the dialog is shown, because this handler is what ends the main loop,
    // whether an answer or the timeout destroys the dialog.
    g_signal_connect(dialog, "destroy", G_CALLBACK(msg_dialog_destroy), nullptr);
    g_signal_connect(dialog, "response", G_CALLBACK(msg_dialog_response), timer->result);
    gtk_window_set_resizable(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_title(GTK_WINDOW(dialog), options->title);
    gtk_widget_show(dialog);
}

void msg_dialog_response(GtkDialog* dialog, gint response, gpointer result)
{
    *static_cast<int32_t*>(result) = convert_response_to_result(response);
    // Sets off msg_dialog_destroy, which ends the loop, and clears timer->dialog through the weak
    // pointer, so a timeout that comes later does nothing.
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void msg_dialog_destroy(GtkWidget*, gpointer)
{
    gtk_main_quit();
}

gboolean msg_dialog_timeout(gpointer context)
{
    auto* timer = static_cast<popup_timer*>(context);
    // Already answered: the answer stands.
    if (!timer->dialog)
        return FALSE;
    // Clears timer->dialog, but timer->result is a separate pointer and stays usable. The quit
    // requested by the destroy handler takes effect only after this callback returns, so the
    // result below is stored before main prints it.
    gtk_widget_destroy(timer->dialog);
    *timer->result = POPUP_RESULT_TIMEOUT;
    // FALSE removes the timeout source, so it fires once.
    return FALSE;
}

void print_popup_result(int32_t result)
{
    // get_popup_string never returns null for a code, as unlisted ones get the unknown line, so a
    // calling script finds one line here in any case.
    printf("%s\n", get_popup_string(result));
}
