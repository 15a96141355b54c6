// The base library's trace call as the fuzz targets see it: the record is
// formatted as the library would, so a format and its arguments that
// disagree are still caught, and dropped.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace tov_fuzz {

inline void fake_trace(int, int, const char*, const char*, int, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
inline void fake_trace(int, int, const char*, const char*, int, const char* format, ...)
{
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
}

} // namespace tov_fuzz
