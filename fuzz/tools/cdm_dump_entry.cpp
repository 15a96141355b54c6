// cdm-dump's main.cpp, its main renamed and its trace records formatted and
// dropped (the format and its arguments are still checked).
#include "tools_seams.h"
#include "tovbase.h"

#include <cstdarg>
#include <cstdio>

namespace {

int fake_log_init() { return 1; }

void fake_trace(int, int, const char*, const char*, int, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
void fake_trace(int, int, const char*, const char*, int, const char* format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
}

} // namespace

#define TovLogInit fake_log_init
#define __TovTrace fake_trace
#define main cdm_dump_main_renamed
#include "cdm_dump/main.cpp"
#undef main

int tools_fuzz::cdm_dump_main() { return cdm_dump_main_renamed(); }
