#include "print_service.h"

#include "../host/spool/tovspool.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tovsim {

namespace {

void copy_field(char* field, size_t size, const std::string& text)
{
    memset(field, 0, size);
    memcpy(field, text.data(), text.size() < size ? text.size() : size - 1);
}

std::string field_text(const char* field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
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
    return jobs().size() >= n;
}

void PrintServicePeer::serve(int fd)
{
    unsigned char* data = nullptr;
    unsigned int length = 0;
    if (TovPrnTransRecvData(fd, &data, &length, 0) != 0)
        return;
    uint32_t op = 0;
    if (length >= 4)
        memcpy(&op, data, 4);
    std::string reply;
    if (op == TOV_SPOOL_OP_WRITE && length == 4 + sizeof(TovSpoolWriteRequest)) {
        TovSpoolWriteRequest record;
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
        job.file_content = read_file(job.file_name);
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        int32_t status = status_;
        reply.assign(reinterpret_cast<const char*>(&status), sizeof(status));
    } else if (op == TOV_SPOOL_OP_ENUM && length == 4 + sizeof(TovSpoolEnumRequest)) {
        TovSpoolEnumRequest record;
        memcpy(&record, data + 4, sizeof(record));
        std::lock_guard lock(mutex_);
        enum_users_.push_back(field_text(record.userName, sizeof(record.userName)));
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
    free(data);
    if (!reply.empty())
        TovPrnTransSendData(fd, reinterpret_cast<unsigned char*>(reply.data()),
                            static_cast<unsigned>(reply.size()), 0);
}

} // namespace tovsim
