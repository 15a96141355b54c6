// usb-notify's main.cpp, its main renamed.
#include "tools_seams.h"

#define main usb_notify_main_renamed
#include "usb_notify/main.cpp"
#undef main

int tools_fuzz::usb_notify_main(int argc, char** argv) { return usb_notify_main_renamed(argc, argv); }
