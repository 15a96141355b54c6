// Writing of log records shared by the base and watch stand-ins.
//
// Everything here is async-signal-safe: no heap, no locks, no stdio. The
// formatter understands the printf conversions the programs use
// (d i u x X o c s p %, flags "-+ #0", width, precision, "*", and the
// length modifiers hh h l ll z j t); anything else is copied literally.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace tovhost {

constexpr size_t kMaxRecord = 4096;
constexpr const char* kLogDir = "/var/log/rvl";

// A fixed-size text buffer that silently stops filling when it is full.
struct RecordBuffer {
    char data[kMaxRecord];
    size_t length = 0;
    void put(char c);
    void put(const char* text);
    // Appends text with '\n', '\t' and '\\' escaped so the record stays one line.
    void put_escaped(const char* text, size_t n);
    void put_int(long long value);
};

// vsnprintf-like; always NUL-terminates when size > 0; returns the length written.
size_t format_safe(char* out, size_t size, const char* format, va_list args);

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ" of the current time.
void put_utc_time(RecordBuffer& buffer);

// Makes kLogDir when missing; true when it exists afterwards.
bool ensure_log_dir();

// Appends the buffer plus '\n' to kLogDir/name with one write(2); true on success.
bool append_record(const char* name, RecordBuffer& buffer);

// The common head of a record: time, program and pid, each followed by a TAB.
void put_record_head(RecordBuffer& buffer);

// The common head, then (for trace records) the module id, then level, file,
// function and line, each followed by a TAB.
void put_trace_head(RecordBuffer& buffer, int module, int level, const char* file,
                    const char* function, int line);
void put_event_head(RecordBuffer& buffer, int level, const char* file, const char* function, int line);

// Formats and appends the escaped text of a record, then writes it.
bool finish_record(const char* name, RecordBuffer& buffer, const char* format, va_list args);

} // namespace tovhost
