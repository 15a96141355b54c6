// tovsdcutil's main.cpp, its main renamed and its pause counted.
#include "tools_seams.h"
#include "tovbase.h"

void fuzz_tools_pause(unsigned);

#define TovSleep fuzz_tools_pause
#define main sdcutil_main_renamed
#include "sdcutil/main.cpp"
#undef main

int tools_fuzz::sdcutil_main(int argc, char** argv) { return sdcutil_main_renamed(argc, argv); }
void tools_fuzz::reset_sdcutil() { g_options = OptionState {}; }
