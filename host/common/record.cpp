/*
 * Builds log records in fixed-size buffers and delivers each as one line in a log file or, when
 * that fails, as one datagram to the system log. A caller fills the head with put_trace_head or
 * put_event_head, then finish_record formats the message, escapes it and passes the record to
 * append_record. The head must come first, because it sets the level and the body offset that the
 * system log path reads. Formatting uses a printf-like parser of its own, which works without
 * stdio or the heap. Text that does not fit is cut silently.
 */
#include "record.h"

#include "unique_fd.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

extern char* program_invocation_short_name;

namespace tovhost {

// Drops characters once the buffer is full, so the callers can put field after field without
// checking for room.
void RecordBuffer::put(char c)
{
    if (length < sizeof(data) - 2) // room for '\n' and NUL
        data[length++] = c;
}

void RecordBuffer::put(const char* text)
{
    for (; text && *text; ++text)
        put(*text);
}

// Keeps a record on one line with its fields separable: a raw newline would look like the start of
// another record. Backslashes are doubled so that an escaped newline differs from a backslash
// followed by an n in the text.
void RecordBuffer::put_escaped(const char* text, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c == '\n') { put('\\'); put('n'); }
        else if (c == '\t') { put('\\'); put('t'); }
        else if (c == '\\') { put('\\'); put('\\'); }
        else put(c);
    }
}

void RecordBuffer::put_int(long long value)
{
    char digits[24];
    int n = 0;
    // Negated as unsigned, because -value would overflow for the smallest long long.
    unsigned long long v = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                     : static_cast<unsigned long long>(value);
    // The body runs at least once, so 0 comes out as "0".
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0)
        put('-');
    while (n)
        put(digits[--n]);
}

namespace {

// Bounded output that keeps counting past its end: length is what the whole text would need, while
// out receives at most size - 1 characters. format_safe turns the count into the stored length.
struct Sink {
    char* out;
    size_t size;
    size_t length = 0;
    void put(char c)
    {
        // Written as length + 1 < size rather than length < size - 1, which would wrap around for
        // a size of 0.
        if (length + 1 < size)
            out[length] = c;
        ++length;
    }
    void repeat(char c, int n)
    {
        for (int i = 0; i < n; ++i)
            put(c);
    }
};

// One parsed conversion. A precision of -1 means that none was given, which differs from 0: "%d"
// prints 0 as "0", while "%.0d" prints it as nothing.
struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = 0;
    int precision = -1;
    int length = 0; // -2 hh, -1 h, 0 int, 1 long, 2 long long / size_t / intmax
};

// Collects the digits in reverse, works out the padding from the total length, then writes blanks,
// sign, prefix, zeros and digits in that order.
void emit_number(Sink& sink, const Spec& spec, unsigned long long magnitude, bool negative,
                 unsigned base, bool upper, const char* prefix)
{
    // Large enough for 64 bits in the smallest base used, octal, which takes 22 digits.
    char digits[32];
    int n = 0;
    const char* table = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    while (magnitude) {
        digits[n++] = table[magnitude % base];
        magnitude /= base;
    }
    // A magnitude of 0 produces no digits in the loop above; the default precision of 1 supplies
    // its single "0".
    int precision = spec.precision < 0 ? 1 : spec.precision;
    int zeros = precision > n ? precision - n : 0;
    char sign = negative ? '-' : spec.plus ? '+' : spec.space ? ' ' : 0;
    int prefix_len = static_cast<int>(strlen(prefix));
    int body = n + zeros + (sign ? 1 : 0) + prefix_len;
    int pad = spec.width > body ? spec.width - body : 0;
    // Zero padding goes between sign and digits, and gives way to '-' or an explicit precision.
    // For "%05d" with -42, body is 3 and pad 2, which gives "-0042"; without the flag it is "
    // -42".
    if (spec.zero && !spec.left && spec.precision < 0) {
        zeros += pad;
        pad = 0;
    }
    if (!spec.left)
        sink.repeat(' ', pad);
    if (sign)
        sink.put(sign);
    for (const char* p = prefix; *p; ++p)
        sink.put(*p);
    sink.repeat('0', zeros);
    while (n)
        sink.put(digits[--n]);
    if (spec.left)
        sink.repeat(' ', pad);
}

