// Peer playing the host's session print service (the far side of
// RqlWritePrinter / RqlEnumPrinter): records every request and answers as
// told, except that a file it cannot open or read is a failure.
#pragma once

#include "peer_server.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovsim {

struct PrintJobRequest {
    std::string file_name;
    std::string printer_name;
    unsigned copies = 0;
    std::optional<uint32_t> session_id;
    std::string user_name;
    unsigned peer_uid = 0;
    // Read from file_name, as the requesting process sees it, when the request arrived ("" if unreadable).
    std::string file_content;
    bool file_readable = false;
    int32_t answer = 0; // the status sent back
};

// The answer to a write request whose file cannot be opened or read,
// whatever answer the peer was told to give: a host's service cannot print it.
constexpr int32_t kPrintServiceUnreadableFile = 2;

struct PrinterEntry {
    std::string printer_name, driver_name, port_name, comment;
};

class PrintServicePeer {
public:
    explicit PrintServicePeer(const std::string& path);
    bool ok() const { return server_.ok(); }

    void set_write_status(int status);
    void set_printers(std::vector<PrinterEntry> printers);
    std::vector<PrintJobRequest> jobs() const;
    std::vector<std::string> enum_users() const; // user names of the enum requests, in order
    // Waits up to timeout_ms for at least n job requests.
    bool wait_for_jobs(size_t n, int timeout_ms) const;

private:
    void serve(int fd);
    mutable std::mutex mutex_;
    int status_ = 0;
    std::vector<PrinterEntry> printers_;
    std::vector<PrintJobRequest> jobs_;
    std::vector<std::string> enum_users_;
    PeerServer server_; // last: its thread starts once the fields above exist
};

} // namespace tovsim
