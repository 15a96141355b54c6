// libtovbase: the host's base support library (logging, localisation,
// status texts, bounded string copies).
//
// This stand-in writes records as single text lines, one write(2) each, to
//   /var/log/rvl/trace.log   (__TovTrace)
//   /var/log/rvl/event.log   (__TovLog)
// The folder is created (root, mode 0755) when missing; the files are created
// 0640 root:adm, since records name users and files. Each record opens its
// file with O_APPEND, so concurrent processes never interleave and a rotated
// (renamed) file is followed at once.
// A process that may not write the file (an ordinary user, or the scheduler
// running a backend without root) sends the record to the system log
// instead: one datagram to /dev/log, "<pri>Mmm dd hh:mm:ss program[pid]: "
// then "trace" or "event", a TAB and the record's fields after the pid.
// The priority is LOG_USER with the level's severity (1 debug, 2 info,
// 3 notice, 4 err, 5 crit); the time stamp is UTC. Nothing ever goes to
// standard output or standard error, which belong to the programs.
// Line layout, fields separated by one TAB, text last:
//   trace: <UTC time> <program> <pid> <module> <level> <file> <function> <line> <text>
//   event: <UTC time> <program> <pid> <level> <file> <function> <line> <text>
// UTC time is "YYYY-MM-DDTHH:MM:SS.uuuuuuZ". Newlines, TABs and backslashes
// in the text are written as "\n", "\t" and "\\". A record is cut at 4095 bytes.
// Formatting, time stamps and both paths (file and system log: socket,
// connect, send, close) use no locks, no heap and no stdio, so both calls may
// be made from a signal handler.
#pragma once

#include <cstddef>

extern "C" {

// Status codes shared by the print programs and the print support library.
enum {
    TOV_OK = 0,
    TOV_E_DISPATCH = 43,     // a request failed in dispatch / tree not removable
    TOV_E_NOT_DIR = 48,      // path removed as a plain path
    TOV_E_INVALID = 70,      // invalid argument or request, already initialised
    TOV_E_SYSCALL = 77,      // a system call failed
    TOV_E_PEER_CLOSED = 186, // the peer closed the connection at a message boundary
    TOV_E_TRUNCATED = 187,   // the peer closed the connection inside a message
    TOV_E_TOO_LARGE = 188,   // a message longer than the transport carries
    TOV_E_NO_MEMORY = 189,   // an allocation failed
    TOV_E_NO_SERVICE = 190,  // the session print service cannot be reached
    TOV_E_PROTOCOL = 191,    // the peer answered something the transport cannot read
};

// Non-zero when records can go somewhere: the trace file can be opened (the
// folder and file are made when missing), or else the system log takes them.
int TovLogInit(void);
void __TovTrace(int module, int level, const char* file, const char* function, int line,
                const char* format, ...) __attribute__((format(printf, 6, 7)));
void __TovLog(int level, const char* file, const char* function, int line, const char* format,
              ...) __attribute__((format(printf, 5, 6)));

// Always succeeds (non-zero): the catalogue is built in.
int TovLocaliseInit(void);
// printf format of message id; an unknown id gives "Unknown message." (never null).
const char* TovLocalise(unsigned int id);

// Text of a status code of this library, the print support library or the
// message transport; never null.
const char* errstr(int status);

void TovSleep(unsigned int milliseconds);

// Bounded copy / append. With count == (size_t)-1 the destination receives as
// much of the source as fits in dest_size, always NUL-terminated; otherwise at
// most count characters are copied. A null pointer or dest_size 0 returns
// non-zero and writes nothing. Returns 0 on success (also when the text was cut).
int tov_strncpy_s(char* dest, size_t dest_size, const char* src, size_t count);
int tov_strncat_s(char* dest, size_t dest_size, const char* src, size_t count);
}
