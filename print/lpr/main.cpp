// tovlpr: hands one file to a printer of the caller's session. Started as
// tovprinters (a link to the same program), it lists the session's printers.
// The print support library finds the session; this tool only fills the
// request records, calls the library once and reports.
#include "tov_trace_ids.h"
#include "tovbase.h"
#include "tovspool.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kSubmitName = "tovlpr";
constexpr const char* kListName = "tovprinters";
constexpr const char* kOptions = "P:";
constexpr size_t kPrinterArgSize = 200;
constexpr size_t kAllChars = static_cast<size_t>(-1);

constexpr int kStatusDone = 0;
constexpr int kStatusUsage = 1;

constexpr const char* kUsageLine = "tovlpr [-P printerName] fileName";
constexpr const char* kLocaliseFailed = "Failed to init localisation.";
constexpr const char* kNoPasswdEntry = "can't get data from password database.";
constexpr const char* kInvalidParameter = "invalid parameter.";
constexpr const char* kFileNotAccessible = "file can't be accessed.";

constexpr const char* kEqualsLine =
    "================================================================================";
constexpr const char* kHyphenLine =
    "--------------------------------------------------------------------------------";
constexpr const char* kHeaderLine = "Printer Name, Driver Name, Port Name, Comment";
// Fields are fixed 200-byte arrays: the precision keeps a field that lacks its
// NUL from being read past its end.
constexpr const char* kEntryLine = "\"%.200s\", \"%.200s\", \"%.200s\", \"%.200s\"";

enum class Mode { submit, list, unknown };

Mode ModeOfProgram(const char* argv0)
{
    if (!argv0)
        return Mode::unknown;
    const char* slash = strrchr(argv0, '/');
    const char* name = slash ? slash + 1 : argv0;
    if (strcmp(name, kSubmitName) == 0)
        return Mode::submit;
    if (strcmp(name, kListName) == 0)
        return Mode::list;
    return Mode::unknown;
}

// Account name of the effective user, or null (traced) when it has no entry.
char* EffectiveUserName()
{
    passwd* entry = getpwuid(geteuid());
    if (!entry) {
        TOV_TRACE(kModPrintClient, kLevelError, "%s", kNoPasswdEntry);
        return nullptr;
    }
    return entry->pw_name;
}

int SubmitFile(int argc, char** argv)
{
    char* userName = EffectiveUserName();
    if (!userName)
        return kStatusDone;

    char printerArg[kPrinterArgSize] = {};
    int option;
    while ((option = getopt(argc, argv, kOptions)) != -1) {
        if (option == 'P')
            tov_strncpy_s(printerArg, sizeof(printerArg), optarg, kAllChars);
    }
    if (optind >= argc) {
        TovPrint("%s", kInvalidParameter);
        return kStatusDone;
    }

    REQ_WRITE_PRINTER request;
    memset(&request, 0, sizeof(request));
    const char* file = argv[optind];
    // A name that does not fit the request record would reach the service cut
    // short, naming some other file: refuse it like any file we cannot read.
    if (strlen(file) >= sizeof(request.fileName) || access(file, R_OK) != 0) {
        TovPrint("%s", kFileNotAccessible);
        return kStatusDone;
    }
    tov_strncpy_s(request.fileName, sizeof(request.fileName), file, kAllChars);
    tov_strncpy_s(request.printerName, sizeof(request.printerName), printerArg, kAllChars);
    TOV_TRACE(kModPrintClient, kLevelProgress, "user name is %s. printer name is %s. print file is %s", userName,
              request.printerName, request.fileName);

    SESSION_PRINT_INFO session;
    memset(&session, 0, sizeof(session));
    session.userName = userName;
    int status = RqlWritePrinter(&request, 1, &session);
    TOV_TRACE(kModPrintClient, kLevelProgress, "status return %d", status);
    return kStatusDone; // whatever the service said: callers only ever see 0 unless the name is wrong
}

void PrintEntry(unsigned index, const ENUM_PRINTER_INFO& entry)
{
    TOV_TRACE(kModPrintClient, kLevelProgress, "-------- %d ---------", static_cast<int>(index));
    TOV_TRACE(kModPrintClient, kLevelProgress, "Printer Name: -------- %.200s ---------", entry.printerName);
    TOV_TRACE(kModPrintClient, kLevelProgress, "Driver  Name: -------- %.200s ---------", entry.driverName);
    TOV_TRACE(kModPrintClient, kLevelProgress, "Port    Name: -------- %.200s ---------", entry.portName);
    TOV_TRACE(kModPrintClient, kLevelProgress, "Comment     : -------- %.200s ---------", entry.comment);
    TovPrint(kEntryLine, entry.printerName, entry.driverName, entry.portName, entry.comment);
    TovPrint("%s", kHyphenLine);
}

int ListPrinters()
{
    TOV_TRACE(kModPrintClient, kLevelProgress, "test client start...");
    char* userName = EffectiveUserName();
    if (!userName)
        return kStatusDone;

    SESSION_PRINT_INFO session;
    memset(&session, 0, sizeof(session));
    session.userName = userName;
    ENUM_PRINTER_INFO* entries = nullptr;
    unsigned count = 0;
    // Only the array and its count matter; an unreachable service lists nothing.
    RqlEnumPrinter(&entries, &count, &session);

    TOV_TRACE(kModPrintClient, kLevelProgress, "enumerate printers return %d printers", static_cast<int>(count));
    TovPrint("%s", kEqualsLine);
    TovPrint("%s", kHeaderLine);
    TovPrint("%s", kHyphenLine);
    for (unsigned i = 0; entries && i < count; ++i)
        PrintEntry(i, entries[i]);
    free(entries);
    return kStatusDone;
}

} // namespace

int main(int argc, char** argv)
{
    TovLogInit();
    if (!TovLocaliseInit())
        TovPrintError("%s", kLocaliseFailed);

    switch (ModeOfProgram(argc > 0 ? argv[0] : nullptr)) {
    case Mode::submit:
        return SubmitFile(argc, argv);
    case Mode::list:
        return ListPrinters();
    case Mode::unknown:
        break;
    }
    TovPrint("%s", kUsageLine);
    return kStatusUsage;
}