// Fetches the argument with the type it was passed as. char and short arrive promoted to int, so
// they are read as int and then narrowed. The list is taken by reference so that the next
// conversion continues behind this argument.
long long signed_arg(const Spec& spec, va_list& args)
{
    switch (spec.length) {
    case -2: return static_cast<signed char>(va_arg(args, int));
    case -1: return static_cast<short>(va_arg(args, int));
    case 0: return va_arg(args, int);
    case 1: return va_arg(args, long);
    default: return va_arg(args, long long);
    }
}

unsigned long long unsigned_arg(const Spec& spec, va_list& args)
{
    switch (spec.length) {
    case -2: return static_cast<unsigned char>(va_arg(args, unsigned));
    case -1: return static_cast<unsigned short>(va_arg(args, unsigned));
    case 0: return va_arg(args, unsigned);
    case 1: return va_arg(args, unsigned long);
    default: return va_arg(args, unsigned long long);
    }
}

void emit_text(Sink& sink, const Spec& spec, const char* text)
{
    if (!text)
        text = "(null)";
    size_t n = strlen(text);
    // The precision limits the text before the width pads it: "%-6.3s" with "abcdef" writes "abc"
    // and three blanks.
    if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < n)
        n = static_cast<size_t>(spec.precision);
    int pad = spec.width > static_cast<int>(n) ? spec.width - static_cast<int>(n) : 0;
    if (!spec.left)
        sink.repeat(' ', pad);
    for (size_t i = 0; i < n; ++i)
        sink.put(text[i]);
    if (spec.left)
        sink.repeat(' ', pad);
}

// Reads the flags, width, precision and length of a conversion starting
// behind '%' into spec (a '*' takes its value from args); returns the
// position of the conversion character.
const char* parse_spec(Spec& spec, const char* p, va_list& args)
{
    // A '0' counts as a flag just here, ahead of the width: in "%010d" the first zero sets the
    // flag and the width is 10.
    for (;; ++p) {
        if (*p == '-') spec.left = true;
        else if (*p == '+') spec.plus = true;
        else if (*p == ' ') spec.space = true;
        else if (*p == '#') spec.alt = true;
        else if (*p == '0') spec.zero = true;
        else break;
    }
    if (*p == '*') {
        spec.width = va_arg(args, int);
        // As in printf, a negative width from '*' means left alignment with the positive width.
        if (spec.width < 0) { spec.left = true; spec.width = -spec.width; }
        ++p;
    } else {
        while (*p >= '0' && *p <= '9') spec.width = spec.width * 10 + (*p++ - '0');
    }
    if (*p == '.') {
        ++p;
        // A '.' without digits means precision 0. A negative value taken from '*' stays negative
        // and so counts as no precision.
        spec.precision = 0;
        if (*p == '*') {
            spec.precision = va_arg(args, int);
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') spec.precision = spec.precision * 10 + (*p++ - '0');
        }
    }
    if (*p == 'h') { spec.length = -1; if (*++p == 'h') { spec.length = -2; ++p; } }
    else if (*p == 'l') { spec.length = 1; if (*++p == 'l') { spec.length = 2; ++p; } }
    else if (*p == 'z' || *p == 'j' || *p == 't') { spec.length = 2; ++p; }
    return p;
}

