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
// Record files hold user names and file paths: readable by root and the adm
// group only (Debian's base-passwd gives adm the fixed gid 4; a name look-up
// is not signal-safe).
constexpr unsigned kLogFileMode = 0640;
constexpr unsigned kLogFileGroup = 4;
// Where records go that cannot be written to their file.
constexpr const char* kSyslogSocket = "/dev/log";

// A fixed-size text buffer that silently stops filling when it is full.
struct RecordBuffer {
    char data[kMaxRecord];
    size_t length = 0;
    size_t body = 0; // where the fields after time, program and pid start
    int level = 0;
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

// Appends the buffer plus '\n' to kLogDir/name with one write(2). When the
// file cannot be opened or written (a process without root on a host's
// root-owned folder), the record goes to the system log instead: one datagram
// "<priority>Mmm dd hh:mm:ss program[pid]: <stem> TAB <fields after the pid>",
// where stem is name up to its first '.', and the priority is LOG_USER with
// the level's severity (syslog_priority). True when either took the record.
bool append_record(const char* name, RecordBuffer& buffer);

// LOG_USER plus the severity of a record level: 1 (and below) debug,
// 2 info, 3 notice, 4 err, 5 and above crit.
int syslog_priority(int level);
// Sends a finished record (without its '\n') to the system log.
bool send_to_syslog(const char* name, const RecordBuffer& record);
// Whether this process may append to kLogDir/name (making it when missing),
// and whether the system log takes datagrams. Neither changes errno.
bool log_file_writable(const char* name);
bool syslog_available();

// The program's name as started (or the executable's, when that names no file).
void put_program(RecordBuffer& buffer);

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
