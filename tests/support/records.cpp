// Harness: paths of the build's programs, file helpers, and the readers of
// the host libraries' records (files and system log messages).
#include "harness.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/unique_fd.h"

namespace tovtest {

// Turns what the host libraries write, as tab-separated file lines or system log datagrams, into
// TraceRecord values that tests can compare, and holds the small file and polling helpers. A trace
// file is read whole, cut line by line and filled in by parse_records; a datagram first loses its
// header in parse_syslog, then parse_syslog_record cuts its message. Both paths end in
// read_fields_from_module, so the shared fields are read in one place. No state is kept between
// calls.
std::string bin(const std::string& name)
{
    return std::string(TOV_BIN_DIR) + "/" + name;
}

// A file that cannot be opened gives an empty string, so a log that was not written yet simply
// yields no records. Reading runs to the end of the stream instead of trusting a file size, which
// also suits /proc files.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool write_file(const std::string& path, const std::string& content, unsigned mode)
{
    tovhost::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.ok())
        return false;
    // A single write must take the whole content; a shorter count returns false and leaves the
    // file with what was written so far.
    bool ok = ::write(fd.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // open applies the umask and ignores the mode for an existing file, so the mode is set again:
    // 0666 under a umask of 022 would otherwise end as 0644.
    fchmod(fd.get(), mode);
    return ok;
}

// Tests the predicate before the deadline, so it runs at least once even with a timeout of 0. The
// predicate runs in the caller's thread and is not interrupted, so a slow one can overrun the
// timeout.
bool eventually(const std::function<bool()>& pred, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---- records -------------------------------------------------------------

namespace {

// Takes a backslash and the character after it together, so an escaped backslash followed by n
// becomes a backslash and an n, not a newline. A lone backslash at the end is kept.
std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char c = text[++i];
            out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The last part keeps the rest of the line, tabs included: with fields 3, a, b, c and d joined by
// tabs give "a", "b" and "c<tab>d". Fewer tabs give fewer parts, which callers detect by the size.
std::vector<std::string> split_tabs(const std::string& line, size_t fields)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() + 1 < fields) {
        size_t tab = line.find('\t', start);
        if (tab == std::string::npos)
            break;
        parts.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    parts.push_back(line.substr(start));
    return parts;
}

// The fields a file line and a system-log message share, from p[i] on:
// (module,) level, file, function, line, text.
void read_fields_from_module(const std::vector<std::string>& p, size_t i, bool with_module, TraceRecord& r)
{
    // There is no bounds check here: callers compare the field count first. Without a module
    // field, r.module keeps the value it came with.
    if (with_module)
        r.module = atoi(p[i++].c_str());
    r.level = atoi(p[i++].c_str());
    r.file = p[i++];
    r.function = p[i++];
    r.line = atoi(p[i++].c_str());
    r.text = unescape(p[i]);
}

} // namespace

std::vector<TraceRecord> parse_records(const std::string& path, bool with_module)
{
    std::vector<TraceRecord> records;
    std::istringstream in(read_file(path));
    std::string line;
    // Time, program and pid come before the shared fields: 3 + 6 with a module, 3 + 5 without.
    size_t fields = with_module ? 9 : 8;
    while (std::getline(in, line)) {
        auto p = split_tabs(line, fields);
        // A line with too few tabs, such as one still being written, is skipped and does not end
        // the parse.
        if (p.size() != fields)
            continue;
        TraceRecord r;
        size_t i = 0;
        r.time = p[i++];
        r.program = p[i++];
        r.pid = atoi(p[i++].c_str());
        read_fields_from_module(p, i, with_module, r);
        records.push_back(std::move(r));
    }
    return records;
}

// Fills the message step by step and returns early with what it has; raw is set in every case. For
// "<13>Jan  2 03:04:05 prog[42]: hi", close is 3, the time starts at 4, the program at 20 and the
// bracket is at 24, giving prog, 42 and "hi".
SyslogMessage parse_syslog(const std::string& datagram)
{
    SyslogMessage m;
    m.raw = datagram;
    // <priority>Mmm dd hh:mm:ss program[pid]: message
    size_t close = datagram.find('>');
    if (datagram.empty() || datagram[0] != '<' || close == std::string::npos)
        return m;
    m.priority = atoi(datagram.c_str() + 1);
    size_t at = close + 1;
    // Room for 15 characters of time and the space after them; this also keeps the later searches
    // and substr calls within the datagram.
    if (datagram.size() < at + 16)
        return m;
    m.time = datagram.substr(at, 15);
    at += 16;
    size_t open = datagram.find('[', at);
    size_t end = datagram.find("]: ", at);
    if (open == std::string::npos || end == std::string::npos || open > end)
        return m;
    m.program = datagram.substr(at, open - at);
    m.pid = atoi(datagram.c_str() + open + 1);
    m.message = datagram.substr(end + 3);
    return m;
}

// On false r is untouched, as it is filled only after the prefix and the field count match. The
// tab belongs to the prefix, so a longer word that starts with kind does not match.
bool parse_syslog_record(const SyslogMessage& m, const std::string& kind, TraceRecord& r)
{
    std::string prefix = kind + "\t";
    size_t fields = kind == "event" ? 5 : 6; // level, file, function, line, text (+ module)
    if (m.message.rfind(prefix, 0) != 0)
        return false;
    auto p = split_tabs(m.message.substr(prefix.size()), fields);
    if (p.size() != fields)
        return false;
    r.time = m.time;
    r.program = m.program;
    r.pid = m.pid;
    r.priority = m.priority;
    // Starts at 0 because time, program and pid come from the datagram's header, not from the
    // message.
    read_fields_from_module(p, 0, kind != "event", r);
    return true;
}

} // namespace tovtest
