// The trace vocabulary of the whole system, declared once: the levels of trace
// and event-log records, the module ids that the programs trace under, the
// ids of the base library's message catalogue that the event log uses, and
// TOV_TRACE, the one way the system's own code writes a __TovTrace record.
//
// It lives in a folder of its own and includes nothing, so every program and
// every stand-in can include it (through the header-only target tov_trace_ids)
// without linking any library for it: tovmsdaemon takes its module id from here
// and traces through libtovwatch, never libtovbase; the tools and the print
// programs may link the host's own libraries instead of our stand-ins; the
// base stand-in's catalogue is keyed by the same ids. Only a file that uses
// TOV_TRACE needs __TovTrace, so it includes tovbase.h and links libtovbase.
#pragma once

// Levels of __TovTrace, __TovLog and __MsLogTrace records.
constexpr int kLevelDetail = 1;   // per-item detail
constexpr int kLevelProgress = 2; // progress
constexpr int kLevelNotable = 3;  // notable condition
constexpr int kLevelError = 4;    // error
// Event log only: the daemon's accept loop ended on a failed select.
constexpr int kLevelSelectFailed = 5;

// Module ids of __TovTrace records.
// Utilities of the print programs: tree deletion progress, string search and
// the daemon's socket-mode failure.
constexpr int kModPrintUtil = 111;
constexpr int kModBackend = 112;     // backend job flow and stream copy
constexpr int kModPrintClient = 113; // tovlpr, and tree deletion errors
constexpr int kModSpoolDir = 114;    // directory creation, ownership and mode
constexpr int kModPrintDaemon = 115; // tovcupsd
constexpr int kModCdmDump = 14;      // cdm-dump
// Module id of tovmsdaemon's __MsLogTrace records.
constexpr int kModMonitor = 218;

// One __TovTrace record of the given module and level. Every trace of the
// system's own code carries an empty source file, an empty function name and
// line 0; a macro rather than a function keeps the compiler's printf checks
// of __TovTrace (tovbase.h, included where the macro is used).
#define TOV_TRACE(module, level, ...) __TovTrace((module), (level), "", "", 0, __VA_ARGS__)

// Message ids of the base library's catalogue (TovLocalise), used as formats
// of tovcupsd's event-log entries.
constexpr unsigned kMsgSignal = 65549;       // "%d": a handled signal arrived
constexpr unsigned kMsgSelectFailed = 65588; // the accept loop ended
constexpr unsigned kMsgSocketSetUp = 65613;  // "%s": the socket path
