// popup-dialog: one modal GTK+ 2 message box for scripts. The command-line
// reader, the lookup tables, the callbacks and the dialog set-up live here so
// that main.cpp is only the order of the steps (and the tests can call them).
#pragma once

#include <gtk/gtk.h>

#include <cstdint>

// Options of one run; title and message point into the argument strings.
struct popup_options {
    int32_t icon;        // GtkMessageType, -i
    const char* title;   // -h
    const char* message; // -m
    int32_t timeout;     // seconds, 0 for none, -t
    int32_t buttons;     // GtkButtonsType, -b
};

// What the timeout callback needs: the dialog to end and where the result goes.
// The dialog pointer is cleared when the dialog is destroyed.
struct popup_timer {
    GtkWidget* dialog;
    int32_t* result;
};

// Result codes printed as "PopupResult=...".
constexpr int32_t POPUP_RESULT_NONE = 0;
constexpr int32_t POPUP_RESULT_TIMEOUT = 1;
constexpr int32_t POPUP_RESULT_OTHER = 16;

struct button_type {
    const char* text;
    int32_t buttons;
};
struct icon_type {
    const char* text;
    int32_t icon;
};
struct response_entry {
    int32_t response; // GtkResponseType
    int32_t result;
};
struct response_string {
    int32_t result;
    const char* line;
};

// Ended by an entry with no text (buttons, icons), response id 0 or code -1.
extern const button_type button_types[];
extern const icon_type icon_types[];
extern const response_entry response_map[];
extern const response_string response_strings[];

popup_options popup_defaults();

// Lower-cases text in place through the locale's table.
void tolc(char* text);
int32_t get_buttons(const char* text); // GTK_BUTTONS_OK when not listed
int32_t get_icon(const char* text);    // GTK_MESSAGE_INFO when not listed
int32_t convert_response_to_result(int32_t response); // POPUP_RESULT_OTHER when not listed
const char* get_popup_string(int32_t result);         // "PopupResult=unknown" when not listed
// Seconds as written: decimal, 0x hexadecimal or 0 octal.
int32_t read_timeout(const char* text);

// Reads -b -i -h -m -t; complains about anything else on standard error.
void process_cmd_line(int argc, char** argv, popup_options* options);

// The modal message box with the options' icon, buttons and message (shown
// literally); nullptr when GTK cannot make one.
GtkWidget* create_popup_dialog(const popup_options* options);
// Connects the callbacks, starts the timer, sets the title and shows the dialog.
void show_popup_dialog(GtkWidget* dialog, const popup_options* options, popup_timer* timer);

void msg_dialog_response(GtkDialog* dialog, gint response, gpointer result);
void msg_dialog_destroy(GtkWidget* widget, gpointer unused);
gboolean msg_dialog_timeout(gpointer timer);

void print_popup_result(int32_t result);
