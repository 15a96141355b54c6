// cdm-dump's main.cpp, its main renamed and its trace records formatted and
// dropped (the format and its arguments are still checked).
#include "../fake_trace.h"
#include "tools_seams.h"
#include "tovbase.h"

namespace {

int fake_log_init() { return 1; }

} // namespace

#define TovLogInit fake_log_init
#define __TovTrace tov_fuzz::fake_trace
#define main cdm_dump_main_renamed
#include "cdm_dump/main.cpp"
#undef main

int tools_fuzz::cdm_dump_main() { return cdm_dump_main_renamed(); }
