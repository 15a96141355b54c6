// Tracing of the printer administration daemon: one module id, no source
// positions (the trace records carry an empty file, function and line 0).
#pragma once

#include "tovbase.h"

constexpr int kTovCupsModule = 115;
// Module of the socket-mode failure, shared with the spool directory module.
constexpr int kTovDirModule = 111;

enum TovTraceLevel { kTraceDetail = 1, kTraceProgress = 2, kTraceNotable = 3, kTraceError = 4 };

// A macro keeps the compiler's printf checks of __TovTrace.
#define TOVCUPS_TRACE(level, ...) __TovTrace(kTovCupsModule, (level), "", "", 0, __VA_ARGS__)
