#include "api_handlers.h"

#include "cups_library.h"
#include "lpadmin_run.h"
#include "tov_cups_lock.h"
#include "tov_cups_signal.h"
#include "tov_trace_ids.h"
#include "tovbase.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

const char* const kLockNotTaken = "the queue name's lock cannot be taken";

// Texts of one handler's parse traces.
struct ParseTexts {
    const char* entry;
    const char* sizeMessage; // one %d: the size that was refused
};

template <typename Request>
int ParseRequest(Request& request, void* data, unsigned long size, const ParseTexts& texts)
{
    TOV_TRACE(kModPrintDaemon, kLevelProgress, "%s", texts.entry);
    if (!data) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "Parameter invalid.");
        return TOV_E_INVALID;
    }
    if (size != sizeof(Request)) {
        TOV_TRACE(kModPrintDaemon, kLevelError, texts.sizeMessage, static_cast<int>(size));
        return TOV_E_INVALID;
    }
    memcpy(&request, data, sizeof(Request));
    return TOV_OK;
}

// A client may fill a text field to the brim: the text is then cut at 127
// characters, so no use of the field reads beyond it.
void TerminateField(char (&field)[kTextFieldSize])
{
    field[kTextFieldSize - 1] = 0;
}

} // namespace

int ApiHandlerAddPrinter::parse(void* data, unsigned long size)
{
    static constexpr ParseTexts texts {"Api handler Add printer parse.",
                                       "Cannot parse parameters int size %d for Add Printer."};
    int status = ParseRequest(request, data, size, texts);
    if (status == TOV_OK) {
        for (auto* field : {&request.printerName, &request.ppdName, &request.allowUsers,
                            &request.deviceUri, &request.policy})
            TerminateField(*field);
    }
    return status;
}

int ApiHandlerAddPrinter::call(void**, unsigned long*)
{
    TOV_TRACE(kModPrintDaemon, kLevelProgress, "Api handler Add printer call.");
    TOV_TRACE(kModPrintDaemon, kLevelProgress, "PPD model: %d.", request.ppdModel);
    TOV_TRACE(kModPrintDaemon, kLevelProgress, "Enabled: %d.", request.enabled);
    TOV_TRACE(kModPrintDaemon, kLevelProgress, "Name: %s.", request.printerName);
    TOV_TRACE(kModPrintDaemon, kLevelProgress, "PPD name: %s.", request.ppdName);
    TOV_TRACE(kModPrintDaemon, kLevelProgress, "Allow users: %s.", request.allowUsers);
    TOV_TRACE(kModPrintDaemon, kLevelProgress, "Device uri: %s.", request.deviceUri);
    TOV_TRACE(kModPrintDaemon, kLevelProgress, "Policy: %s.", request.policy);
    // From the scheduler question to the end of lpadmin, no other add or
    // delete of this name runs.
    QueueNameLock lock(request.printerName);
    SchedulerTurn turn(peer.uid, PeerIsRoot(peer));
    const char* refusal = (lock.ok() && turn.ok()) || PeerIsRoot(peer) ? AddRefusal(peer, request) : kLockNotTaken;
    if (refusal) {
        TraceRefusal("add printer", request.printerName, peer, refusal);
        return TOV_OK;
    }

    // At most 126 characters: an allow list longer than 120 characters is cut.
    char allow[kTextFieldSize] = {};
    tov_strncpy_s(allow, kTextFieldSize - 1, "allow:", static_cast<size_t>(-1));
    tov_strncat_s(allow, kTextFieldSize - 1, request.allowUsers, static_cast<size_t>(-1));
    const char* driverOption = request.ppdModel ? "-m" : "-P";
    // Without -E the vector ends after the driver: lpadmin refuses an empty word.
    const char* enable = request.enabled ? "-E" : nullptr;
    const char* argv[] = {"lpadmin", "-p", request.printerName, "-u", allow, "-v", request.deviceUri,
                          "-o", request.policy, driverOption, request.ppdName, enable, nullptr};
    return RunLpadmin(argv, lpadminSeconds, request.printerName);
}

int ApiHandlerDeletePrinter::parse(void* data, unsigned long size)
{
    static constexpr ParseTexts texts {"Api handler delete printer parse.",
                                       "Cannot parse parameters int size %d for Delete Printer."};
    int status = ParseRequest(request, data, size, texts);
    if (status == TOV_OK)
        TerminateField(request.printerName);
    return status;
}