// Writes one conversion of character *p; false when it is not understood.
bool emit_conversion(Sink& sink, const Spec& spec, const char* p, va_list& args)
{
    switch (*p) {
    case 'd':
    case 'i': {
        long long v = signed_arg(spec, args);
        unsigned long long m = v < 0 ? 0ull - static_cast<unsigned long long>(v)
                                     : static_cast<unsigned long long>(v);
        emit_number(sink, spec, m, v < 0, 10, false, "");
        break;
    }
    case 'u': emit_number(sink, spec, unsigned_arg(spec, args), false, 10, false, ""); break;
    case 'o': emit_number(sink, spec, unsigned_arg(spec, args), false, 8, false, spec.alt ? "0" : ""); break;
    case 'x':
    case 'X': {
        unsigned long long v = unsigned_arg(spec, args);
        // Zero gets no prefix, as in printf: "%#x" prints 0 as "0" and 255 as "0xff".
        const char* prefix = spec.alt && v ? (*p == 'x' ? "0x" : "0X") : "";
        emit_number(sink, spec, v, false, 16, *p == 'X', prefix);
        break;
    }
    case 'p': {
        Spec ptr = spec;
        ptr.length = 2;
        // The prefix is unconditional here, so a null pointer prints as "0x0".
        emit_number(sink, ptr, reinterpret_cast<uintptr_t>(va_arg(args, void*)), false, 16, false, "0x");
        break;
    }
    case 'c': {
        // Made into a string so that emit_text handles the width. The precision is cleared because
        // "%.0c" would otherwise lose the character.
        char text[2] = {static_cast<char>(va_arg(args, int)), 0};
        Spec c = spec;
        c.precision = -1;
        emit_text(sink, c, text);
        break;
    }
    case 's': emit_text(sink, spec, va_arg(args, const char*)); break;
    case '%': sink.put('%'); break;
    // A lone '%' at the end of the format lands here as well, with *p being the terminator.
    // Returning false keeps convert from stepping past it.
    default: return false;
    }
    return true;
}

// Parses one conversion starting behind '%'; returns the position after it,
// or null when the conversion is not understood.
const char* convert(Sink& sink, const char* p, va_list& args)
{
    Spec spec;
    p = parse_spec(spec, p, args);
    return emit_conversion(sink, spec, p, args) ? p + 1 : nullptr;
}

} // namespace

// Returns the number of characters stored, not the length the full text would have had as
// vsnprintf does. The result can therefore be used directly as the count of valid bytes: a
// 20-character text with size 8 stores and returns 7.
size_t format_safe(char* out, size_t size, const char* format, va_list args_in)
{
    Sink sink{out, size};
    va_list args;
    // The copy leaves the caller's list where it was. It is also a real va_list object that the
    // helpers can take by reference; a parameter is a mere pointer on platforms where va_list is
    // an array type.
    va_copy(args, args_in);
    for (const char* p = format ? format : ""; *p;) {
        if (*p != '%') {
            sink.put(*p++);
            continue;
        }
        const char* next = convert(sink, p + 1, args);
        if (!next) { // not understood: copy the '%' and go on
            sink.put(*p++);
            continue;
        }
        p = next;
    }
    va_end(args);
    if (size)
        out[sink.length < size ? sink.length : size - 1] = 0;
    return sink.length < size ? sink.length : (size ? size - 1 : 0);
}

namespace {
void put_two(RecordBuffer& b, unsigned v)
{
    b.put(static_cast<char>('0' + v / 10 % 10));
    b.put(static_cast<char>('0' + v % 10));
}
} // namespace

// Works out the date by arithmetic, with no call to a time library beyond reading the clock.
// send_to_syslog picks month, day and time out of this text by position, so a change of the layout
// has to be made there too.
void put_utc_time(RecordBuffer& b)
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    long long days = now.tv_sec / 86400;
    long long secs = now.tv_sec % 86400;
    // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
    long long z = days + 719468;
    // The calculation lets years begin on 1 March, which puts the leap day last, and counts in
    // eras of 400 years or 146097 days. Subtracting 146096 makes the division round down for
    // negative z.
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out of doe, so that dividing by 365 gives the year within the era, 0 to
    // 399.
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = static_cast<long long>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March = 0, so January and February are 10 and 11 and belong to the next
    // civil year. Day 0 gives era 4, yoe 369, doy 306 and mp 10, hence d = 1, m = 1 and, after the
    // increment, 1970.
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2)
        ++y;
    b.put_int(y);
    b.put('-');
    put_two(b, m);
    b.put('-');
    put_two(b, d);
    b.put('T');
    put_two(b, static_cast<unsigned>(secs / 3600));
    b.put(':');
    put_two(b, static_cast<unsigned>(secs / 60 % 60));
    b.put(':');
    put_two(b, static_cast<unsigned>(secs % 60));
    b.put('.');
    long usec = now.tv_nsec / 1000;
    // Takes the digits from the highest down, which keeps leading zeros: 42 microseconds become
    // "000042".
    for (long div = 100000; div; div /= 10)
        b.put(static_cast<char>('0' + usec / div % 10));
    b.put('Z');
}

