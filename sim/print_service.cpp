/*
 * Answers the write and enum requests of the spool protocol, one per connection, and remembers
 * those it could decode. serve() runs on the server's thread while other threads may call the
 * setters and getters, so mutex_ guards the status, the printer list and both request records. The
 * getters return copies, which lets wait_for_jobs() poll without keeping the lock.
 */
#include "print_service.h"

#include "../host/spool/tovspool.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace tovsim {

namespace {

void copy_field(char* field, size_t size, const std::string& text)
{
    memset(field, 0, size);
    // The zero fill above supplies the NUL. With a 200-byte field, 199 characters are copied whole
    // and 200 are cut to 199.
    memcpy(field, text.data(), text.size() < size ? text.size() : size - 1);
}

std::string field_text(const char* field, size_t size)
{
    // strnlen() keeps a field without a NUL from being read past its end.
    return std::string(field, strnlen(field, size));
}

// The whole file, as the service reads what it is handed; false when it
// cannot be opened or read (gone, a folder, no permission).
bool read_file(const std::string& path, std::string* content)
{
    tovhost::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok())
        return false;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // A folder can be opened read-only but fails here, at the first read. Content read before
        // an error stays in the string, which is why serve() clears it on failure.
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        content->append(buffer, static_cast<size_t>(n));
    }
}

// An absolute path as the requesting process sees it: through its root in
// /proc, so a requester in a private mount namespace (as tests run the
// programs) is served its own files. Relative names stay as they are.
std::string as_seen_by(int pid, const std::string& path)
{
    // For pid 42, "/tmp/a.ps" becomes "/proc/42/root/tmp/a.ps". A pid of 0, which serve() passes
    // when the credentials could not be read, leaves the path as it is.
    if (pid <= 0 || path.empty() || path[0] != '/')
        return path;
    return "/proc/" + std::to_string(pid) + "/root" + path;
}

} // namespace

PrintServicePeer::PrintServicePeer(const std::string& path)
    : server_(path, [this](int fd) { serve(fd); })
{
}

void PrintServicePeer::set_write_status(int status)
{
    std::lock_guard lock(mutex_);
    status_ = status;
}

void PrintServicePeer::set_printers(std::vector<PrinterEntry> printers)
{
    std::lock_guard lock(mutex_);
    printers_ = std::move(printers);
}

std::vector<PrintJobRequest> PrintServicePeer::jobs() const
{
    std::lock_guard lock(mutex_);
    return jobs_;
}

std::vector<std::string> PrintServicePeer::enum_users() const
{
    std::lock_guard lock(mutex_);
    return enum_users_;
}

bool PrintServicePeer::wait_for_jobs(size_t n, int timeout_ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (jobs().size() >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, for a job that came in during the final sleep or a timeout of 0.
    return jobs().size() >= n;
}

void PrintServicePeer::serve(int fd)
{
    unsigned char* data = nullptr;
    unsigned int length = 0;
    if (TovPrnTransRecvData(fd, &data, &length, 0) != 0)
        return;
    uint32_t op = 0;
    // A message under 4 bytes leaves op at 0 and is turned away by the exact length tests below.
    if (length >= 4)
        memcpy(&op, data, 4);
    std::string reply;
    if (op == TOV_SPOOL_OP_WRITE && length == 4 + sizeof(TovSpoolWriteRequest)) {
        TovSpoolWriteRequest record;
        // Copied out, since the record starts 4 bytes into the buffer and may be misaligned there
        // for direct access.
        memcpy(&record, data + 4, sizeof(record));
        PrintJobRequest job;
        job.file_name = field_text(record.request.fileName, sizeof(record.request.fileName));
        job.printer_name = field_text(record.request.printerName, sizeof(record.request.printerName));
        job.copies = record.copies;
        if (record.hasSessionId)
            job.session_id = record.sessionId;
        job.user_name = field_text(record.userName, sizeof(record.userName));
        unsigned gid = 0;
        int pid = 0;
        PeerServer::peer_ids(fd, job.peer_uid, gid, pid);
        // Read before the lock is taken, so a slow file does not hold up the getters.
        job.file_readable = read_file(as_seen_by(pid, job.file_name), &job.file_content);
        if (!job.file_readable)
            job.file_content.clear();
        std::lock_guard lock(mutex_);
        job.answer = job.file_readable ? status_ : kPrintServiceUnreadableFile;
        reply.assign(reinterpret_cast<const char*>(&job.answer), sizeof(job.answer));
        // Recorded before the reply is sent, so a client that has its answer can count on the job
        // being in jobs().
        jobs_.push_back(std::move(job));
    } else if (op == TOV_SPOOL_OP_ENUM && length == 4 + sizeof(TovSpoolEnumRequest)) {
        TovSpoolEnumRequest record;
        memcpy(&record, data + 4, sizeof(record));
        std::lock_guard lock(mutex_);
        enum_users_.push_back(field_text(record.userName, sizeof(record.userName)));
        // The reply is this count followed by that many ENUM_PRINTER_INFO records without gaps. An
        // empty printer list still sends the 4-byte count.
        uint32_t n = static_cast<uint32_t>(printers_.size());
        reply.assign(reinterpret_cast<const char*>(&n), sizeof(n));
        for (const auto& p : printers_) {
            ENUM_PRINTER_INFO info;
            copy_field(info.printerName, sizeof(info.printerName), p.printer_name);
            copy_field(info.driverName, sizeof(info.driverName), p.driver_name);
            copy_field(info.portName, sizeof(info.portName), p.port_name);
            copy_field(info.comment, sizeof(info.comment), p.comment);
            reply.append(reinterpret_cast<const char*>(&info), sizeof(info));
        }
    }
    // Both locks ended with their branches, so a client slow to take the reply does not block
    // other callers. A request that matched neither branch has an empty reply and gets no answer.
    free(data);
    if (!reply.empty())
        TovPrnTransSendData(fd, reinterpret_cast<unsigned char*>(reply.data()),
                            static_cast<unsigned>(reply.size()), 0);
}

} // namespace tovsim