int ApiHandlerDeletePrinter::call(void**, unsigned long*)
{
    TOV_TRACE(kModPrintDaemon, kLevelProgress, "Api handler delete printer call.");
    TOV_TRACE(kModPrintDaemon, kLevelProgress, "Name: %s.", request.printerName);
    QueueNameLock lock(request.printerName);
    SchedulerTurn turn(peer.uid, PeerIsRoot(peer));
    const char* refusal =
        (lock.ok() && turn.ok()) || PeerIsRoot(peer) ? DeleteRefusal(peer, request.printerName) : kLockNotTaken;
    if (refusal) {
        TraceRefusal("delete printer", request.printerName, peer, refusal);
        return TOV_OK;
    }
    const char* argv[] = {"lpadmin", "-x", request.printerName, nullptr};
    return RunLpadmin(argv, lpadminSeconds, request.printerName);
}

int ApiHandlerEnumPrinter::parse(void* data, unsigned long size)
{
    static constexpr ParseTexts texts {"Api handler enum printer parse.",
                                       "Cannot parse parameters int size %d for Enum Printer."};
    int status = ParseRequest(request, data, size, texts);
    if (status == TOV_OK)
        TerminateField(request.userName);
    return status;
}

bool AppendPrinterName(char* buffer, size_t size, size_t& used, const char* name)
{
    size_t length = strlen(name);
    if (used > size || length + 1 > size - used)
        return false;
    memcpy(buffer + used, name, length);
    buffer[used + length] = ';';
    used += length + 1;
    return true;
}

namespace {

// Joins the destinations' names with ";" into buffer; the text's length
// including its NUL, or 0 when no name fits. Names that would overflow the
// buffer end the list at the last whole name.
size_t JoinDestNames(const cups_dest_t* dests, int count, char* buffer, size_t size)
{
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        TOV_TRACE(kModPrintDaemon, kLevelDetail, "Get printer: %s", dests[i].name);
        if (!AppendPrinterName(buffer, size, used, dests[i].name)) {
            TOV_TRACE(kModPrintDaemon, kLevelNotable, "Printer list cut after %d of %d names.", i, count);
            break;
        }
    }
    if (used == 0)
        return 0;
    buffer[used - 1] = 0; // the last ";" ends the text
    TOV_TRACE(kModPrintDaemon, kLevelDetail, "Get printers name string: %s", buffer);
    return used;
}

// Copies the reply text of length bytes (its NUL included) into a new block
// for the caller; out is null when the block cannot be allocated.
int HandOver(const char* text, size_t length, void** out, unsigned long* outSize)
{
    void* block = calloc(length, 1);
    if (block)
        memcpy(block, text, length);
    *out = block;
    *outSize = length;
    return TOV_OK;
}

} // namespace

int ApiHandlerEnumPrinter::call(void** out, unsigned long* outSize)
{
    TOV_TRACE(kModPrintDaemon, kLevelProgress, "Api handler enum printer call.");
    TOV_TRACE(kModPrintDaemon, kLevelProgress, "User: %s.", request.userName);
    if (const char* refusal = EnumRefusal(peer, request.userName)) {
        // The reply of a user without printers; the scheduler is not asked.
        TraceRefusal("enum printer", request.userName, peer, refusal);
        return HandOver(kNoPrinterReply, sizeof("NO_PRINTER"), out, outSize);
    }
    // Not cleared: every byte of the reply is written before it is copied,
    // and clearing a megabyte would fault in all of its pages in a process
    // that most often writes a few hundred bytes of it.
    std::unique_ptr<char, decltype(&free)> buffer(static_cast<char*>(malloc(kEnumBufferSize)), &free);
    if (!buffer)
        return TOV_E_SYSCALL;

    const CupsCalls& cups = *OpenCups();
    // Every later CUPS request of this connection process is made for this user.
    cups.setUser(request.userName);
    TOV_TRACE(kModPrintDaemon, kLevelDetail, "Current user: %s", request.userName);
    cups_dest_t* dests = nullptr;
    int count = cups.getDests(&dests);
    size_t length = count > 0 ? JoinDestNames(dests, count, buffer.get(), kEnumBufferSize) : 0;
    cups.freeDests(count, dests);
    // libcups would keep its connection to the scheduler open for as long as
    // the client stays connected: a scheduler serving its MaxClients (100 by
    // default) accepts nobody else, lpadmin and the backend included, so many
    // idle session clients would shut it off. A next listing connects again.
    cups.setServer(nullptr);
    // libcups sets SIGPIPE to be ignored on its first use; the connection
    // process keeps the daemon's handler, so a SIGPIPE is still logged.
    InstallHandleSignal(SIGPIPE);
    if (length == 0) {
        TOV_TRACE(kModPrintDaemon, kLevelNotable, "No printer found for this user: %s", request.userName);
        tov_strncpy_s(buffer.get(), 11, kNoPrinterReply, static_cast<size_t>(-1));
        length = 11;
    }

    return HandOver(buffer.get(), length, out, outSize);
}