bool ensure_log_dir()
{
    struct stat st {};
    if (stat(kLogDir, &st) == 0)
        return S_ISDIR(st.st_mode);
    int saved = errno;
    // EEXIST counts as success, since another process may have made the folder after the stat
    // above.
    bool ok = mkdir(kLogDir, 0755) == 0 || errno == EEXIST;
    errno = saved;
    return ok;
}

namespace {

// kLogDir/name into path.
void log_path(char (&path)[256], const char* name)
{
    size_t n = 0;
    for (const char* p = kLogDir; *p && n < sizeof(path) - 1; ++p) path[n++] = *p;
    if (n < sizeof(path) - 1) path[n++] = '/';
    for (const char* p = name; *p && n < sizeof(path) - 1; ++p) path[n++] = *p;
    path[n] = 0;
}

// Opens a record file for appending; a file made here gets kLogFileMode and,
// when this process may give it away, the owner root:adm.
UniqueFd open_log_file(const char* name)
{
    char path[256];
    log_path(path, name);
    // Tried without O_CREAT first, so an existing file keeps its owner and mode. O_NOFOLLOW
    // refuses a symbolic link in the file's place. Just a missing file leads on to creation; other
    // errors, such as a lack of permission, return at once.
    UniqueFd fd(open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    if (fd.ok() || errno != ENOENT)
        return fd;
    ensure_log_dir();
    // O_EXCL makes sure that the owner and mode below are set on a file made by this very call.
    fd.reset(open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kLogFileMode));
    if (!fd.ok()) // made by another process meanwhile
        return UniqueFd(errno == EEXIST ? open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW) : -1);
    if (geteuid() == 0)
        (void)!fchown(fd.get(), 0, kLogFileGroup);
    fchmod(fd.get(), kLogFileMode); // whatever the umask took away
    return fd;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Connects a datagram socket to the system log; -1 when there is none.
UniqueFd connect_syslog()
{
    UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.ok())
        return fd;
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, kSyslogSocket, strlen(kSyslogSocket) + 1);
    if (connect(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0)
        fd.reset();
    return fd;
}

} // namespace

int syslog_priority(int level)
{
    // The facility sits above the three severity bits, so level 4 gives 8 | 3 = 11. Levels outside
    // 1 to 5 take the nearest end: 0 is treated as debug, 9 as critical.
    constexpr int kUser = 1 << 3; // LOG_USER
    int severity = level <= 1 ? 7  // LOG_DEBUG: per-item detail
                 : level == 2 ? 6  // LOG_INFO: progress
                 : level == 3 ? 5  // LOG_NOTICE: notable condition
                 : level == 4 ? 3  // LOG_ERR: error
                              : 2; // LOG_CRIT
    return kUser | severity;
}

bool send_to_syslog(const char* name, const RecordBuffer& record)
{
    // The record's head (time, program, pid) becomes the syslog head; the
    // rest follows the file's stem ("trace", "event", "watch").
    RecordBuffer message;
    message.put('<');
    message.put_int(syslog_priority(record.level));
    message.put('>');
    RecordBuffer stamp; // "Mmm dd hh:mm:ss" (UTC: local time is not signal-safe)
    put_utc_time(stamp);
    // With a stamp of "2024-03-07T12:34:56.000000Z", positions 5 and 6 give March, 8 and 9 the day
    // and 11 to 18 the time, which makes "Mar  7 12:34:56".
    int month = (stamp.data[5] - '0') * 10 + (stamp.data[6] - '0');
    message.put(kMonths[month >= 1 && month <= 12 ? month - 1 : 0]);
    message.put(' ');
    // The syslog format pads a one-digit day with a blank, not a zero.
    message.put(stamp.data[8] == '0' ? ' ' : stamp.data[8]);
    message.put(stamp.data[9]);
    message.put(' ');
    for (size_t i = 11; i < 19; ++i)
        message.put(stamp.data[i]);
    message.put(' ');
    put_program(message);
    message.put('[');
    message.put_int(getpid());
    message.put("]: ");
    for (const char* p = name; *p && *p != '.'; ++p)
        message.put(*p);
    message.put('\t');
    // body is the offset just behind the pid field, so time, program and pid are not repeated.
    for (size_t i = record.body; i < record.length; ++i)
        message.put(record.data[i]);

    UniqueFd fd = connect_syslog();
    return fd.ok() && send(fd.get(), message.data, message.length, MSG_NOSIGNAL) == static_cast<ssize_t>(message.length);
}

