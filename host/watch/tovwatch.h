// libtovwatch: the host's monitor-service library; only its trace call.
//
// Records go to /var/log/rvl/watch.log, one line per record and one write(2)
// each, in the layout of libtovbase's trace file:
//   <UTC time> TAB <program> TAB <pid> TAB <module> TAB <level> TAB <file> TAB <function> TAB <line> TAB <text>
#pragma once

extern "C" {
void __MsLogTrace(int module, int level, const char* file, const char* function, int line,
                  const char* format, ...) __attribute__((format(printf, 6, 7)));
}
