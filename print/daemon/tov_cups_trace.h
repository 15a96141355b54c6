// Tracing of the printer administration daemon: one module id, no source
// positions (the trace records carry an empty file, function and line 0).
#pragma once

#include "tov_trace_ids.h"
#include "tovbase.h"

// A macro keeps the compiler's printf checks of __TovTrace.
#define TOVCUPS_TRACE(level, ...) __TovTrace(kModPrintDaemon, (level), "", "", 0, __VA_ARGS__)