bool syslog_available()
{
    // A probe that connects and sends nothing; errno is restored so that asking leaves no trace
    // for the caller.
    int saved = errno;
    bool ok = connect_syslog().ok();
    errno = saved;
    return ok;
}

bool log_file_writable(const char* name)
{
    int saved = errno;
    // Opening is the test, so a successful call also leaves the file in place when it was missing.
    bool ok = open_log_file(name).ok();
    errno = saved;
    return ok;
}

namespace {

// One write of the record and its newline to the record file.
bool write_to_log_file(const char* name, RecordBuffer& buffer)
{
    UniqueFd fd = open_log_file(name);
    if (!fd.ok())
        return false;
    // The newline goes behind the text without raising length, so it is absent from the datagram
    // if the write fails. put keeps this byte free.
    buffer.data[buffer.length] = '\n';
    // A single write in append mode keeps the lines of several processes apart. A short write
    // counts as a failure, and append_record then sends the record to the system log as well.
    return write(fd.get(), buffer.data, buffer.length + 1) == static_cast<ssize_t>(buffer.length + 1);
}

} // namespace

bool append_record(const char* name, RecordBuffer& buffer)
{
    int saved = errno; // logging never changes the caller's errno
    bool ok = write_to_log_file(name, buffer);
    if (!ok)
        ok = send_to_syslog(name, buffer);
    errno = saved;
    return ok;
}

// The program's name as started; when that names no file (the CUPS scheduler
// starts a backend as its device URI, "cups-tov:/"), the executable's own name.
void put_program(RecordBuffer& b)
{
    const char* name = program_invocation_short_name;
    if (name && *name) {
        b.put(name);
        return;
    }
    char exe[256];
    // readlink adds no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        b.put('?');
        return;
    }
    exe[n] = 0;
    const char* base = exe;
    for (const char* p = exe; *p; ++p)
        if (*p == '/')
            base = p + 1;
    b.put(base);
}

void put_record_head(RecordBuffer& b)
{
    put_utc_time(b);
    b.put('\t');
    put_program(b);
    b.put('\t');
    b.put_int(getpid());
    b.put('\t');
    b.body = b.length;
}

namespace {
void put_location(RecordBuffer& b, int level, const char* file, const char* function, int line)
{
    // Stored besides being printed, because send_to_syslog derives the priority from the number.
    b.level = level;
    b.put_int(level);
    b.put('\t');
    b.put(file);
    b.put('\t');
    b.put(function);
    b.put('\t');
    b.put_int(line);
    b.put('\t');
}
} // namespace

void put_trace_head(RecordBuffer& b, int module, int level, const char* file, const char* function,
                    int line)
{
    put_record_head(b);
    // The module field is what sets a trace line apart from an event line, where the level follows
    // the pid directly.
    b.put_int(module);
    b.put('\t');
    put_location(b, level, file, function, line);
}

void put_event_head(RecordBuffer& b, int level, const char* file, const char* function, int line)
{
    put_record_head(b);
    put_location(b, level, file, function, line);
}

bool finish_record(const char* name, RecordBuffer& b, const char* format, va_list args)
{
    // Formatted apart from the record because escaping can double the length; the limit of b then
    // applies to the escaped text. The caller still has to call va_end on args.
    char text[kMaxRecord];
    size_t n = format_safe(text, sizeof(text), format, args);
    b.put_escaped(text, n);
    return append_record(name, b);
}

} // namespace tovhost
