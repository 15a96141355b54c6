#include "tovwatch.h"

#include "../common/record.h"

#include <cstdarg>

extern "C" void __MsLogTrace(int module, int level, const char* file, const char* function,
                             int line, const char* format, ...)
{
    tovhost::RecordBuffer b;
    tovhost::put_record_head(b);
    b.put_int(module);
    b.put('\t');
    b.put_int(level);
    b.put('\t');
    b.put(file);
    b.put('\t');
    b.put(function);
    b.put('\t');
    b.put_int(line);
    b.put('\t');
    va_list args;
    va_start(args, format);
    tovhost::finish_record("watch.log", b, format, args);
    va_end(args);
}
