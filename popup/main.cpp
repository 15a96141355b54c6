// popup-dialog: shows one modal message box on the session's display and
// prints which answer ended it ("PopupResult=...") for the calling script.
//   popup-dialog [-b buttons] [-i icon] [-h title] [-m message] [-t seconds]
#include "popup.h"

int main(int argc, char** argv)
{
    popup_options options = popup_defaults();
    int32_t result = POPUP_RESULT_NONE;
    // GTK takes its own options (--display and the like) out first.
    gtk_init(&argc, &argv);
    process_cmd_line(argc, argv, &options);

    GtkWidget* dialog = create_popup_dialog(&options);
    if (!dialog)
        return 1;
    popup_timer timer {dialog, &result};
    show_popup_dialog(dialog, &options, &timer);
    // Every way out of the dialog destroys it, and that ends the loop.
    gtk_main();

    print_popup_result(result);
    return 0;
}
