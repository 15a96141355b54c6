// tovmsdaemon: restarts the host's monitor service. It takes user id 0, waits
// five seconds, then replaces itself with the system's service command. It
// reports only through the monitor-service library's trace.
#include "tov_trace_ids.h"
#include "tovwatch.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr const char* kSourceFile = "monitor/tovmsdaemon/ms_daemon";

constexpr useconds_t kRestartDelayUs = 5000000;
constexpr const char* kServiceCommand = "service";
constexpr const char* kMonitorService = "tovmonitorservice";
constexpr const char* kRestartAction = "restart";

} // namespace

// Each record carries the line of its call.
#define MS_TRACE(level, ...) __MsLogTrace(kModMonitor, level, kSourceFile, __func__, __LINE__, __VA_ARGS__)

int main()
{
    MS_TRACE(kLevelProgress, "[MS_Daemon] In.");
    timeval start {};
    gettimeofday(&start, nullptr);

    // Without the right to become root the restart is still tried, as the caller.
    if (setuid(0) != 0)
        MS_TRACE(kLevelError, "exec setuid command failed.[%s]", strerror(errno));
    usleep(kRestartDelayUs);

    int ret = execlp(kServiceCommand, kServiceCommand, kMonitorService, kRestartAction, nullptr);
    // Only reached when the service command could not be started.
    MS_TRACE(kLevelNotable, "exec restart monitor service command failed.[%s]", strerror(errno));

    timeval end {};
    gettimeofday(&end, nullptr);
    int64_t seconds = static_cast<int64_t>(end.tv_sec) - start.tv_sec;
    int64_t micros = static_cast<int64_t>(end.tv_usec) - start.tv_usec;
    int64_t millis = micros / 1000 + seconds * 1000;
    long s = seconds, u = micros, m = millis;
    MS_TRACE(kLevelProgress, "Restart cost time is %ld seconds and %ld Microseconds about %ld Milliseconds.", s, u, m);
    MS_TRACE(kLevelProgress, "[MS_Daemon] Out: ret=0x%x.", static_cast<unsigned>(ret));
    return ret;
}
