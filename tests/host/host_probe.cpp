// tov-host-probe: calls the host libraries' stand-ins as the programs do, for
// the contract tests (which run it in a private mount namespace).
//   trace <module> <level> <text>        __TovTrace with "%s"
//   log <level> <id> <arg>               __TovLog with TovLocalise(id)
//   burst <count> <tag>                  count traces, for interleaving checks
//   signal-log                           __TovLog from inside a signal handler
//   watch <level> <text>                 __MsLogTrace(kModMonitor, ...)
//   write <file> <printer> <copies> <session|-> <user>
//   enum <user>
//   loginit
#include "tov_trace_ids.h"
#include "tovbase.h"
#include "tovspool.h"
#include "tovwatch.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {
void on_signal(int sig)
{
    __TovLog(kLevelNotable, "", "", 0, TovLocalise(kMsgSignal), sig);
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const char* verb = argv[1];
    if (!strcmp(verb, "loginit")) {
        printf("%d\n", TovLogInit());
    } else if (!strcmp(verb, "trace") && argc == 5) {
        __TovTrace(atoi(argv[2]), atoi(argv[3]), "", "", 0, "%s", argv[4]);
    } else if (!strcmp(verb, "log") && argc == 5) {
        __TovLog(atoi(argv[2]), "", "", 0, TovLocalise(static_cast<unsigned>(atoi(argv[3]))), argv[4]);
    } else if (!strcmp(verb, "burst") && argc == 4) {
        for (int i = 0, n = atoi(argv[2]); i < n; ++i)
            __TovTrace(kModPrintDaemon, kLevelProgress, "", "", 0, "%s record %d %0200d", argv[3], i, i);
    } else if (!strcmp(verb, "signal-log")) {
        signal(SIGUSR1, on_signal);
        raise(SIGUSR1);
    } else if (!strcmp(verb, "watch") && argc == 4) {
        __MsLogTrace(kModMonitor, atoi(argv[2]), "monitor/probe", "main", __LINE__, "%s", argv[3]);
    } else if (!strcmp(verb, "write") && argc == 7) {
        REQ_WRITE_PRINTER request;
        memset(&request, 0, sizeof(request));
        tov_strncpy_s(request.fileName, sizeof(request.fileName), argv[2], static_cast<size_t>(-1));
        tov_strncpy_s(request.printerName, sizeof(request.printerName), argv[3], static_cast<size_t>(-1));
        uint32_t session = static_cast<uint32_t>(strtoul(argv[5], nullptr, 10));
        SESSION_PRINT_INFO info {strcmp(argv[5], "-") ? &session : nullptr, argv[6]};
        printf("%d\n", RqlWritePrinter(&request, static_cast<unsigned>(atoi(argv[4])), &info));
    } else if (!strcmp(verb, "enum") && argc == 3) {
        ENUM_PRINTER_INFO* printers = nullptr;
        unsigned count = 99;
        SESSION_PRINT_INFO info {nullptr, argv[2]};
        RqlEnumPrinter(&printers, &count, &info);
        printf("%u\n", count);
        for (unsigned i = 0; i < count; ++i)
            printf("%s|%s|%s|%s\n", printers[i].printerName, printers[i].driverName,
                   printers[i].portName, printers[i].comment);
        free(printers);
    } else {
        return 2;
    }
    return 0;
}
