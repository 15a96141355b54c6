/*
 * Builds one trace record in a buffer, the fixed fields first and the caller's printf text after
 * them, and finishes it for watch.log.
 */
#include "tovwatch.h"

#include "../common/record.h"

#include <cstdarg>

extern "C" void __MsLogTrace(int module, int level, const char* file, const char* function,
                             int line, const char* format, ...)
{
    tovhost::RecordBuffer b;
    tovhost::put_trace_head(b, module, level, file, function, line);
    va_list args;
    va_start(args, format);
    tovhost::finish_record("watch.log", b, format, args);
    va_end(args);
}
